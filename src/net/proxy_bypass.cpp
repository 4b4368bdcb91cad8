/*
 * Rewrites a free-form proxy bypass list into one canonical comma-joined string and puts that
 * string into a JSON option map. The text is split and trimmed, then each entry passes through a
 * fixed chain of recognisers in normalize_entry, where the first that accepts decides the
 * spelling. Duplicates are dropped only after normalising, so two spellings of one network
 * collapse into one. A single refused entry fails the whole list, and the option map is written
 * only once the full result exists. Nothing here keeps state between calls.
 */
#include "net/proxy_bypass.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "net/ip.h"
#include "net/text.h"
#include "net/url.h"

namespace kestrune {

namespace {

// Counted on the whole entry, asterisks and dots included; an entry of exactly 253 bytes still
// passes.
constexpr std::size_t kMaxHostPatternBytes = 253;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Every separator ends a piece, so "a,,b" gives "a", "" and "b", and an empty text gives one empty
// piece. Callers must deal with the empty ones. The pieces are views into the text and live no
// longer than it does.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find_first_of(separators, start);
    out.push_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A decimal octet: leading zeros and one leading plus sign are fine.
std::optional<unsigned> parse_octet(std::string_view part) {
  // Only one sign is dropped: "+10" reads as 10, while "++10" fails at the digit test.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the value small, at most 2559 before the refusal, so a long
    // run of digits cannot overflow.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// 10.* -> 10.0.0.0/8, 172.16.*.* -> 172.16.0.0/16, 192.168.1.* -> 192.168.1.0/24.
std::optional<std::string> ipv4_wildcard(std::string_view entry) {
  const auto parts = split_on(entry, ".");
  if (parts.size() > 4) return std::nullopt;
  const auto star = std::ranges::find(parts, std::string_view("*"));
  if (star == parts.end()) return std::nullopt;
  const auto first_star = static_cast<std::size_t>(star - parts.begin());
  // At least one fixed octet must come before the first star, and with at most four parts the star
  // is the fourth at the latest. The prefix is therefore 8, 16 or 24.
  if (first_star < 1 || first_star > 3) return std::nullopt;
  // After the first star only stars may follow: "10.*.5" names no single prefix and is refused.
  if (!std::all_of(star, parts.end(), [](std::string_view p) { return p == "*"; }))
    return std::nullopt;
  std::uint32_t address = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    unsigned octet = 0;
    if (i < first_star) {
      auto o = parse_octet(parts[i]);
      if (!o) return std::nullopt;
      octet = *o;
    }
    address = (address << 8) | octet;
  }
  return net::format_ipv4(address) + "/" + std::to_string(8 * first_star);
}

// *.example.com and the like: kept as given, in ASCII lower case.
std::optional<std::string> host_pattern(std::string_view entry) {
  if (entry.find('*') == std::string_view::npos || entry.size() > kMaxHostPatternBytes) {
    return std::nullopt;
  }
  // Without a letter the entry is a numeric form, which belongs to the address recognisers;
  // "10.*.5" must not slip through here as a host pattern.
  if (!std::ranges::any_of(entry, is_ascii_letter)) return std::nullopt;
  const bool allowed = std::ranges::all_of(entry, [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.';
  });
  if (!allowed) return std::nullopt;
  return net::ascii_lowercase(entry);
}

// A host or domain as the URL host parser reads it; IP forms, ports, schemes,
// paths, user information and underscores are not domains here.
std::optional<std::string> domain(std::string_view entry) {
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  // Leading dots are gone by now, so ".example.com" and "example.com" end up as the same entry,
  // and an entry of dots alone is refused.
  if (entry.empty()) return std::nullopt;
  auto host = net::parse_host(entry, false);
  if (!host || host->kind != net::Host::Kind::Domain || host->text.empty()) return std::nullopt;
  // Checks the parser's text and not the entry, because the parser's text is what gets returned.
  const bool plain = std::ranges::all_of(host->text, [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.';
  });
  if (!plain) return std::nullopt;
  return host->text;
}

// The order matters. Networks and addresses come first so that they get their canonical text, and
// the numeric wildcard becomes a CIDR block before the general pattern check. The domain parser is
// the last resort, and its refusal is the refusal of the entry.
std::optional<std::string> normalize_entry(std::string_view entry) {
  if (entry == "*") return std::string("*");
  if (auto network = net::parse_ip_network(entry)) return network->network().to_string();
  // Brackets are stripped for the plain address test only, so "[::1]" gives "::1"; the later
  // recognisers see the entry as written.
  std::string_view bare = entry;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  if (auto ip = net::parse_ip_address(bare)) return ip->to_string();
  if (auto wildcard = ipv4_wildcard(entry)) return wildcard;
  if (auto pattern = host_pattern(entry)) return pattern;
  return domain(entry);
}

// A missing key or a value of another type counts as not empty. Only an explicit "" says that a
// proxy is switched off.
bool is_empty_string(const nlohmann::json& options, const char* key) {
  const auto it = options.find(key);
  return it != options.end() && it->is_string() && it->get_ref<const std::string&>().empty();
}

}  // namespace

Result<std::string> parse_proxy_bypass(std::string_view text) {
  std::vector<std::string> accepted;
  for (auto piece : split_on(text, "\n\r,;")) {
    const auto entry = net::trim_unicode_whitespace(piece);
    if (entry.empty()) continue;
    auto normalized = normalize_entry(entry);
    if (!normalized) {
      return fail(AppError::invalid_input(
          "Unsupported proxy bypass entry: " + std::string(entry) +
          ". Use a host, domain pattern, IP, CIDR network, or *; separate entries with newlines or "
          "commas."));
    }
    if (std::ranges::find(accepted, *normalized) == accepted.end()) {
      accepted.push_back(std::move(*normalized));
    }
  }
  std::string joined;
  for (const auto& e : accepted) {
    if (!joined.empty()) joined += ',';
    joined += e;
  }
  return joined;
}

Result<void> normalize_engine_proxy_options(nlohmann::json& options) {
  if (!options.is_object()) return {};
  if (is_empty_string(options, "all-proxy") && is_empty_string(options, "http-proxy") &&
      is_empty_string(options, "https-proxy")) {
    // Proxies switched off everywhere switch the bypass list off as well.
    options["no-proxy"] = "";
    return {};
  }
  const auto it = options.find("no-proxy");
  if (it == options.end()) return {};
  if (!it->is_string()) return fail(AppError::invalid_input("no-proxy must be text"));
  // Parsed into a separate value first; the assignment to the map comes after the error check,
  // which keeps the map unchanged on failure.
  auto normalized = parse_proxy_bypass(it->get_ref<const std::string&>());
  if (!normalized) return fail(std::move(normalized.error()));
  *it = std::move(*normalized);
  return {};
}

}  // namespace kestrune
