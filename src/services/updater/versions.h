#pragma once
// Update channels, version precedence and the proxy text of updater log lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::updater {

enum class UpdateChannel { Stable, Beta };

// Beta only for exactly "beta"; every other text means stable.
[[nodiscard]] UpdateChannel parse_update_channel(std::string_view text);
// "stable" or "beta".
[[nodiscard]] std::string_view channel_name(UpdateChannel channel);
// "latest.json" or "beta.json".
[[nodiscard]] std::string_view manifest_name(UpdateChannel channel);
// Stable only, or stable then beta.
[[nodiscard]] std::vector<UpdateChannel> channels_to_consult(UpdateChannel requested);

// A Semantic Versioning 2.0.0 version; leading "v"s are stripped first.
struct SemVer {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::vector<std::string> pre;  // empty: a release
};
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by SemVer precedence (build metadata ignored).
[[nodiscard]] int compare_semver(const SemVer& a, const SemVer& b);
// True only when both parse and `candidate` ranks above `reference`.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view reference);

struct UpdateCandidate {
  std::string version;
  UpdateChannel channel = UpdateChannel::Stable;
};
// Among the candidates newer than `reference`, the highest; stable wins a tie.
// Nothing when none qualifies.
[[nodiscard]] std::optional<std::size_t> select_update_offer(
    const std::vector<UpdateCandidate>& candidates, std::string_view reference);

// "disabled", "invalid", or scheme://[REDACTED]@host:port without path or query.
[[nodiscard]] std::string describe_endpoint_for_log(const std::optional<std::string>& proxy);

}  // namespace kestrune::updater
