#pragma once
// The update commands' work: checking the channels for an offer, downloading
// and verifying the offered package with progress events, cancelling, and
// installing it in place of the running AppImage with the engine stopped.
//
// States (registered at start-up, shared by reference count):
//   DownloadedUpdate   the offer of the last check, the downloaded package,
//                      the one-download gate and the check generation
//   UpdateCancelState  the cancel flag and the notifier that wakes a download

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "app/sync.h"
#include "services/updater/updater.h"
#include "services/updater/versions.h"

namespace kestrune::updater {

struct PendingUpdate {
  UpdateDescriptor descriptor;
  UpdateChannel channel = UpdateChannel::Stable;    // the channel that offered it
  UpdateChannel requested = UpdateChannel::Stable;  // the channel asked for
};

// A downloaded package whose signature was verified; its file goes with the
// last copy.
struct ReadyUpdate {
  PendingUpdate update;
  std::shared_ptr<const PackageFile> package;
};

struct DownloadedUpdate {
  RwProtected<std::optional<PendingUpdate>> pending;
  RwProtected<std::optional<ReadyUpdate>> ready;
  // One permit: held by the running download.
  AsyncMutex download_gate;
  // Every check draws the next value; only the latest may store its result.
  std::atomic<std::uint64_t> check_generation{0};
};

// Wakes every download waiting at the moment of the notification; stores
// nothing for later waiters.
class CancelNotify {
 public:
  class Registration {
   public:
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    [[nodiscard]] bool notified() const { return notified_.load(); }

   private:
    friend class CancelNotify;
    Registration(CancelNotify& owner, std::uint64_t id, std::function<void()> wake)
        : owner_(owner), id_(id), wake_(std::move(wake)) {}
    CancelNotify& owner_;
    std::uint64_t id_;
    std::function<void()> wake_;
    std::atomic<bool> notified_{false};
  };

  // `wake` runs (on the notifying thread) when a notification comes while
  // the registration lives.
  [[nodiscard]] std::unique_ptr<Registration> register_waiter(std::function<void()> wake);
  void notify_waiters();

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Registration*> waiters_;
};

struct UpdateCancelState {
  std::atomic<bool> cancelled{false};
  CancelNotify cancel_notify;
};

// What check_for_update answers.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> body;
  std::optional<std::string> date;
  UpdateChannel channel = UpdateChannel::Stable;
  UpdateChannel requested = UpdateChannel::Stable;
};
// {"version", "body", "date", "channel", "requestedChannel"}
[[nodiscard]] nlohmann::json update_offer_to_json(const UpdateOffer& offer);

// Consults stable (and beta after it when "beta" was asked for), keeps the
// newest offer in `pending` (or empties it), unless a newer check started
// meanwhile (Conflict).
[[nodiscard]] awaitable<Result<std::optional<UpdateOffer>>> check_for_update(
    Runtime& runtime, DownloadedUpdate& state, UpdaterSettings settings, std::string channel,
    std::optional<std::string> proxy);

// Receives the update-progress payloads; a failed emission is the caller's to ignore.
using ProgressEmitter = std::function<void(const nlohmann::json& payload)>;

// Downloads the pending offer of `version` and stores it in `ready`.
[[nodiscard]] awaitable<Result<void>> download_update(Runtime& runtime, DownloadedUpdate& state,
                                                      UpdateCancelState& cancel,
                                                      std::string version, ProgressEmitter emit);

// Sets the cancel flag and wakes the running download.
void cancel_update(UpdateCancelState& cancel);

// The engine around an install.
class UpdateEngineControl {
 public:
  virtual ~UpdateEngineControl() = default;
  // Stops the engine for the install; its error is the install's, unchanged.
  [[nodiscard]] virtual awaitable<Result<void>> stop_for_install() = 0;
  // Brings the engine back after a failed install.
  [[nodiscard]] virtual awaitable<Result<void>> recover_after_failed_install() = 0;
};

// Installs the ready package over `appimage` (the APPIMAGE path; none when the
// program was not started from an AppImage, which is refused before the
// engine is touched). `engine` is null when the supervisor is not managed.
[[nodiscard]] awaitable<Result<void>> apply_update(Runtime& runtime, DownloadedUpdate& state,
                                                   UpdateEngineControl* engine,
                                                   std::optional<std::filesystem::path> appimage);

}  // namespace kestrune::updater
