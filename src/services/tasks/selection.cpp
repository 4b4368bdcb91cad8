/*
 * Decides which torrents prompt the user for files and carries a choice through to the engine. The
 * list pass matches pending tasks with their stored rows, creates missing rows from the current
 * preference and drops the rows of finished tasks. Applying a choice checks it against the task's
 * current files, sets the engine options, resumes the task if paused, saves the session and only
 * then deletes the row. Choosing and deferring both take the operation lock, so an automatic
 * choice either sees a deferral or is finished before it is written; the list pass takes no lock
 * of its own.
 */
#include "services/tasks/selection.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/app.h"
#include "database/history_db.h"
#include "database/selection.h"
#include "services/download_options/categories.h"
#include "services/download_options/preferences.h"
#include "services/tasks/internal.h"
#include "services/tasks/task_service.h"

namespace kestrune::tasks {

using aria2::Aria2Task;
using database::MagnetSelectionPolicy;

namespace {

constexpr std::string_view kNotAwaiting = "Task is not awaiting file selection";
constexpr std::string_view kInvalidIndices = "Select valid torrent files";

// A file index as the engine writes it: unsigned 32-bit decimal, "+" allowed.
std::optional<std::uint32_t> parse_file_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are enough for 4294967295 and keep the 64-bit sum from overflowing. 4294967296 also
  // has ten digits, so the range test after the loop turns it away. A lone "+" is empty by now and
  // fails here.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string normalize_task_path(std::string_view path) {
  std::error_code ec;
  // canonical() needs a path that exists; the error_code form reports a missing directory through
  // `ec` instead of throwing.
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::string(path);
  return canonical.string();
}

awaitable<Result<void>> apply_bt_selection_state(App& app, TaskServiceState& state,
                                                 std::vector<Aria2Task>& tasks) {
  auto db = database_of(app);
  if (!db) co_return fail(db.error());
  auto rows = co_await database::load_bt_selections(**db);
  if (!rows) co_return fail(rows.error());

  std::optional<MagnetSelectionPolicy> preference;  // read at most once per call
  for (auto& task : tasks) {
    if (is_deletion_pending(state.policy, task.gid)) continue;
    if (is_selection_pending(task)) {
      auto row = rows->find(task.gid);
      if (row != rows->end()) {
        // The stored policy decides, not the current preference, so changing the preference later
        // leaves tasks that already have a row as they were.
        task.selection_prompt =
            row->second.policy == MagnetSelectionPolicy::Prompt && !row->second.deferred;
        continue;
      }
      // Loaded only when a pending task has no row, so a list without such tasks cannot fail on
      // the preferences.
      if (!preference) {
        auto prefs = downloads::load_download_preferences(app);
        if (!prefs) co_return fail(prefs.error());
        preference = prefs->magnet_file_selection_policy;
      }
      auto stored = co_await database::insert_bt_selection(**db, task.gid, *preference);
      if (!stored) co_return fail(stored.error());
      // Keeps the loaded rows in step with the database: a second record of the same gid in this
      // list then finds the row instead of inserting it again.
      rows->emplace(task.gid, database::BtSelectionRecord{*preference, false});
      task.selection_prompt = *preference == MagnetSelectionPolicy::Prompt;
    } else if ((task.status == "complete" || task.status == "removed") &&
               rows->contains(task.gid)) {
      auto removed = co_await database::delete_bt_selection(**db, task.gid);
      if (!removed) co_return fail(removed.error());
      rows->erase(task.gid);
    }
  }
  co_return Result<void>{};
}

awaitable<Result<void>> select_bt_files(App& app, TaskServiceState& state, std::string gid,
                                        std::vector<std::uint32_t> indices, bool automatic) {
  auto guard = co_await state.operation_lock.lock();
  if (is_deletion_pending(state.policy, gid)) co_return Result<void>{};

  auto db = database_of(app);
  // An automatic choice needs its row first, so a closed database stops it here. A manual choice
  // goes on and meets that error only at the row's deletion, after the engine has taken the
  // choice.
  if (automatic) {
    if (!db) co_return fail(db.error());
    auto rows = co_await database::load_bt_selections(**db);
    if (!rows) co_return fail(rows.error());
    auto row = rows->find(gid);
    if (row == rows->end() || row->second.policy != MagnetSelectionPolicy::DownloadAll ||
        row->second.deferred) {
      co_return Result<void>{};
    }
  }

  auto task = co_await tell_status(state, gid);
  if (!task) co_return fail(task.error());
  if (!is_selection_pending(*task)) {
    co_return fail(AppError::invalid_input(std::string(kNotAwaiting)));
  }

  // Sorted and without repeats, {3, 1, 3} becomes {1, 3} and later "1,3". The binary search over
  // `indices` further down relies on this order.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  std::vector<std::uint32_t> valid;
  for (const auto& file : task->files) {
    if (auto index = parse_file_index(file.index)) valid.push_back(*index);
  }
  std::sort(valid.begin(), valid.end());
  const bool all_valid = std::all_of(indices.begin(), indices.end(), [&](std::uint32_t i) {
    return std::binary_search(valid.begin(), valid.end(), i);
  });
  // One unknown index refuses the whole choice. The empty case needs its own test because all_of
  // is true for an empty range.
  if (indices.empty() || !all_valid) {
    co_return fail(AppError::invalid_input(std::string(kInvalidIndices)));
  }

  auto prefs = downloads::load_download_preferences(app);
  if (!prefs) co_return fail(prefs.error());

  std::string select_file;
  for (auto index : indices) {
    if (!select_file.empty()) select_file += ',';
    select_file += std::to_string(index);
  }
  nlohmann::json options{{"select-file", select_file}};

  // A category may move the task only while it still points at the default directory; a task with
  // another directory keeps it. Normalizing both sides lets a symbolic link and its target compare
  // equal.
  if (prefs->file_category_enabled &&
      downloads::same_path_components(normalize_task_path(task->dir),
                                      normalize_task_path(prefs->dir))) {
    std::vector<downloads::Candidate> candidates;
    for (const auto& file : task->files) {
      auto index = parse_file_index(file.index);
      // Only the chosen files take part, so an unselected file cannot sway the category.
      if (!index || !std::binary_search(indices.begin(), indices.end(), *index)) continue;
      downloads::Candidate candidate{file.path, {}};
      for (const auto& uri : file.uris) candidate.urls.push_back(uri.uri);
      candidates.push_back(std::move(candidate));
    }
    auto category =
        downloads::resolve_category_for_candidate(candidates, prefs->file_categories, prefs->dir);
    if (!category) co_return fail(category.error());
    if (*category) options["dir"] = (*category)->directory;
  }

  // The options go in before the resume, so a paused task starts with the chosen files and
  // directory.
  auto changed = co_await change_option(state, gid, std::move(options));
  if (!changed) co_return fail(changed.error());
  if (task->status == "paused") {
    auto resumed = co_await unpause(state, gid);
    if (!resumed) co_return fail(resumed.error());
  }
  auto saved = co_await save_session(state);
  if (!saved) co_return fail(saved.error());
  if (!db) co_return fail(db.error());
  // Deleted last, so a failure in an earlier step leaves the row in place.
  auto removed = co_await database::delete_bt_selection(**db, gid);
  if (!removed) co_return fail(removed.error());
  publish_task_change(app.shell(), gid);
  co_return Result<void>{};
}

awaitable<Result<void>> defer_bt_selection(App& app, TaskServiceState& state, std::string gid) {
  auto guard = co_await state.operation_lock.lock();
  auto db = database_of(app);
  if (!db) co_return fail(db.error());
  co_return co_await database::set_bt_selection_deferred(**db, std::move(gid), true);
}

}  // namespace kestrune::tasks
