#pragma once
// Tracker lists: plain-text files of tracker addresses that the front end
// merges into its tasks. They are fetched one after another and handed back
// untouched, with a reason for every list that failed.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"

namespace kestrune::trackers {

inline constexpr std::string_view kTrackerLogTarget = "kestrune_lib::commands::tracker";
inline constexpr std::chrono::seconds kTrackerFetchTimeout{30};
// A list is a few kilobytes; anything past this is no tracker list and is
// reported as that source's failure instead of being held in memory.
inline constexpr std::uint64_t kMaxTrackerListBytes = 16 * 1024 * 1024;

struct FailedTrackerSource {
  std::string url;
  std::string reason;
};

struct FetchTrackerSourcesResult {
  std::vector<std::string> data;
  std::vector<FailedTrackerSource> failures;
};

// {"data": [...], "failures": [{"url", "reason"}, ...]}.
[[nodiscard]] nlohmann::json to_json(const FetchTrackerSourcesResult& result);

struct TrackerFetchOptions {
  std::chrono::milliseconds timeout = kTrackerFetchTimeout;
  std::uint64_t max_body_bytes = kMaxTrackerListBytes;
  // Milliseconds since the epoch for the "?t=" suffix; the system clock when unset.
  std::optional<std::uint64_t> now_millis;
};

[[nodiscard]] awaitable<Result<FetchTrackerSourcesResult>> fetch_tracker_sources(
    Runtime& runtime, std::vector<std::string> urls, std::optional<std::string> proxy_server,
    TrackerFetchOptions options = {});

}  // namespace kestrune::trackers
