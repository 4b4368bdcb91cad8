#pragma once
// Engine notifications: decoding one WebSocket frame into a gid and its kind,
// the download-pause event, and the program's reaction to each kind.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/awaitable.h"
#include "app/error.h"
#include "services/tasks/pause.h"

namespace kestrune {
class App;
class Shell;
}  // namespace kestrune
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::services::events {

inline constexpr std::string_view kEventsLogTarget = "kestrune_lib::services::aria2_events";
using tasks::kDownloadPauseEvent;

enum class Aria2EventKind {
  DownloadStart,
  DownloadPause,
  DownloadComplete,
  DownloadError,
  BtDownloadComplete
};

struct Aria2Notification {
  std::string gid;
  Aria2EventKind kind;
};

// One frame: nothing unless it is a text frame holding {"method", "params":
// [{"gid"}...]} (each member once) with a method of the five.
[[nodiscard]] std::optional<Aria2Notification> parse_aria2_notification(std::string_view frame,
                                                                        bool is_text);

// The life-cycle tag of a finishing kind; empty for start and pause.
[[nodiscard]] std::string_view lifecycle_tag_for(Aria2EventKind kind);

using tasks::emit_download_pause_event;

// The media runtime's deferred life-cycle events (it runs the life-cycle
// handling itself for the tasks it owns).
[[nodiscard]] awaitable<Result<void>> defer_media_lifecycle_event(App& app,
                                                                  tasks::TaskServiceState& tasks,
                                                                  std::string gid,
                                                                  std::string_view tag);

// The program's reaction to one notification; the listener logs an error.
[[nodiscard]] awaitable<Result<void>> handle_aria2_notification(App& app,
                                                                tasks::TaskServiceState& tasks,
                                                                std::string gid,
                                                                Aria2EventKind kind);

}  // namespace kestrune::services::events
