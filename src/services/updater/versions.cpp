/*
 * Parses and ranks version strings, picks the update to offer, and renders a proxy setting for the
 * log. parse_semver turns text into a SemVer or nothing, compare_semver orders two of them, and
 * is_newer_version joins both into a yes or no. select_update_offer runs that test on each
 * candidate and keeps the index of the best. There is no shared state, and a malformed version
 * comes back as an empty optional.
 */
#include "services/updater/versions.h"

#include <algorithm>
#include <charconv>

#include "net/url.h"

namespace kestrune::updater {

UpdateChannel parse_update_channel(std::string_view text) {
  return text == "beta" ? UpdateChannel::Beta : UpdateChannel::Stable;
}

std::string_view channel_name(UpdateChannel channel) {
  return channel == UpdateChannel::Beta ? "beta" : "stable";
}

std::string_view manifest_name(UpdateChannel channel) {
  return channel == UpdateChannel::Beta ? "beta.json" : "latest.json";
}

std::vector<UpdateChannel> channels_to_consult(UpdateChannel requested) {
  if (requested == UpdateChannel::Beta) return {UpdateChannel::Stable, UpdateChannel::Beta};
  return {UpdateChannel::Stable};
}

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Values above the unsigned long long range fail in from_chars and make the whole version invalid.
// "0" is accepted, "01" is not.
std::optional<unsigned long long> numeric(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// parse_semver relies on this to reject stray dots. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first because it may itself contain a dash: in "1.0.0+a-b" the dash must
  // not start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!is_ident(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1.2" gives
  // "rc-1" and "2".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    has_pre = true;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  auto ma = numeric(core[0]);
  auto mi = numeric(core[1]);
  auto pa = numeric(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  // has_pre tells "1.0.0-" from "1.0.0": both leave pre empty, but the first must fail on its
  // empty identifier.
  if (has_pre) {
    for (auto id : split(pre, '.')) {
      if (!is_ident(id)) return std::nullopt;
      if (is_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above any pre-release of the same core: 1.0.0 beats 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = is_digits(x);
    const bool yn = is_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "9" ranks below "10" and digits
      // of any length compare without overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank lower
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // With all shared identifiers equal the longer list wins: alpha.1 is above alpha.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

bool is_newer_version(std::string_view candidate, std::string_view reference) {
  auto c = parse_semver(candidate);
  auto r = parse_semver(reference);
  return c && r && compare_semver(*c, *r) > 0;
}

std::optional<std::size_t> select_update_offer(const std::vector<UpdateCandidate>& candidates,
                                               std::string_view reference) {
  std::optional<std::size_t> best;
  std::optional<SemVer> best_version;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!is_newer_version(candidates[i].version, reference)) continue;
    // Cannot be empty here, as is_newer_version has just parsed the same text.
    auto v = parse_semver(candidates[i].version);
    if (!best) {
      best = i;
      best_version = v;
      continue;
    }
    const int order = compare_semver(*v, *best_version);
    if (order > 0 || (order == 0 && candidates[i].channel == UpdateChannel::Stable &&
                      candidates[*best].channel != UpdateChannel::Stable)) {
      best = i;
      best_version = v;
    }
  }
  return best;
}

std::string describe_endpoint_for_log(const std::optional<std::string>& proxy) {
  if (!proxy || proxy->empty()) return "disabled";
  auto url = net::Url::parse(*proxy);
  if (!url) return "invalid";
  std::string out = url->scheme() + "://";
  // Either part alone brings the marker, even a password without a user name.
  if (!url->username().empty() || !url->password().empty()) out += "[REDACTED]@";
  const auto host = url->host() ? url->host()->serialize() : std::string();
  out += host.empty() ? "invalid-host" : host;
  if (url->port()) out += ":" + std::to_string(*url->port());
  return out;
}

}  // namespace kestrune::updater
