#pragma once
// The front end carried inside the program: gzip-compressed files generated
// from frontend/ at build time, served to the web view over the app scheme
// with the content security policy.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/error.h"

namespace kestrune::gtk {

struct EmbeddedAsset {
  const char* path;  // relative to frontend/, "/" separated
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

// The page's scheme: kestrune-ui://localhost/index.html.
inline constexpr std::string_view kAppScheme = "kestrune-ui";
inline constexpr std::string_view kAppOrigin = "kestrune-ui://localhost";

// The asset for a request path ("/" means index.html); nullptr when there is none.
[[nodiscard]] const EmbeddedAsset* find_asset(std::string_view path);
// The asset's original bytes.
[[nodiscard]] Result<std::string> inflate_asset(const EmbeddedAsset& asset);
[[nodiscard]] std::string_view mime_type_for(std::string_view path);
// The policy every page response carries.
[[nodiscard]] const std::string& content_security_policy();

}  // namespace kestrune::gtk
