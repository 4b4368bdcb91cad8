/*
 * Carries an update through three separate calls that share DownloadedUpdate: a check stores the
 * chosen offer in pending, a download turns that offer into a package in ready, and applying
 * installs what ready holds. They must run in that order, and each later step fails if the one
 * before left nothing. Cancelling works through UpdateCancelState, which pairs a lasting flag with
 * a notifier that reaches only the waiters registered at that moment. Progress is reported through
 * the caller's emitter, which may be empty.
 */
#include "services/updater/update.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/runtime.h"
#include "net/http_client.h"

namespace kestrune::updater {

namespace fs = std::filesystem;
using nlohmann::json;

// --- the cancel notifier -------------------------------------------------------------

CancelNotify::Registration::~Registration() {
  // Taking the mutex makes destruction wait for a notification in progress, so notify_waiters
  // never meets a waiter that is already gone.
  std::lock_guard lk(owner_.mutex_);
  owner_.waiters_.erase(id_);
}

std::unique_ptr<CancelNotify::Registration> CancelNotify::register_waiter(
    std::function<void()> wake) {
  std::lock_guard lk(mutex_);
  const auto id = next_id_++;
  std::unique_ptr<Registration> r(new Registration(*this, id, std::move(wake)));
  waiters_.emplace(id, r.get());
  return r;
}

// The wake functions run with the mutex held, so they must be brief and must not register or drop
// a waiter here. notified_ is set before the wake, so that code resumed by it already sees the
// mark.
void CancelNotify::notify_waiters() {
  std::lock_guard lk(mutex_);
  for (auto& [id, waiter] : waiters_) {
    waiter->notified_.store(true);
    if (waiter->wake_) waiter->wake_();
  }
}

// --- checking -------------------------------------------------------------------------

json update_offer_to_json(const UpdateOffer& offer) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"version", offer.version},
              {"body", opt(offer.body)},
              {"date", opt(offer.date)},
              {"channel", channel_name(offer.channel)},
              {"requestedChannel", channel_name(offer.requested)}};
}

awaitable<Result<std::optional<UpdateOffer>>> check_for_update(Runtime& runtime,
                                                               DownloadedUpdate& state,
                                                               UpdaterSettings settings,
                                                               std::string channel,
                                                               std::optional<std::string> proxy) {
  log::info(kUpdaterLogTarget, fmt::format("updater:check channel={} proxy={}", channel,
                                           describe_endpoint_for_log(proxy)));
  // Drawn before anything can fail, so even a failing check supersedes the
  // checks started before it.
  const std::uint64_t generation = state.check_generation.fetch_add(1) + 1;
  const UpdateChannel requested = parse_update_channel(channel);

  std::vector<UpdateCandidate> candidates;
  std::vector<UpdateDescriptor> descriptors;
  std::optional<std::string> reference;
  for (const UpdateChannel ch : channels_to_consult(requested)) {
    auto updater = Updater::for_channel(settings, ch, proxy);
    if (!updater) co_return fail(updater.error());
    auto checked = co_await updater->check(runtime);
    if (!checked) {
      // One channel that fails ends the whole check, even if an earlier channel had already given
      // a candidate.
      co_return fail(AppError::updater(fmt::format("Update metadata ({}) failed: {}",
                                                   channel_name(ch), checked.error().text())));
    }
    if (!*checked) continue;
    if (!reference) reference = (*checked)->current_version;
    // Both lists grow together, so the index that select_update_offer returns fits either of them.
    candidates.push_back({(*checked)->version, ch});
    descriptors.push_back(std::move(**checked));
  }

  std::optional<std::size_t> chosen;
  if (reference) chosen = select_update_offer(candidates, *reference);
  if (chosen) {
    log::info(kUpdaterLogTarget,
              fmt::format("updater:check result=found version={} channel={} requested={}",
                          candidates[*chosen].version, channel_name(candidates[*chosen].channel),
                          channel_name(requested)));
  } else {
    log::info(kUpdaterLogTarget, "updater:check result=up-to-date");
  }

  {
    auto pending = co_await state.pending.write();
    // Compared under the write lock, so no other check can store its result between the test and
    // the store. If check 1 finishes after check 2 has started, it reads 2, reports a conflict and
    // leaves pending alone.
    if (state.check_generation.load() != generation) {
      co_return fail(AppError::conflict("A newer update check superseded this result"));
    }
    if (chosen) {
      *pending = PendingUpdate{descriptors[*chosen], candidates[*chosen].channel, requested};
    } else {
      // Finding nothing clears an older offer too, so that it can no longer be downloaded.
      pending->reset();
    }
  }
  if (!chosen) co_return std::optional<UpdateOffer>();
  const auto& d = descriptors[*chosen];
  co_return UpdateOffer{d.version, d.notes, d.date, candidates[*chosen].channel, requested};
}

// --- downloading ----------------------------------------------------------------------

namespace {

// Counts the chunks of one download and emits their progress, unless a
// cancellation was asked for.
struct ProgressCounter {
  UpdateCancelState* cancel = nullptr;
  ProgressEmitter emit;
  std::uint64_t total = 0;

  // Chunks of 600 and 400 bytes give Started, then Progress with downloaded 600, then Progress
  // with 1000. The first chunk is known by a total of 0, so that must be read before the addition.
  // After a cancellation neither the total nor the events move on.
  void on_chunk(std::uint64_t length, std::uint64_t announced) {
    if (cancel->cancelled.load()) return;
    const bool first = total == 0;
    total += length;
    if (!emit) return;
    if (first) emit(json{{"event", "Started"}, {"data", {{"content_length", announced}}}});
    emit(json{{"event", "Progress"}, {"data", {{"chunk_length", length}, {"downloaded", total}}}});
  }
};

}  // namespace

