/*
 * Parses, prints and compares IPv4 and IPv6 addresses and prefix networks. Text is first turned
 * into plain numbers, a 32-bit value or eight 16-bit groups, and the v4 and v6 factories then
 * store these in one byte array, highest byte first, with a flag for the family. Formatting goes
 * back from those bytes to text. Parsers accept only input that matches from end to end and report
 * failure in the return value, as nullopt or the kInvalidIpSyntax text. Nothing is shared between
 * calls.
 */
#include "net/ip.h"

#include <charconv>

namespace kestrune::net {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad. `leading_zeros` admits "010" (read as decimal 10).
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text, bool leading_zeros) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (parts > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned number = 0;
    // The three-digit cap keeps `number` from overflowing. A fourth digit stays unread and then
    // fails the check for '.' or for the end of the text, so "1234.0.0.1" is refused.
    while (i < text.size() && is_digit(text[i]) && i - start < 3) {
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || number > 255) return std::nullopt;
    // A lone "0" passes here; "00" and "010" do not.
    if (!leading_zeros && len > 1 && text[start] == '0') return std::nullopt;
    value = (value << 8) | number;
    ++parts;
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

}  // namespace

// --- IpAddress ---------------------------------------------------------------------

IpAddress IpAddress::v4(std::uint32_t host_order) {
  return v4(static_cast<std::uint8_t>(host_order >> 24),
            static_cast<std::uint8_t>(host_order >> 16), static_cast<std::uint8_t>(host_order >> 8),
            static_cast<std::uint8_t>(host_order));
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  // IPv4 uses the first four bytes and the assignment zeroes the rest, so comparing whole arrays
  // works for both families.
  ip.bytes_ = {a, b, c, d};
  return ip;
}

