#pragma once
// IP addresses and networks: parsing in the standard text notations and the
// canonical text of RFC 5952 (IPv4-mapped addresses as ::ffff:a.b.c.d).

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::net {

// Error text of the address and network parsers.
inline constexpr std::string_view kInvalidIpSyntax = "invalid IP address syntax";

class IpAddress {
 public:
  using V6Bytes = std::array<std::uint8_t, 16>;

  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::uint32_t host_order);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const V6Bytes& bytes);
  static IpAddress v6(const std::array<std::uint16_t, 8>& pieces);

  [[nodiscard]] bool is_v4() const { return !v6_; }
  [[nodiscard]] bool is_v6() const { return v6_; }
  [[nodiscard]] unsigned bit_width() const { return v6_ ? 128 : 32; }
  // IPv4 in host byte order (meaningful for is_v4() only).
  [[nodiscard]] std::uint32_t v4_value() const;
  // Network byte order; an IPv4 address uses the first 4 bytes.
  [[nodiscard]] const V6Bytes& bytes() const { return bytes_; }
  [[nodiscard]] std::array<std::uint16_t, 8> v6_pieces() const;
  // The IPv4 address inside ::ffff:a.b.c.d, if this is one.
  [[nodiscard]] std::optional<IpAddress> ipv4_mapped() const;
  [[nodiscard]] bool is_loopback() const;
  [[nodiscard]] bool is_unspecified() const;

  // Dotted decimal, or RFC 5952 text without brackets.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend std::strong_ordering operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  bool v6_ = false;
  V6Bytes bytes_{};
};

// An address and a prefix length; the address may carry host bits.
struct IpNetwork {
  IpAddress address;
  unsigned prefix = 0;

  // The same network with every bit after the prefix cleared.
  [[nodiscard]] IpNetwork network() const;
  [[nodiscard]] bool contains(const IpAddress& ip) const;
  // "address/prefix" as given (call network() first for the canonical block).
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// Four decimal numbers 0-255 without leading zeros ("0" alone is fine).
[[nodiscard]] std::optional<IpAddress> parse_ipv4(std::string_view text);
// Any RFC 4291 section 2.2 text form, an embedded dotted IPv4 tail included;
// no brackets, no zone.
[[nodiscard]] std::optional<IpAddress> parse_ipv6(std::string_view text);
// Either of the two; the error is kInvalidIpSyntax.
[[nodiscard]] std::expected<IpAddress, std::string> parse_ip_address(std::string_view text);
// "address/prefix": prefix 1-3 decimal digits, at most 32 or 128. Inside a
// network an IPv4 number of 1-3 digits may have leading zeros (read as
// decimal: 010.1.0.0/16 is 10.1.0.0/16). The error is kInvalidIpSyntax.
[[nodiscard]] std::expected<IpNetwork, std::string> parse_ip_network(std::string_view text);

// RFC 5952: lower-case hex, no leading zeros in a group, the first longest run
// of two or more zero groups as "::", IPv4-mapped as ::ffff:a.b.c.d.
[[nodiscard]] std::string format_ipv6(const IpAddress::V6Bytes& bytes);
[[nodiscard]] std::string format_ipv4(std::uint32_t host_order);

// The IPv6 text grammar shared with the URL host parser (WHATWG IPv6 parser;
// it accepts exactly the RFC 4291 text forms). Pieces in host order.
[[nodiscard]] std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view text);

}  // namespace kestrune::net