awaitable<Result<void>> download_update(Runtime& runtime, DownloadedUpdate& state,
                                        UpdateCancelState& cancel, std::string version,
                                        ProgressEmitter emit) {
  // Tried rather than awaited, so a second caller is refused at once. The permit lives until the
  // coroutine ends.
  auto permit = state.download_gate.try_lock();
  if (!permit) co_return fail(AppError::conflict("An update download is already running"));
  // Reset only once the permit is held; a refused second call must not wipe out a cancellation
  // meant for the running download.
  cancel.cancelled.store(false);

  std::optional<PendingUpdate> update;
  {
    auto pending = co_await state.pending.read();
    // Copied out so that the lock is released before the long transfer. The version must match the
    // stored offer, since a newer check may have replaced the one the caller saw.
    if (*pending && (*pending)->descriptor.version == version) update = **pending;
  }
  if (!update) co_return fail(AppError::updater("Check for updates again before downloading"));

  net::HttpCancel transfer;
  auto registration = cancel.cancel_notify.register_waiter([transfer] { transfer.cancel(); });

  // Shared, so that copies of on_chunk add to one total, and kept alive for as long as one of them
  // exists.
  auto counter = std::make_shared<ProgressCounter>(ProgressCounter{&cancel, emit});
  ChunkFn on_chunk = [counter](std::uint64_t length, std::uint64_t announced) {
    counter->on_chunk(length, announced);
  };
  auto package = co_await download_package(runtime, update->descriptor, on_chunk, transfer);
  // Asked before the package's own result, because a transfer cut off by the user would otherwise
  // be reported as a failed download.
  if (registration->notified()) {
    log::warn(kUpdaterLogTarget, "updater:download cancelled by user (via notify)");
    co_return fail(AppError::updater("Update cancelled by user"));
  }
  registration.reset();
  // Catches a cancellation that the notifier missed, such as one made after the flag was reset but
  // before the waiter was registered.
  if (cancel.cancelled.load()) {
    log::warn(kUpdaterLogTarget, "updater:download cancelled by user");
    co_return fail(AppError::updater("Update cancelled by user"));
  }
  if (!package) {
    co_return fail(AppError::updater("Update download or signature verification failed: " +
                                     package.error().text()));
  }
  // Read now because the package is moved away below.
  const std::uint64_t length = (*package)->size();
  {
    // Reached only on success, so a failed or cancelled download leaves a package from an earlier
    // run in place.
    auto ready = co_await state.ready.write();
    *ready = ReadyUpdate{*update, std::move(*package)};
  }
  log::info(kUpdaterLogTarget,
            fmt::format("updater:download complete version={} channel={} requested={} bytes={}",
                        update->descriptor.version, channel_name(update->channel),
                        channel_name(update->requested), length));
  if (!cancel.cancelled.load() && emit) emit(json{{"event", "Finished"}});
  co_return Result<void>();
}

// The flag is set before the waiters are woken. A download that registers just too late for the
// notification still finds the flag when its transfer ends.
void cancel_update(UpdateCancelState& cancel) {
  log::info(kUpdaterLogTarget, "updater:cancel");
  cancel.cancelled.store(true);
  cancel.cancel_notify.notify_waiters();
}

// --- installing -----------------------------------------------------------------------

awaitable<Result<void>> apply_update(Runtime& runtime, DownloadedUpdate& state,
                                     UpdateEngineControl* engine,
                                     std::optional<fs::path> appimage) {
  // This lock is held to the end of the coroutine, so no download can replace the package while it
  // is being installed.
  auto ready = co_await state.ready.write();
  if (!*ready) co_return fail(AppError::updater("No downloaded update available"));
  if (engine == nullptr) co_return fail(AppError::engine("EngineSupervisor is not managed"));
  // A program installed by the system's package manager is updated by it;
  // refused before the engine is stopped.
  if (!appimage || appimage->empty()) {
    co_return fail(AppError::updater(
        "Automatic installation is only available for the AppImage package (APPIMAGE is not "
        "set); update Kestrune with the system's package manager"));
  }

  // If the engine cannot be stopped, nothing has been installed yet and the package stays ready
  // for another attempt.
  auto stopped = co_await engine->stop_for_install();
  if (!stopped) co_return fail(stopped.error());
  log::info(kUpdaterLogTarget, "updater:apply phase=engine-stopped");

  const ReadyUpdate& update = **ready;
  const fs::path target = *appimage;
  // The lambda borrows update and target, which is sound because this coroutine's frame and the
  // lock both last until the blocking work has been awaited.
  auto installed = co_await runtime.run_blocking(
      [&update, &target] { return install_package(target, *update.package); });
  if (installed) {
    // Cleared only after a successful installation; after a failure the same package can be
    // applied again without a new download.
    ready->reset();
    log::info(kUpdaterLogTarget, "updater:apply phase=installed");
    co_return Result<void>();
  }

  const std::string e = installed.error().text();
  log::warn(kUpdaterLogTarget,
            fmt::format("updater:apply install failed, attempting engine recovery: {}", e));
  // The engine was stopped for the installation, so it has to be brought back. The call fails
  // either way; the outcome here only decides whether the message also reports the failed
  // recovery.
  auto recovered = co_await engine->recover_after_failed_install();
  if (recovered) co_return fail(AppError::updater("Update installation failed: " + e));
  co_return fail(AppError::updater(
      fmt::format("{}; engine recovery also failed: {}", e, recovered.error().to_string())));
}

}  // namespace kestrune::updater
