#pragma once
// The life-cycle handling of a finished, failed or sharing task: its history
// row, the front-end event named by its tag and its desktop notification.
//
//   co_await monitor::process_task_lifecycle(app, status, monitor::kTagComplete, true);

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"

namespace kestrune {
class App;
}

namespace kestrune::monitor {

inline constexpr std::string_view kMonitorLogTarget = "kestrune_lib::services::monitor";

// Announced completions since the process started (relaxed; readers compare readings).
[[nodiscard]] std::atomic<std::uint64_t>& completed_lifecycle_count();

// A BitTorrent task still fetching its metadata: no info yet and a state of
// "adding" or "downloadingMetadata".
[[nodiscard]] bool is_bt_metadata_fetch(const aria2::Aria2Task& task);

// With `announce` false only the bookkeeping runs (history row, no count,
// event or notification). Errors: the bt_selection deletion's.
[[nodiscard]] awaitable<Result<void>> process_task_lifecycle(App& app, aria2::Aria2Task task,
                                                             std::string tag, bool announce);

}  // namespace kestrune::monitor
