#pragma once
// URLs as the WHATWG URL Standard defines them: the basic URL parser (special
// and opaque schemes), host parsing with UTS #46 (libidn2), IPv4 and IPv6
// hosts, the serialisers, origins and the percent-encode sets.
//
//   auto url = net::Url::parse("HTTPS://Bücher.example:443/a/../b?q#f");
//   url->href();    // "https://xn--bcher-kva.example/b?q#f"
//   url->origin();  // "https://xn--bcher-kva.example"
//   net::Url::parse("file-name.iso").error()  // UrlError::RelativeUrlWithoutBase
//   net::url_error_text(...)                  // "relative URL without a base"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::net {

// The parser's failures, with the texts url_error_text gives.
enum class UrlError {
  EmptyHost,                         // "empty host"
  IdnaError,                         // "invalid international domain name"
  InvalidPort,                       // "invalid port number"
  InvalidIpv4Address,                // "invalid IPv4 address"
  InvalidIpv6Address,                // "invalid IPv6 address"
  InvalidDomainCharacter,            // "invalid domain character"
  RelativeUrlWithoutBase,            // "relative URL without a base"
  RelativeUrlWithCannotBeABaseBase,  // "relative URL with a cannot-be-a-base base"
};
[[nodiscard]] std::string url_error_text(UrlError error);

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  std::string text;                     // Domain (ASCII) or Opaque (percent-encoded)
  std::uint32_t ipv4 = 0;               // Kind::Ipv4
  std::array<std::uint16_t, 8> ipv6{};  // Kind::Ipv6

  // Host serialiser: dotted IPv4, bracketed compressed IPv6, or the text.
  [[nodiscard]] std::string serialize() const;
  friend bool operator==(const Host&, const Host&) = default;
};

class Url {
 public:
  // The basic URL parser without a base: only absolute URLs parse.
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input);
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);
  // `input` resolved against this URL.
  [[nodiscard]] std::expected<Url, UrlError> join(std::string_view input) const;

  // Lower-case scheme without the colon ("https").
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  [[nodiscard]] bool is_special() const;
  // Percent-encoded user information; empty when absent.
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  [[nodiscard]] bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  [[nodiscard]] const std::optional<Host>& host() const { return host_; }
  // The serialised host ("example.com", "192.0.2.1", "[::1]"); none without a host.
  [[nodiscard]] std::optional<std::string> host_str() const;
  // The explicit port; none when absent or equal to the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  [[nodiscard]] std::optional<std::uint16_t> port_or_known_default() const;
  // True for URLs such as "mailto:x" or "magnet:?xt=..." (no hierarchical path).
  [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
  // The path segments (percent-encoded); empty for an opaque path.
  [[nodiscard]] const std::vector<std::string>& path_segments() const { return path_; }
  // The serialised path ("/a/b", or the opaque path text).
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

  // The URL serialiser.
  [[nodiscard]] std::string href() const { return serialize(false); }
  [[nodiscard]] std::string serialize(bool exclude_fragment) const;
  // ASCII serialisation of the origin: "https://example.com:8443", or "null"
  // for an opaque origin (file:, data:, custom schemes, ...).
  [[nodiscard]] std::string origin() const;

  // A URL without a host, with an empty host, or of scheme file cannot carry
  // credentials or a port; the setters below then do nothing and return false.
  [[nodiscard]] bool cannot_have_username_password_port() const;
  // Setters of the URL API: the value is percent-encoded with the userinfo set.
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  // A port equal to the scheme's default is stored as none.
  bool set_port(std::optional<std::uint16_t> port);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // hierarchical path
  std::string opaque_;             // opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// --- schemes ----------------------------------------------------------------------

[[nodiscard]] bool is_special_scheme(std::string_view scheme);
// 21 ftp, 80 http/ws, 443 https/wss; none for file and every other scheme.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// --- hosts ------------------------------------------------------------------------

// The host parser. `is_opaque` is true for URLs of non-special schemes.
[[nodiscard]] std::expected<Host, UrlError> parse_host(std::string_view input, bool is_opaque);
// Domain to ASCII (UTS #46 non-transitional, beStrict false) followed by the
// forbidden-domain-code-point check; the input must already be percent-decoded.
[[nodiscard]] std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

// --- percent-encoding ---------------------------------------------------------------

enum class PercentEncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded,
};
// UTF-8 percent-encode: every byte of `input` in the set (and every non-ASCII
// byte) becomes %XX with upper-case hex. Invalid UTF-8 is encoded byte by byte.
[[nodiscard]] std::string percent_encode(std::string_view input, PercentEncodeSet set);
// Percent-decode to bytes: "%" followed by two hex digits becomes that byte;
// anything else is kept as it is.
[[nodiscard]] std::string percent_decode(std::string_view input);
// Percent-decode, then decode as UTF-8 with U+FFFD for invalid sequences.
[[nodiscard]] std::string percent_decode_utf8_lossy(std::string_view input);

}  // namespace kestrune::net
