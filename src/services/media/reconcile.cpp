/*
 * Brings the operations table, the journal, the engine's tasks and the capture directories back
 * into agreement, pass by pass. media_runtime_task holds the runtime only during a pass, and
 * media_runtime_pass reconciles the operations first, then delivers held-back events, and on some
 * passes sweeps old captures. Submitting, cancelling and discarding are handed in as
 * ReconcileSteps, so the code here decides when they happen and in which order. Changes to an
 * operation are written to the journal before the table, so a failed write leaves the entry for
 * the next pass. A failed stage is logged and does not stop the later ones.
 */
#include "services/media/reconcile.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "app/clock.h"
#include "app/log.h"
#include "services/media/assets.h"
#include "services/media/journal.h"
#include "services/media/records.h"
#include "services/tasks/policy.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"

namespace kestrune::media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMediaLog = "kestrune_lib::services::media";

bool probing_or_ready(OperationState state) {
  return state == OperationState::Probing || state == OperationState::Ready;
}
bool cancelled_or_failed(OperationState state) {
  return state == OperationState::Cancelled || state == OperationState::Failed;
}

// A starting operation whose probe task is gone: failed, journal first.
awaitable<MediaResult<void>> fail_expired_submission(std::shared_ptr<MediaRuntime> runtime,
                                                     Uuid id) {
  auto table = co_await runtime->operations_table.lock();
  auto it = table->find(id);
  // An entry that has left the table needs no failing, so this counts as success.
  if (it == table->end()) co_return MediaResult<void>{};
  Operation failed = it->second;
  failed.state = OperationState::Failed;
  failed.error = MediaErrorCode::SourceExpired;
  // The table lock is held across the write, so the iterator stays valid. On failure the entry is
  // still starting, and the next pass submits it again.
  auto written = co_await journal_upsert(runtime->runtime, runtime->journal, failed);
  if (!written) co_return written;
  it->second = std::move(failed);
  co_return MediaResult<void>{};
}

// Journal row, held-back event, hidden mark and table entry, in that order.
awaitable<MediaResult<void>> delete_operation(std::shared_ptr<MediaRuntime> runtime,
                                              Operation operation) {
  MediaResult<void> deleted;
  try {
    // The row goes first and the table entry last: if the row cannot be deleted, the entry remains
    // and a later pass finds it again. Exceptions are turned into an error value because the
    // caller looks only at the result.
    deleted = co_await journal_delete(runtime->runtime, runtime->journal, operation.id);
  } catch (const std::exception&) {
    deleted = std::unexpected(MediaErrorCode::Unavailable);
  }
  if (!deleted) co_return deleted;
  {
    // Each lock sits in its own block, so the event lock and the table lock are never held
    // together here.
    auto events = co_await runtime->deferred_events.lock();
    events->erase(operation.gid);
  }
  co_await tasks::set_hidden_task(runtime->task_service->policy, operation.gid, false);
  {
    auto table = co_await runtime->operations_table.lock();
    table->erase(operation.id);
  }
  co_return MediaResult<void>{};
}

// --- the capture sweep ---

// Adds the captures a task's "media-input" refers to; false when they
// cannot be known.
bool collect_task_captures(const nlohmann::json& options, std::set<Uuid>& keep) {
  // True without a "media-input" means that the task refers to no captures, as with an ordinary
  // download. False means that it might refer to some that cannot be read, and the sweep then
  // removes nothing at all.
  if (!options.is_object()) return false;
  const auto input = options.find("media-input");
  if (input == options.end() || !input->is_string()) return true;
  const auto& text = input->get_ref<const std::string&>();
  if (text.empty()) return true;
  auto plan = read_stored_input_plan(text);
  if (!plan) return false;
  auto add = [&keep](const std::string& url) {
    if (auto id = capture_id_from_url(url)) keep.insert(*id);
  };
  for (const auto& manifest : plan->manifests) add(manifest.url);
  for (const auto& track : plan->tracks) {
    for (const auto& url : track.urls) add(url);
  }
  return true;
}