IpAddress IpAddress::v6(const V6Bytes& bytes) {
  IpAddress ip;
  ip.v6_ = true;
  ip.bytes_ = bytes;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint16_t, 8>& pieces) {
  V6Bytes b{};
  for (std::size_t i = 0; i < 8; ++i) {
    b[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    b[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
  }
  return v6(b);
}

// Meaningful for an IPv4 address only; on IPv6 it would return just the top 32 bits.
std::uint32_t IpAddress::v4_value() const {
  return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
         (std::uint32_t{bytes_[2]} << 8) | std::uint32_t{bytes_[3]};
}

std::array<std::uint16_t, 8> IpAddress::v6_pieces() const {
  std::array<std::uint16_t, 8> p{};
  for (std::size_t i = 0; i < 8; ++i) {
    p[i] = static_cast<std::uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
  }
  return p;
}

// Matches ten zero bytes followed by ff ff, the form ::ffff:a.b.c.d, and returns the IPv4 address
// held in the last four bytes.
std::optional<IpAddress> IpAddress::ipv4_mapped() const {
  if (!v6_) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return std::nullopt;
  }
  if (bytes_[10] != 0xff || bytes_[11] != 0xff) return std::nullopt;
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

bool IpAddress::is_loopback() const {
  if (!v6_) return bytes_[0] == 127;
  V6Bytes one{};
  one[15] = 1;
  return bytes_ == one;
}

bool IpAddress::is_unspecified() const {
  if (!v6_) return v4_value() == 0;
  return bytes_ == V6Bytes{};
}

std::string IpAddress::to_string() const {
  return v6_ ? format_ipv6(bytes_) : format_ipv4(v4_value());
}

// --- IpNetwork -------------------------------------------------------------------------

IpNetwork IpNetwork::network() const {
  IpAddress::V6Bytes b = address.bytes();
  const unsigned width = address.bit_width();
  for (unsigned bit = prefix; bit < width; ++bit) {
    b[bit / 8] = static_cast<std::uint8_t>(b[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  IpAddress masked = address.is_v6() ? IpAddress::v6(b) : IpAddress::v4(b[0], b[1], b[2], b[3]);
  return {masked, prefix};
}

bool IpNetwork::contains(const IpAddress& ip) const {
  if (ip.is_v6() != address.is_v6()) return false;
  return IpNetwork{ip, prefix}.network().address == network().address;
}

std::string IpNetwork::to_string() const {
  return address.to_string() + "/" + std::to_string(prefix);
}

// --- parsing -------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view input) {
  // Groups are stored left to right as they are read. `compress` remembers the index just after a
  // "::", and the groups behind it are moved to the end once their number is known.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // The cast to unsigned char keeps bytes above 0x7f from turning negative and being taken for the
  // -1 that marks the end.
  auto c = [&]() -> int { return p < input.size() ? static_cast<unsigned char>(input[p]) : -1; };
  auto next = [&]() -> int {
    return p + 1 < input.size() ? static_cast<unsigned char>(input[p + 1]) : -1;
  };

  if (c() == ':') {
    if (next() != ':') return std::nullopt;
    p += 2;
    // A "::" uses up one group index itself, so it always stands for at least one zero group.
    ++piece_index;
    compress = piece_index;
  }
  while (c() != -1) {
    if (piece_index == 8) return std::nullopt;
    if (c() == ':') {
      // Only one "::" is allowed, since two would leave the split of zeros undecided.
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && c() != -1 && hex_value(static_cast<char>(c())) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
      ++p;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex but belong to a dotted IPv4 tail, so step back and read them
      // again as decimal. The tail fills two groups, hence the limit of 6 on the index.
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (c() == -1 || !is_digit(static_cast<char>(c()))) return std::nullopt;
        while (c() != -1 && is_digit(static_cast<char>(c()))) {
          const unsigned number = static_cast<unsigned>(c() - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          // Checked after each digit, so a long run of digits stops before it can overflow.
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers make one group: 192.168 becomes 192 * 0x100 + 168 = 0xc0a8.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++p;
      // A single colon at the end is an error. In "1::" the second colon is still unread here, so
      // it passes and is handled at the top of the loop.
      if (c() == -1) return std::nullopt;
    } else if (c() != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // For "1::2", `compress` is 2 and `piece_index` 3, so one swap moves the 2 from group 2 to
    // group 7 and leaves zeros between. Swapping from the last group backwards keeps the order.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  auto v = parse_dotted_quad(text, false);
  if (!v) return std::nullopt;
  return IpAddress::v4(*v);
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  auto pieces = parse_ipv6_pieces(text);
  if (!pieces) return std::nullopt;
  return IpAddress::v6(*pieces);
}

std::expected<IpAddress, std::string> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return *v4;
  if (auto v6 = parse_ipv6(text)) return *v6;
  return std::unexpected(std::string(kInvalidIpSyntax));
}

std::expected<IpNetwork, std::string> parse_ip_network(std::string_view text) {
  const auto bad = std::unexpected(std::string(kInvalidIpSyntax));
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad;
  const std::string_view addr_text = text.substr(0, slash);
  const std::string_view prefix_text = text.substr(slash + 1);
  if (prefix_text.empty() || prefix_text.size() > 3) return bad;
  unsigned prefix = 0;
  for (char ch : prefix_text) {
    if (!is_digit(ch)) return bad;
    prefix = prefix * 10 + static_cast<unsigned>(ch - '0');
  }
  IpAddress address;
  if (auto v4 = parse_dotted_quad(addr_text, true)) {
    address = IpAddress::v4(*v4);
  } else if (auto v6 = parse_ipv6(addr_text)) {
    address = *v6;
  } else {
    return bad;
  }
  // The bound depends on the family, so it can only be checked once the address is parsed. Host
  // bits are kept in the result; network() clears them.
  if (prefix > address.bit_width()) return bad;
  return IpNetwork{address, prefix};
}

// --- formatting ------------------------------------------------------------------------

std::string format_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
         std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

std::string format_ipv6(const IpAddress::V6Bytes& bytes) {
  const IpAddress ip = IpAddress::v6(bytes);
  if (auto v4 = ip.ipv4_mapped()) return "::ffff:" + v4->to_string();
  const auto pieces = ip.v6_pieces();
  // RFC 5952 4.2: the longest run of two or more zero groups, the first one on a tie.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison keeps the first run on a tie: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // An index of 8 is never reached by the loop below, so a single zero group is printed as "0".
  if (best_len < 2) best_start = 8;
  std::string out;
  char buf[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Stops on the last group of the run, as the loop's own increment steps past it.
      i += best_len - 1;
      continue;
    }
    // After "::" the output already ends in a colon, so no separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    // A 16-bit group needs at most four hex digits, so the buffer always suffices and the error
    // code can be ignored.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    (void)ec;
    out.append(buf, end);
  }
  return out;
}

}  // namespace kestrune::net
