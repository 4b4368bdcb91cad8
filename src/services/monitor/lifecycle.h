#pragma once
// The life-cycle handling of a finished, failed or sharing task: its history
// row, the front-end event named by its tag and its desktop notification.
//
//   co_await monitor::process_task_lifecycle(monitor::lifecycle_states(app), status,
//                                            monitor::kTagComplete, true);

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"

namespace kestrune {
class App;
class Runtime;
class Shell;
}  // namespace kestrune
namespace kestrune::config {
class RuntimeConfigState;
}
namespace kestrune::database {
class DatabaseState;
}
namespace kestrune::notifications {
class LinuxNotificationRegistry;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::monitor {

inline constexpr std::string_view kMonitorLogTarget = "kestrune_lib::services::monitor";

// Announced completions since the process started (relaxed; readers compare readings).
[[nodiscard]] std::atomic<std::uint64_t>& completed_lifecycle_count();

// A BitTorrent task still fetching its metadata: no info yet and a state of
// "adding" or "downloadingMetadata".
[[nodiscard]] bool is_bt_metadata_fetch(const aria2::Aria2Task& task);

// What the life-cycle handling touches. Each state may be missing (not
// registered); the handling then leaves out what needs it.
struct LifecycleStates {
  Runtime& runtime;
  Shell& shell;
  std::shared_ptr<tasks::TaskServiceState> tasks;
  database::DatabaseState* history = nullptr;
  config::RuntimeConfigState* runtime_config = nullptr;
  std::shared_ptr<notifications::LinuxNotificationRegistry> notifications;
};

// The states as the App holds them now.
[[nodiscard]] LifecycleStates lifecycle_states(App& app);

// With `announce` false only the bookkeeping runs (history row, no count,
// event or notification). Errors: the bt_selection deletion's.
[[nodiscard]] awaitable<Result<void>> process_task_lifecycle(LifecycleStates states,
                                                             aria2::Aria2Task task, std::string tag,
                                                             bool announce);

}  // namespace kestrune::monitor
