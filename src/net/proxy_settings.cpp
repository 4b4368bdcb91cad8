/*
 * Decides which proxy an HTTP client uses, reads the stored proxy settings, and condenses URLs
 * into log-friendly summaries. A client is built by passing its builder through
 * build_proxied_http_client, which leaves the parsing and the fallback for scheme-less text to
 * resolve_proxy_url. Bad proxy text is logged and then treated as no proxy, so callers get no
 * error to handle. The functions are independent of the summary code except for the shared test
 * for a usable host.
 */
#include "net/proxy_settings.h"

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "net/text.h"

namespace kestrune::net {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::commands::http_client";
constexpr std::uint16_t kSocksDefaultPort = 1080;
constexpr std::size_t kMaxExtensionBytes = 16;

bool is_socks(std::string_view scheme) {
  return scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
}

// A URL can parse and still have no host, or have one of kind Empty; both count as hostless here.
bool has_host(const Url& url) {
  return url.host() && url.host()->kind != Host::Kind::Empty;
}

}  // namespace

// The pointer parameter only selects the overload for this type and is not read. The description
// is built on the first call, and every caller shares it by reference.
const record_io::RecordDesc& json_record(const BlocklistProxyConfig*) {
  static const record_io::RecordDesc desc{
      "BlocklistProxyConfig",
      {
          record_io::field<&BlocklistProxyConfig::mode>("mode", record_io::defaulted),
          record_io::field<&BlocklistProxyConfig::server>("server", record_io::defaulted),
          record_io::field<&BlocklistProxyConfig::username>("username", record_io::defaulted),
          record_io::field<&BlocklistProxyConfig::password>("password", record_io::defaulted),
          record_io::field<&BlocklistProxyConfig::scope>("scope", record_io::defaulted),
      }};
  return desc;
}

record_io::ReadResult<BlocklistProxyConfig> deserialize_proxy_settings(nlohmann::json value) {
  return record_io::read_value<BlocklistProxyConfig>(std::move(value));
}

std::optional<Url> resolve_proxy_url(std::optional<std::string_view> proxy_text,
                                     std::string_view label) {
  if (!proxy_text) return std::nullopt;
  const std::string_view text = trim_unicode_whitespace(*proxy_text);
  if (text.empty()) return std::nullopt;

  auto url = Url::parse(text);
  const bool retry = url ? !has_host(*url) : url.error() == UrlError::RelativeUrlWithoutBase;
  if (retry) {
    // If the first parse succeeded without a host, it holds no error to report, so the second
    // result replaces it even when that one failed.
    auto with_scheme = Url::parse("http://" + std::string(text));
    // The first parse's failure is the one worth reporting when both fail.
    if (with_scheme || url) url = std::move(with_scheme);
  }
  if (!url || !has_host(*url)) {
    // A URL that parsed but lacks a host carries no error of its own, so EmptyHost stands in as
    // the reason. The proxy text itself stays out of the log line, as it may hold a password.
    const std::string reason =
        url ? url_error_text(UrlError::EmptyHost) : url_error_text(url.error());
    log::warn(kLogTarget, std::string(label) + ": invalid proxy config: " + reason);
    return std::nullopt;
  }
  if (!url->port() && is_socks(url->scheme())) url->set_port(kSocksDefaultPort);
  return std::move(*url);
}

HttpClientBuilder build_proxied_http_client(HttpClientBuilder builder,
                                            std::optional<std::string_view> proxy_text,
                                            std::string_view label) {
  // Assigned in both cases, so a proxy already set on the builder is removed when the text gives
  // none.
  builder.proxy = resolve_proxy_url(proxy_text, label);
  return builder;
}

std::string summarize_url_for_log(std::string_view text) {
  const std::string length = "length=" + std::to_string(text.size());
  const std::string lower = ascii_lowercase(text);
  // These three schemes are recognised by prefix and return before the URL parser runs, so
  // malformed links of these kinds are still labelled by scheme.
  if (lower.starts_with("magnet:")) return "scheme=magnet " + length;
  if (lower.starts_with("ed2k://")) return "scheme=ed2k " + length;
  if (lower.starts_with("thunder://")) return "scheme=thunder " + length;
  auto url = Url::parse(text);
  if (!url) return "parseable=false " + length;

  std::string host = "none";
  if (has_host(*url)) host = *url->host_str();
  std::string ext = "none";
  // The extension comes from the last path segment only: "x.tar.gz" gives "gz". A final dot, or a
  // tail above the size limit, leaves "none", which keeps long path text out of the log.
  if (!url->has_opaque_path() && !url->path_segments().empty()) {
    const std::string& last = url->path_segments().back();
    const auto dot = last.rfind('.');
    if (dot != std::string::npos) {
      const std::string tail = last.substr(dot + 1);
      if (!tail.empty() && tail.size() <= kMaxExtensionBytes) ext = ascii_lowercase(tail);
    }
  }
  return "scheme=" + url->scheme() + " host=" + host + " ext=" + ext +
         " has_query=" + (url->query() ? "true" : "false") + " " + length;
}

}  // namespace kestrune::net
