#pragma once
// The download-history row of a finished, failed or removed task, built from
// its monitor view. Pure apart from reading the clock.

#include <optional>
#include <string>
#include <string_view>

#include "database/history.h"
#include "services/tasks/view.h"

namespace kestrune::monitor {

// Life-cycle tags; each is also the name of the front-end event announcing it.
inline constexpr std::string_view kTagComplete = "task-monitor:complete";
inline constexpr std::string_view kTagP2pDownloadComplete = "task-monitor:p2p-download-complete";
inline constexpr std::string_view kTagError = "task-monitor:error";

// "complete", "error" or "unknown" for a tag.
[[nodiscard]] std::string_view history_status_for_tag(std::string_view tag);
// "media", "bt", "ed2k" or "uri".
[[nodiscard]] std::string_view history_task_type(const TaskMonitorView& view);

// The current time in UTC as RFC 3339 text with the offset written +00:00.
[[nodiscard]] std::string rfc3339_now();

// The record of a view: completed_at is now, added_at the stored creation time
// or (without one) the same instant; meta is the sorted compact JSON object.
[[nodiscard]] database::HistoryRecord build_history_record(const TaskMonitorView& view,
                                                           std::string_view tag,
                                                           std::optional<std::string> added_at);
// The same with the current time given (tests).
[[nodiscard]] database::HistoryRecord build_history_record_at(const TaskMonitorView& view,
                                                              std::string_view tag,
                                                              std::optional<std::string> added_at,
                                                              const std::string& now);

}  // namespace kestrune::monitor