std::optional<std::chrono::system_clock::time_point> modified_at(const fs::path& path) {
  struct stat st {};
  // lstat gives the time of a symbolic link itself, not that of its target.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Step 5 of the sweep, on the blocking pool; the caller holds the capture lock.
MediaResult<void> remove_stale_captures(const fs::path& root, const std::set<Uuid>& keep,
                                        std::chrono::system_clock::time_point now) {
  using enum MediaErrorCode;
  struct stat root_status {};
  // stat follows a link at the root itself, unlike the lstat used for the entries below. A root
  // that does not exist holds no captures, so this is success.
  if (::stat(root.c_str(), &root_status) != 0 || !S_ISDIR(root_status.st_mode)) return {};
  std::error_code ec;
  fs::directory_iterator entries(root, ec);
  if (ec) return std::unexpected(Unavailable);
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path entry = entries->path();
    // Names that do not parse as a Uuid are left alone, so foreign files in the root survive the
    // sweep.
    const auto id = Uuid::parse(entry.filename().string());
    if (!id || keep.contains(*id)) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::unexpected(Unavailable);
    if (S_ISLNK(st.st_mode)) continue;
    // The path is rebuilt from the parsed id, and only a real directory at that path goes further.
    const fs::path dir = root / id->to_string();
    struct stat dir_status {};
    if (::lstat(dir.c_str(), &dir_status) != 0 || !S_ISDIR(dir_status.st_mode)) continue;

    // The directory's own time is just the start, because rewriting a file inside does not change
    // it. With the directory at 10:00 and a child at 10:40, the capture counts as used at 10:40.
    // Only direct children are looked at, and one that vanishes meanwhile is passed over.
    auto newest = modified_at(entry);
    if (!newest) return std::unexpected(Unavailable);
    std::error_code list_ec;
    fs::directory_iterator children(dir, list_ec);
    if (list_ec) return std::unexpected(Unavailable);
    for (; children != fs::directory_iterator(); children.increment(list_ec)) {
      if (auto changed = modified_at(children->path()); changed && *changed > *newest) {
        newest = changed;
      }
    }
    if (list_ec) return std::unexpected(Unavailable);

    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - *newest);
    // A time in the future never counts as idle. The age is cut to whole seconds and must exceed
    // the limit: at the limit plus 0.9 s the directory stays, at the limit plus 1 s it goes.
    if (*newest < now && idle.count() > kCaptureIdleSeconds) {
      std::error_code removed;
      fs::remove_all(dir, removed);
      if (removed) return std::unexpected(Unavailable);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only this test tells the two apart.
  if (ec) return std::unexpected(Unavailable);
  return {};
}

}  // namespace

awaitable<MediaResult<void>> reconcile_media_operations(std::shared_ptr<MediaRuntime> runtime,
                                                        const ReconcileSteps& steps) {
  using enum OperationState;
  // Working on copies keeps the table unlocked while the steps run. The price is that a state is
  // as old as the start of the pass: an operation cancelled below still reads as probing here, so
  // its task is discarded and its record deleted in a later pass at the earliest.
  std::vector<Operation> copies;
  {
    auto table = co_await runtime->operations_table.lock();
    for (const auto& [id, operation] : *table) copies.push_back(operation);
  }
  auto hidden = co_await tasks::snapshot_task(*runtime->task_service);
  // Without the engine's list no operation is touched, since it would be unknown which tasks still
  // exist.
  if (!hidden) co_return std::unexpected(MediaErrorCode::Unavailable);
  std::set<std::string> engine_gids;
  for (const auto& task : *hidden) engine_gids.insert(task.gid);

  for (const Operation& operation : copies) {
    if (operation.state == Starting) {
      // Bound first: no temporaries inside a co_await expression (g++ 12).
      auto submission = steps.start_submission(runtime, operation);
      auto started = co_await std::move(submission);
      if (started) continue;
      // Only an expired source is final. Any other error leaves the operation starting, and the
      // next pass calls start_submission again.
      if (started.error() == MediaErrorCode::SourceExpired) {
        auto failed = co_await fail_expired_submission(runtime, operation.id);
        if (!failed) co_return failed;
      } else {
        log::debug(kMediaLog, fmt::format("media: submission reconciliation pending code={}",
                                          started.error()));
      }
      continue;
    }
    if (probing_or_ready(operation.state) && unix_time_ms() >= operation.expires_at) {
      auto cancellation = steps.cancel_operation(*runtime, operation.id);
      auto cancelled = co_await std::move(cancellation);
      if (!cancelled) co_return std::unexpected(cancelled.error());
    }
    if (cancelled_or_failed(operation.state) && engine_gids.contains(operation.gid)) {
      auto discard = steps.discard_task(*runtime, operation.gid);
      auto discarded = co_await std::move(discard);
      // Returning here keeps the operation, and with it the gid, so the next pass can try the
      // discard again before the record is deleted.
      if (!discarded) co_return discarded;
    }
    // A submitted operation is deleted after its retention time as well, but its engine task is
    // not discarded above, because that task is now the download.
    const bool finished = operation.state == Submitted || cancelled_or_failed(operation.state);
    if (finished && unix_time_ms() >= operation.retain_until) {
      auto deleted = co_await delete_operation(runtime, operation);
      if (!deleted) co_return deleted;
    }
  }
  co_return MediaResult<void>{};
}

