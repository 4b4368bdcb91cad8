#pragma once
// Proxy settings of the preferences, the factory that puts exactly one proxy
// (or none at all) on every outbound HTTP client, and the one-line URL
// summaries with which URLs appear in log lines.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "net/url.h"
#include "record_io/reader.h"

namespace kestrune::net {

// The `proxy` object of the preferences. Every key is optional (a missing
// one takes the empty default); a key given twice or of another JSON type,
// null included, is a read error.
struct BlocklistProxyConfig {
  std::string mode;                // "manual": the user set a proxy in `server`
  std::string server;              // absolute proxy URL; trimmed before use
  std::string username;            // trimmed before use
  std::string password;            // used as stored
  std::vector<std::string> scope;  // uses the proxy applies to ("update-trackers", ...)

  friend bool operator==(const BlocklistProxyConfig&, const BlocklistProxyConfig&) = default;
};
const record_io::RecordDesc& json_record(const BlocklistProxyConfig*);

[[nodiscard]] record_io::ReadResult<BlocklistProxyConfig> deserialize_proxy_settings(
    nlohmann::json value);

// The proxy that build_proxied_http_client installs for `proxy_text`: none
// for an absent or blank text; otherwise the text parsed as a URL ("http://"
// is put in front of a text without scheme or host), with port 1080 for a
// SOCKS URL without a port. An unusable text is logged under `label` at warn
// level and gives none.
[[nodiscard]] std::optional<Url> resolve_proxy_url(std::optional<std::string_view> proxy_text,
                                                   std::string_view label);

// Puts that proxy, or no proxy at all, on the builder; never fails. The
// proxy environment variables are never consulted either way.
[[nodiscard]] HttpClientBuilder build_proxied_http_client(
    HttpClientBuilder builder, std::optional<std::string_view> proxy_text, std::string_view label);

// "scheme=magnet length=N", "scheme=ed2k length=N", "scheme=thunder length=N",
// "parseable=false length=N", or
// "scheme=S host=H ext=E has_query=B length=N". No user information, port,
// path, query text or fragment ever appears.
[[nodiscard]] std::string summarize_url_for_log(std::string_view url);

}  // namespace kestrune::net
