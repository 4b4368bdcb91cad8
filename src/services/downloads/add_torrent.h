#pragma once
// Adding downloads: the request the add commands and the browser integration
// hand to the submission service, and `add_torrent`, the one step that creates
// the engine task. A gid is chosen before the engine sees the task and marked
// for the download-started notification.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "services/tasks/policy.h"

namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::downloads {

// The URIs of one download (a magnet link too), in the order received.
struct UriSource {
  std::vector<std::string> uris;
};
// The Base64 text of a .torrent file, passed on unchanged.
struct TorrentSource {
  std::string torrent;
};
using DownloadSource = std::variant<UriSource, TorrentSource>;

struct DownloadRequest {
  DownloadSource source;
  nlohmann::json options;                 // must be an object when it reaches add_torrent
  std::optional<std::string> request_id;  // a recorded browser request, if any
};

using tasks::generate_task_gid;

// Creates the engine task. Options must be an object ("Download options must be
// an object"); a "gid" option must be text ("Invalid task ID") and is generated
// when absent. The gid is marked in the start-notification set before the
// engine call; an engine rejection (Rpc) or refused input (InvalidInput)
// removes the mark again, any other failure keeps it.
[[nodiscard]] awaitable<Result<std::string>> add_torrent(tasks::TaskServiceState& state,
                                                         DownloadSource source,
                                                         nlohmann::json options);

}  // namespace kestrune::downloads
