#pragma once
// What is fixed about the browser-launcher host, shared by the program (which
// registers it with the browsers) and by the launcher itself: the host name,
// the identities of our own browser extension and the two manifest forms.
//
//   auto text =
//   native_messaging::write_chromium_manifest("/opt/kestrune/kestrune-browser-launcher");
//
// The writers are byte-stable: the same launcher path always gives the same
// bytes, so an installed manifest can be compared with a fresh one.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::native_messaging {

inline constexpr std::string_view kHostName = "dev.morrowvale.kestrune.browser";
inline constexpr std::string_view kHostDescription = "Activate Kestrune";
inline constexpr std::string_view kHostTransport = "stdio";
inline constexpr std::string_view kLauncherFileName = "kestrune-browser-launcher";

struct BrowserIdentity {
  std::vector<std::string> chromium_ids;  // "chromiumIds"
  std::string firefox_id;                 // "firefoxId"
};

// The built-in identity table, decoded once (thread-safe) on first use.
[[nodiscard]] const BrowserIdentity& load_browser_identities();

// "chrome-extension://<id>/" for each Chromium id, sorted byte-wise, without repeats.
[[nodiscard]] std::vector<std::string> chromium_allowed_origins();

// The manifest texts; the error is the JSON writer's (never produced for these inputs).
[[nodiscard]] std::expected<std::string, std::string> write_chromium_manifest(
    const std::filesystem::path& launcher);
[[nodiscard]] std::expected<std::string, std::string> write_firefox_manifest(
    const std::filesystem::path& launcher);

// The same writers over an explicit identity table (tests).
[[nodiscard]] std::vector<std::string> chromium_allowed_origins(const BrowserIdentity& identity);
[[nodiscard]] std::string write_manifest_text(const std::filesystem::path& launcher,
                                              std::string_view list_key,
                                              const std::vector<std::string>& list);

// A JSON string literal: quote and backslash escaped, \b \t \n \f \r, other
// controls as \u00xx, everything else (non-ASCII and "/" included) unchanged.
[[nodiscard]] std::string json_quote(std::string_view text);
// The path's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string path_to_utf8_lossy(const std::filesystem::path& path);

}  // namespace kestrune::native_messaging
