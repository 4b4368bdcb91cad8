/*
 * Turns block-list text from any source into the one form the cache file has. The normaliser
 * splits the text into lines, trims them, canonicalises each rule and drops repeats, then puts a
 * fixed header in front. The cache reader shares the line splitter and reads two of the header
 * lines back, so header and reader have to change together.
 */
#include "services/bt_blocklist/rules.h"

#include <fmt/format.h>

#include <unordered_set>

#include "net/ip.h"
#include "net/text.h"

namespace kestrune::bt_blocklist {

namespace {

constexpr std::string_view kLicenseUrl = "https://creativecommons.org/licenses/by/4.0/";

// A line break in the source would end the header comment, and the rest would be counted as a rule
// by the cache reader. "a\nb" becomes "a b".
std::string single_line(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

// The views point into text, so its buffer must outlive them. "a\r\nb\n" gives "a" and "b"; an
// empty text gives no lines.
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
  // A "/" anywhere makes the line a block; its canonical text is the network
  // with the host bits cleared. A single address is never turned into a /32.
  if (rule.find('/') != std::string_view::npos) {
    auto network = net::parse_ip_network(rule);
    if (!network) return std::nullopt;
    return network->network().to_string();
  }
  auto address = net::parse_ip_address(rule);
  if (!address) return std::nullopt;
  return address->to_string();
}

Result<NormalizedBlocklist> normalize_bt_peer_blocklist(std::string_view text,
                                                        std::string_view source,
                                                        std::string_view label) {
  std::vector<std::string> rules;
  std::unordered_set<std::string> seen;
  std::size_t line_no = 0;
  for (std::string_view raw : split_blocklist_lines(text)) {
    ++line_no;
    const std::string_view line = net::trim_unicode_whitespace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto canonical = canonical_bt_peer_rule(line);
    // One bad rule refuses the whole list, so callers never write a partly read one.
    if (!canonical) {
      return fail(AppError::io(fmt::format("Invalid BT peer blocklist rule at line {}: {}", line_no,
                                           net::kInvalidIpSyntax)));
    }
    // Comparing canonical texts makes different spellings of one address a single rule. The set
    // takes its own copy, which leaves the string free to be moved.
    if (seen.insert(*canonical).second) rules.push_back(std::move(*canonical));
  }
  if (rules.empty()) return fail(AppError::io("BT peer blocklist contains no valid rules"));

  // The Source and Snapshot lines are parsed again by read_bt_peer_blocklist_cache. The label is
  // inserted as it is and must be a single line.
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
