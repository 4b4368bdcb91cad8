/*
 * Runs ED2K searches through the engine's RPC interface and gives each its own randomly named
 * directory. Starting a search sweeps leftover directories, creates a new one, passes it to the
 * engine and files it under the returned gid; ending a search removes it from the engine and then
 * deletes the directory. A process-wide registry behind one mutex records the directories in use,
 * both those of searches being started and those with a gid. The sweep spares what the registry
 * lists, so a directory has to be registered from its creation on. Removal works on open directory
 * descriptors and does not follow links inside the tree.
 */
#include "services/tasks/ed2k_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "app/app.h"
#include "app/log.h"
#include "net/text.h"
#include "services/config/files.h"
#include "services/config/preferences.h"
#include "services/config/store.h"
#include "services/ed2k/bootstrap.h"
#include "services/tasks/internal.h"
#include "services/tasks/task_service.h"

namespace kestrune::tasks {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// --- registry -----------------------------------------------------------------------

bool is_registry_gid(std::string_view gid) {
  // The explicit test for empty is needed because all_of is true for an empty range.
  return !gid.empty() && std::all_of(gid.begin(), gid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Searches that own a directory: the registered ones (gid -> path) and those
// whose start is between creating the directory and registering it.
struct SearchDirRegistry {
  // Guards both containers. A directory may be in both for a moment, since it is filed under its
  // gid before its entry in `starting` is dropped; the overlap leaves no gap for a sweep.
  std::mutex mutex;
  std::map<std::string, fs::path, std::less<>> by_gid;
  std::multiset<fs::path> starting;
};

SearchDirRegistry& ed2k_search_temp_dirs() {
  // Created on first use, which the language makes thread-safe, and shared by the whole process.
  static SearchDirRegistry registry;
  return registry;
}

// Identity of a file-system entry, so that a registered directory is
// recognised however its path was spelled (a relative or symlinked temp dir).
using EntryId = std::pair<dev_t, ino_t>;

std::set<EntryId> running_search_dirs() {
  std::vector<fs::path> paths;
  {
    // The paths are copied out so that the mutex is not held during the file-system calls below.
    auto& registry = ed2k_search_temp_dirs();
    std::lock_guard lock(registry.mutex);
    for (const auto& [gid, path] : registry.by_gid) paths.push_back(path);
    paths.insert(paths.end(), registry.starting.begin(), registry.starting.end());
  }
  std::set<EntryId> ids;
  for (const auto& path : paths) {
    struct stat st {};
    // lstat matches the no-follow lookup of the sweep, so both sides compare the entry itself and
    // not a link's target. A path that no longer exists adds no identity.
    if (::lstat(path.c_str(), &st) == 0) ids.emplace(st.st_dev, st.st_ino);
  }
  return ids;
}

// --- removal without following links ---------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Leaves -1 behind, so the destructor has nothing to close once another owner has taken over.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Removes the directory `name` inside `parent` with all its contents. Every
// step is relative to an open directory descriptor and no link is followed: a
// link (or anything that is not a directory) is unlinked as it is, and a
// directory is opened with O_NOFOLLOW, so swapping an entry for a link between
// the look and the open makes the open fail instead of escaping the tree.
// Returns 0 or the first errno met; goes on with the other entries after one.
int remove_dir_tree_at(int parent, const char* name, int depth) {
  // The top directory has depth 0. The limit bounds the recursion and the number of open
  // descriptors, as each level keeps one open while it works on its children.
  if (depth > kEd2kSweepMaxDepth) return ELOOP;
  Fd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  DIR* stream = ::fdopendir(dir.get());
  // The descriptor still belongs to `dir` at this point, so it is closed on return.
  if (stream == nullptr) return errno;
  const int dir_fd = dir.release();  // owned by the stream from here
  int first_error = 0;
  while (true) {
    // readdir returns null both at the end and on failure. Clearing errno first is what tells the
    // two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0 && first_error == 0) first_error = errno;
      break;
    }
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since it was listed is already in the wanted state.
      if (errno != ENOENT && first_error == 0) first_error = errno;
      continue;
    }
    int err = 0;
    if (S_ISDIR(st.st_mode)) {
      err = remove_dir_tree_at(dir_fd, entry->d_name, depth + 1);
    } else if (::unlinkat(dir_fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      err = errno;
    }
    if (err != 0 && first_error == 0) first_error = err;
  }
  ::closedir(stream);
  // If a child could not be removed, this fails because the directory is not empty. The child's
  // error was recorded first and is the one returned, as it names the actual cause.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first_error == 0) {
    first_error = errno;
  }
  return first_error;
}

// 0 when removed, ENOENT when there was nothing, else the first errno.
int remove_search_dir(const fs::path& path) {
  const fs::path name = path.filename();
  // Refuses paths that do not end in a plain name. A trailing slash gives an empty file name and
  // is refused as well.
  if (name.empty() || name == "." || name == "..") return EINVAL;
  // A bare name has no parent part and is looked up in the current directory.
  const fs::path parent_path = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Opened without O_NOFOLLOW, so a temp directory that is itself a link works. The no-follow rule
  // starts with the entry below it.
  Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return errno;
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    // A link at the path goes itself; what it points to stays.
    return ::unlinkat(parent.get(), name.c_str(), 0) == 0 ? 0 : errno;
  }
  // A regular file that happens to carry the search prefix is left in place.
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return remove_dir_tree_at(parent.get(), name.c_str(), 0);
}

