#pragma once
// The task monitor's summary of one engine task: a display name and the fields
// that the life-cycle handling, the history records, the notifications and the
// task commands (deletion, finishing sharing) pass on. Pure: built from the
// engine's record, never fails, changes nothing.
//
//   auto view = monitor::monitor_task_view(task);
//   auto record = monitor::build_history_record(view, monitor::kTagError, birth);

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "aria2/model/media.h"
#include "aria2/model/task.h"

namespace kestrune::monitor {

struct TaskMonitorFile {
  std::string index;
  std::string completed_length;
  std::string path;
  std::string length;
  std::string selected;
  std::vector<std::string> uris;  // the `uri` of each entry, in order
};

struct TaskMonitorView {
  std::string gid;
  std::string name;
  std::string status;
  std::string dir;
  std::string total_length;
  std::string completed_length;
  std::vector<TaskMonitorFile> files;
  std::vector<std::vector<std::string>> announce_list;
  std::optional<aria2::Aria2Media> media;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> info_hash;
  std::optional<std::string> magnet_link;
  std::optional<std::string> sharing_time;
  std::optional<std::string> ed2k_link;
  std::optional<std::string> ed2k_hash;
  std::optional<std::string> sharing_kind;  // "bt" or "ed2k" while the task shares
  bool is_bt = false;
  bool is_ed2k = false;
};

[[nodiscard]] TaskMonitorView monitor_task_view(const aria2::Aria2Task& task);

// A failure the disk caused, in words: "The disk is full" or "The folder DIR
// cannot be written", from the engine's code ("9", "15" to "18") and message
// ("No space left on device", "Permission denied", "Read-only file system",
// "Write disk cache flush failure ..."). Where the message does not say which,
// the folder itself is asked (mounted read-only or not writable, or no space
// left on it). Nothing for any other failure, nor where the disk gives no sign.
[[nodiscard]] std::optional<std::string> disk_failure_words(
    const std::optional<std::string>& error_code, std::string_view error_message,
    std::string_view dir);

// The display name the task list shows: the torrent's info name; else from the
// first file's path (a metadata fetch's magnet name, a multi-file task's top
// directory, the last component); else the name its first link gives; else
// "Unknown".
[[nodiscard]] std::string task_display_name(const aria2::Aria2Task& task);
// The name a link gives: a magnet's dn=, an ED2K file name, a URL's last path
// segment that is not empty, decoded (its host when there is none); empty
// when the link gives none.
[[nodiscard]] std::string uri_display_name(std::string_view uri);

// The JSON that accompanies a life-cycle event: "media" (left out when absent),
// "gid", "name", "status", "errorCode", "errorMessage", "dir", "totalLength",
// "completedLength", "infoHash", "magnetLink", "sharingTime", "ed2kLink",
// "ed2kHash", "isBt", "isEd2k", "sharingKind"; absent values are null.
[[nodiscard]] nlohmann::json lifecycle_payload(const TaskMonitorView& view);

}  // namespace kestrune::monitor
