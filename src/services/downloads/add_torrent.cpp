#include "services/downloads/add_torrent.h"

#include <uuid/uuid.h>

#include <array>

#include "services/tasks/task_service.h"

namespace kestrune::downloads {

std::string generate_task_gid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string gid;
  gid.reserve(16);
  for (std::size_t i = 0; i < 8; ++i) {
    gid.push_back(kHex[uuid[i] >> 4]);
    gid.push_back(kHex[uuid[i] & 0x0f]);
  }
  return gid;
}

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

  co_await tasks::policy_insert_gid(state.policy, gid);
  Result<std::string> added;
  if (auto* uris = std::get_if<UriSource>(&source)) {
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