// --- names ----------------------------------------------------------------------------

std::string random_dir_name() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Both bounds are inclusive: with 62 characters the index runs from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(kEd2kSearchDirPrefix);
  for (std::size_t i = 0; i < kEd2kSearchDirRandomChars; ++i) name += kAlphabet[pick(generator)];
  return name;
}

AppError path_error(std::string_view reason, const fs::path& path) {
  return AppError::io(fmt::format("{} at path \"{}\"", reason, config::path_to_string_lossy(path)));
}

}  // namespace

// --- engine calls ---------------------------------------------------------------------

awaitable<Result<std::string>> ed2k_search(TaskServiceState& state, std::string keyword,
                                           json options) {
  co_return co_await aria2::json_rpc_call<std::string>(
      state.rpc, "ed2kSearch", rpc_params(std::move(keyword), std::move(options)));
}

awaitable<Result<json>> get_ed2k_search_results(TaskServiceState& state, std::string gid) {
  co_return co_await aria2::json_rpc_call<json>(state.rpc, "getEd2kSearchResults",
                                                rpc_params(std::move(gid)));
}

// Tries to force-remove the search and, if the engine refuses, to drop its stored result instead.
// Failures are logged and not returned, so the caller can go on to delete the directory.
awaitable<void> cleanup_ed2k_search(TaskServiceState& state, std::string gid) {
  auto removed = co_await force_remove(state, gid);
  if (removed) co_return;
  log::debug(kCommandsLogTarget, fmt::format("ed2k: force_remove search gid={} skipped: {}", gid,
                                             removed.error().to_string()));
  auto result = co_await remove_download_result(state, gid);
  if (!result) {
    log::debug(kCommandsLogTarget,
               fmt::format("ed2k: remove_download_result search gid={} skipped: {}", gid,
                           result.error().to_string()));
  }
}

// --- the commands' work -------------------------------------------------------------------

awaitable<Result<std::string>> start_ed2k_search(App& app, TaskServiceState& state,
                                                 std::string keyword, std::optional<json> options) {
  const std::string trimmed(net::trim_unicode_whitespace(keyword));
  if (trimmed.empty()) co_return fail(AppError::aria2("ED2K search keyword is empty"));
  log::info(kCommandsLogTarget, "aria2:ed2k-search");

  sweep_ed2k_search_temp_dirs(app);
  // Registered as it is created: the sweep of a search started meanwhile leaves it alone.
  auto starting = create_ed2k_search_temp_dir(app);
  if (!starting) co_return fail(starting.error());
  // Points into `starting`, which has to live until the gid is remembered. Its destructor runs
  // when the coroutine ends and then drops the entry for a directory in the making.
  const fs::path* dir = &starting->path();

  // Options that are not a JSON object are replaced by an empty object.
  json search_options = options && options->is_object() ? std::move(*options) : json::object();
  // Replaces any directory given in the options, so that the search writes where the cleanup will
  // look.
  search_options["dir"] = config::path_to_string_lossy(*dir);
  if (auto applied = ed2k::apply_ed2k_bootstrap_options(app, search_options); !applied) {
    cleanup_ed2k_search_temp_dir(*dir);
    co_return fail(applied.error());
  }

  auto gid = co_await ed2k_search(state, trimmed, std::move(search_options));
  if (!gid) {
    // The engine returned no gid under which the directory could be released later, so it is
    // deleted here.
    cleanup_ed2k_search_temp_dir(*dir);
    co_return fail(gid.error());
  }
  remember_ed2k_search_temp_dir(*gid, *dir);
  co_return std::move(*gid);
}

awaitable<void> end_ed2k_search(TaskServiceState& state, std::string gid) {
  // The engine is told to drop the search before its directory is deleted.
  co_await cleanup_ed2k_search(state, gid);
  release_ed2k_search_temp_dir(gid);
}

// --- search directories -------------------------------------------------------------------

fs::path ed2k_search_temp_dir(App& app) {
  // A store that cannot be opened or a setting of the wrong type is no error: the choice falls
  // back to TMPDIR and then to "/tmp". A setting of blanks alone counts as unset.
  if (auto store = config::open_store(app, config::kConfigStore)) {
    const auto prefs = config::preferences_store(**store);
    if (prefs && prefs->is_object()) {
      const auto it = prefs->find("tempFilesDir");
      if (it != prefs->end() && it->is_string()) {
        const auto text = net::trim_unicode_whitespace(it->get_ref<const std::string&>());
        if (!text.empty()) return fs::path(std::string(text));
      }
    }
  }
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    return fs::path(tmpdir);
  }
  return fs::path("/tmp");
}