awaitable<void> deliver_deferred_events(std::shared_ptr<MediaRuntime> runtime,
                                        const LifecycleHandler& deliver_lifecycle) {
  // Without a handler the events stay held back instead of being taken out and lost.
  if (!deliver_lifecycle) co_return;
  std::set<std::string> submitted;
  {
    auto table = co_await runtime->operations_table.lock();
    for (const auto& [id, operation] : *table) {
      if (operation.state == OperationState::Submitted) submitted.insert(operation.gid);
    }
  }
  std::vector<DeferredLifecycleEvent> taken;
  {
    auto events = co_await runtime->deferred_events.lock();
    for (const std::string& gid : submitted) {
      auto it = events->find(gid);
      if (it == events->end()) continue;
      // Taken out before delivery, so the handler runs without the event lock and each event is
      // tried once. Events of operations not yet submitted stay in the map.
      taken.push_back(std::move(it->second));
      events->erase(it);
    }
  }
  for (DeferredLifecycleEvent& record : taken) {
    bool delivered = false;
    try {
      auto handling = deliver_lifecycle(std::move(record.task), std::move(record.event), true);
      auto handled = co_await std::move(handling);
      delivered = handled.has_value();
    } catch (const std::exception&) {
      delivered = false;
    }
    if (!delivered) {
      log::warn(kRuntimeLogTarget, fmt::format("media: deferred lifecycle event failed code={}",
                                               MediaErrorCode::Unavailable));
    }
  }
}

awaitable<MediaResult<void>> sweep_captures(App& app, std::shared_ptr<MediaRuntime> runtime) {
  tasks::TaskServiceState& task_service = *runtime->task_service;
  auto visible = co_await tasks::fetch_task_snapshot(task_service, true);
  // An engine that does not answer is no sweep failure; nothing is removed, and a later sweep
  // looks again.
  if (!visible) co_return MediaResult<void>{};

  std::set<Uuid> keep;
  {
    auto table = co_await runtime->operations_table.lock();
    for (const auto& [id, operation] : *table) {
      keep.insert(operation.capture_ids.begin(), operation.capture_ids.end());
    }
  }
  // Every unfinished task's options, read in a few batches: a long queue is
  // a few engine calls, not one per task.
  std::vector<std::string> unfinished;
  for (const auto& task : *visible) {
    // A task in "error" still counts as unfinished, so its captures are kept.
    if (task.status == "complete" || task.status == "removed") continue;
    unfinished.push_back(task.gid);
  }
  const auto options = co_await tasks::get_options(task_service, unfinished);
  bool complete = true;
  for (const auto& one : options) {
    if (!one || !collect_task_captures(*one, keep)) complete = false;
  }
  // Nothing goes while some task's captures are unknown.
  if (!complete) co_return MediaResult<void>{};

  // Held until the coroutine ends, and so for the whole removal on the blocking pool.
  auto guard = co_await capture_lock().lock();
  auto root = capture_root(app);
  if (!root) co_return std::unexpected(root.error());
  const auto now = app_clock(app).system_now();
  const fs::path base = *root;
  auto work = [&base, &keep, now] { return remove_stale_captures(base, keep, now); };
  // The job carries only a pointer to this local closure, which itself refers to `base` and
  // `keep`. That holds because the coroutine awaits the job before any of them goes away.
  auto* job = &work;
  MediaResult<void> removed;
  try {
    removed = co_await app.runtime().run_blocking([job] { return (*job)(); });
  } catch (const std::exception&) {
    removed = std::unexpected(MediaErrorCode::Unavailable);
  }
  co_return removed;
}

awaitable<void> media_runtime_pass(App& app, std::shared_ptr<MediaRuntime> runtime,
                                   const ReconcileSteps& steps, std::uint32_t pass_count) {
  auto reconciled = co_await reconcile_media_operations(runtime, steps);
  if (!reconciled) {
    log::warn(kRuntimeLogTarget,
              fmt::format("media: operation reconciliation failed code={}", reconciled.error()));
  }
  co_await deliver_deferred_events(runtime, steps.deliver_lifecycle);
  // The count starts at 0, so the first pass sweeps, and then every kCaptureSweepEvery-th pass
  // after it.
  if (pass_count % kCaptureSweepEvery == 0) {
    auto swept = co_await sweep_captures(app, runtime);
    if (!swept)
      log::warn(kRuntimeLogTarget, fmt::format("media capture cleanup failed: {}", swept.error()));
  }
}

awaitable<void> media_runtime_task(App& app, std::weak_ptr<MediaRuntime> runtime,
                                   ReconcileSteps steps) {
  std::uint32_t pass_count = 0;
  for (;;) {
    {
      // The strong reference ends with this block, before the sleep. The runtime can thus be
      // destroyed between passes, and the next lock then ends the loop.
      std::shared_ptr<MediaRuntime> held = runtime.lock();
      if (!held) co_return;
      co_await media_runtime_pass(app, held, steps, pass_count);
    }
    ++pass_count;
    co_await app_clock(app).sleep(kReconcileInterval);
  }
}

MediaRuntimeTaskFn media_runtime_task_spawner(ReconcileSteps steps) {
  // Each spawned task gets its own copy of the steps, so it does not depend on how long this
  // closure lives.
  return [steps = std::move(steps)](App& app, std::weak_ptr<MediaRuntime> runtime) {
    app.runtime().spawn(media_runtime_task(app, std::move(runtime), steps));
  };
}

}  // namespace kestrune::media
