#include "services/bt_blocklist/rules.h"

#include <arpa/inet.h>

#include <array>
#include <unordered_set>

#include <fmt/format.h>

namespace kestrune::bt_blocklist {

namespace {

constexpr std::string_view kLicenseUrl = "https://creativecommons.org/licenses/by/4.0/";

// --- Unicode white space -----------------------------------------------------

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character starting at s[i]; its length in `len`. 0 length on a bad sequence.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 0;
    return 0;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 0;
      return 0;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

// --- addresses ------------------------------------------------------------------

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Four dot-separated decimal numbers of one to three digits, each at most 255.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text, bool allow_leading_zero) {
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    const auto dot = text.find('.');
    const std::string_view num = part < 3 ? text.substr(0, dot) : text;
    if (part < 3 && dot == std::string_view::npos) return std::nullopt;
    if (!all_digits(num) || num.size() > 3) return std::nullopt;
    if (!allow_leading_zero && num.size() > 1 && num.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : num) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

// Any text form of RFC 4291 section 2.2, embedded dotted IPv4 included; no zone.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos || text.size() > 64) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  const std::string z(text);
  if (::inet_pton(AF_INET6, z.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::string format_ipv4(const std::uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// RFC 5952 section 4: lower-case hex without leading zeros, the longest run
// (the first of equals) of two or more zero groups as "::", and an
// IPv4-mapped address as ::ffff: followed by dotted decimal.
std::string format_ipv6(const std::array<std::uint8_t, 16>& b) {
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[static_cast<std::size_t>(i)] == 0;
  if (mapped) return "::ffff:" + format_ipv4(b.data() + 12);

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

template <std::size_t N>
void clear_host_bits(std::array<std::uint8_t, N>& bytes, unsigned prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned bit = static_cast<unsigned>(i) * 8;
    if (bit >= prefix) {
      bytes[i] = 0;
    } else if (prefix - bit < 8) {
      bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - bit)));
    }
  }
}

std::optional<std::string> canonical_cidr(std::string_view rule) {
  const auto slash = rule.find('/');
  const std::string_view addr = rule.substr(0, slash);
  const std::string_view len = rule.substr(slash + 1);
  if (!all_digits(len) || len.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (char c : len) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  if (addr.find(':') == std::string_view::npos) {
    auto v4 = parse_ipv4(addr, /*allow_leading_zero=*/true);
    if (!v4 || prefix > 32) return std::nullopt;
    clear_host_bits(*v4, prefix);
    return fmt::format("{}/{}", format_ipv4(v4->data()), prefix);
  }
  auto v6 = parse_ipv6(addr);
  if (!v6 || prefix > 128) return std::nullopt;
  clear_host_bits(*v6, prefix);
  return fmt::format("{}/{}", format_ipv6(*v6), prefix);
}

std::string single_line(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, start, len);
    if (len == 0 || !is_white_space(c)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t len = 0;
    const char32_t c = decode_at(text, begin, len);
    if (len == 0 || begin + len != end || !is_white_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_blocklist_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> canonical_bt_peer_rule(std::string_view rule) {
  if (rule.find('/') != std::string_view::npos) return canonical_cidr(rule);
  if (rule.find(':') == std::string_view::npos) {
    auto v4 = parse_ipv4(rule, /*allow_leading_zero=*/false);
    if (!v4) return std::nullopt;
    return format_ipv4(v4->data());
  }
  auto v6 = parse_ipv6(rule);
  if (!v6) return std::nullopt;
  return format_ipv6(*v6);
}

Result<NormalizedBlocklist> normalize_bt_peer_blocklist(std::string_view text,
                                                        std::string_view source,
                                                        std::string_view label) {
  std::vector<std::string> rules;
  std::unordered_set<std::string> seen;
  std::size_t line_no = 0;
  for (std::string_view raw : split_blocklist_lines(text)) {
    ++line_no;
    const std::string_view line = trim_unicode_whitespace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto canonical = canonical_bt_peer_rule(line);
    if (!canonical) {
      return fail(AppError::io(fmt::format("Invalid BT peer blocklist rule at line {}: {}", line_no,
                                           "invalid IP address syntax")));
    }
    if (seen.insert(*canonical).second) rules.push_back(std::move(*canonical));
  }
  if (rules.empty()) return fail(AppError::io("BT peer blocklist contains no valid rules"));

  std::string out = fmt::format(
      "# Managed by Kestrune\n"
      "# Source: {}\n"
      "# License: CC-BY 4.0 {}\n"
      "# Snapshot: {}\n"
      "# Modified: normalized and deduplicated by Kestrune\n"
      "# Rules normalized to IPv4, IPv6, or CIDR\n",
      single_line(source), kLicenseUrl, label);
  for (const auto& rule : rules) {
    out += rule;
    out += '\n';
  }
  return NormalizedBlocklist{std::move(out), rules.size()};
}

}  // namespace kestrune::bt_blocklist