void sweep_ed2k_search_temp_dirs(App& app) {
  const fs::path dir = ed2k_search_temp_dir(app);
  DIR* stream = ::opendir(dir.c_str());
  // The sweep is best effort: if the directory cannot be read, the search starts without it.
  if (stream == nullptr) return;
  std::vector<std::pair<std::string, EntryId>> candidates;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kEd2kSearchDirPrefix) || config::utf8_error(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    candidates.emplace_back(std::string(name), EntryId{st.st_dev, st.st_ino});
  }
  ::closedir(stream);
  // Read after the listing: a search registered in between is then known too.
  const auto running = running_search_dirs();
  for (const auto& [name, id] : candidates) {
    // Compared by device and inode, so a running search is recognised even if the temp directory
    // is now spelled differently.
    if (running.contains(id)) continue;
    cleanup_ed2k_search_temp_dir(dir / name);
  }
}

Result<StartingSearchDir> create_ed2k_search_temp_dir(App& app) {
  fs::path base = ed2k_search_temp_dir(app);
  // Made absolute before it is registered, so that the path keeps its meaning for the engine and
  // for the later cleanup.
  if (base.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail(path_error(config::os_error_text(ec), base));
    base = cwd / base;
  }
  auto& registry = ed2k_search_temp_dirs();
  for (int attempt = 0; attempt < kEd2kSearchDirAttempts; ++attempt) {
    const fs::path candidate = base / random_dir_name();
    // Held across both mkdir and the registration. A sweep that lists the new directory must wait
    // for this mutex before it reads the registry, and so finds it there.
    std::lock_guard lock(registry.mutex);
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      registry.starting.insert(candidate);
      return StartingSearchDir(candidate);
    }
    // A name already taken leads to another random name. Other errors would recur with the next
    // name, so they end the attempts.
    if (errno != EEXIST) return fail(path_error(config::os_error_text(errno), candidate));
  }
  return fail(path_error("too many temporary files exist", base));
}

// A moved-from path has an unspecified value. The exchange leaves it empty for certain, which the
// destructor reads as "nothing to drop".
StartingSearchDir::StartingSearchDir(StartingSearchDir&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

StartingSearchDir::~StartingSearchDir() {
  if (path_.empty()) return;
  auto& registry = ed2k_search_temp_dirs();
  std::lock_guard lock(registry.mutex);
  // Erasing by iterator removes one entry; erasing by value would drop all equal ones.
  if (auto it = registry.starting.find(path_); it != registry.starting.end()) {
    registry.starting.erase(it);
  }
}

void remember_ed2k_search_temp_dir(std::string_view gid, const fs::path& path) {
  if (!is_registry_gid(gid)) return;
  auto& registry = ed2k_search_temp_dirs();
  std::lock_guard lock(registry.mutex);
  // A gid that is used again takes the new path in place of the old one.
  registry.by_gid.insert_or_assign(std::string(gid), path);
}

void release_ed2k_search_temp_dir(std::string_view gid) {
  if (!is_registry_gid(gid)) return;
  // The entry is taken out under the lock and the directory deleted after it, so slow disk work
  // does not block other searches. A second call for the same gid finds no entry and does nothing.
  std::optional<fs::path> path;
  {
    auto& registry = ed2k_search_temp_dirs();
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.by_gid.find(gid); it != registry.by_gid.end()) {
      path = std::move(it->second);
      registry.by_gid.erase(it);
    }
  }
  if (path) cleanup_ed2k_search_temp_dir(*path);
}

std::optional<fs::path> registered_ed2k_search_temp_dir(std::string_view gid) {
  auto& registry = ed2k_search_temp_dirs();
  std::lock_guard lock(registry.mutex);
  // Returns a copy, as the entry may be erased once the lock is released.
  if (auto it = registry.by_gid.find(gid); it != registry.by_gid.end()) return it->second;
  return std::nullopt;
}

// Does not consult the registry: callers decide whether the directory is still in use. The outcome
// is only logged, and a directory that is already gone is not mentioned.
void cleanup_ed2k_search_temp_dir(const fs::path& path) {
  const int err = remove_search_dir(path);
  const std::string shown = config::path_to_string_lossy(path);
  if (err == 0) {
    log::debug(kCommandsLogTarget, fmt::format("ed2k: removed search temp dir {}", shown));
  } else if (err != ENOENT) {
    log::debug(kCommandsLogTarget,
               fmt::format("ed2k: search temp dir cleanup skipped path={} error={}", shown,
                           config::os_error_text(err)));
  }
}

}  // namespace kestrune::tasks
