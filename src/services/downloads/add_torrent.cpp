/*
 * Settles the gid, marks it, then hands the source to the matching task-service call and undoes
 * the mark if that call is refused.
 */
#include "services/downloads/add_torrent.h"

#include "services/tasks/task_service.h"

namespace kestrune::downloads {

awaitable<Result<std::string>> add_torrent(tasks::TaskServiceState& state, DownloadSource source,
                                           nlohmann::json options) {
  if (!options.is_object()) {
    co_return fail(AppError::invalid_input("Download options must be an object"));
  }
  std::string gid;
  if (auto it = options.find("gid"); it == options.end()) {
    gid = generate_task_gid();
    options["gid"] = gid;
  } else if (it->is_string()) {
    gid = it->get<std::string>();
  } else {
    co_return fail(AppError::invalid_input("Invalid task ID"));
  }

  // Marking first means a start reported while the add is still being awaited already finds the
  // gid.
  co_await tasks::policy_insert_gid(state.policy, gid);
  Result<std::string> added;
  if (auto* uris = std::get_if<UriSource>(&source)) {
    // `source` and `options` are moved from here on; `gid` is a separate copy, so it can still be
    // used to remove the mark after a failure.
    added = co_await tasks::add_uri(state, std::move(uris->uris), std::move(options));
  } else {
    added = co_await tasks::add_torrent_data(
        state, std::move(std::get<TorrentSource>(source).torrent), std::move(options));
  }
  if (!added) {
    const auto kind = added.error().kind();
    if (kind == AppError::Kind::Rpc || kind == AppError::Kind::InvalidInput) {
      (void)co_await tasks::policy_take_gid(state.policy, gid);
    }
  }
  co_return added;
}

}  // namespace kestrune::downloads
