#pragma once
// The engine event listener: one WebSocket on the engine's /jsonrpc while the
// engine runs. On every connection it authorises with the RPC secret (5 s at
// most), records the finished tasks no notification reported, then hands each
// notification to `handle_aria2_notification`, one at a time. Any failure
// waits one second and connects again, until its stop signal is set.
//
// Its stop is awaited (`stop_joinable_service`): a stop seen while connecting
// or authorising ends the task at once; a reconciliation starts no further
// task once the stop is set and ends after the one in hand, and a
// notification in hand is handled to its end. So once the stop has returned,
// the listener writes nothing more to the history.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"
#include "app/sync.h"
#include "services/slots.h"

namespace kestrune {
class App;
class Clock;
}  // namespace kestrune
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::services::events {

inline constexpr std::chrono::seconds kAuthorizationTimeout{5};
inline constexpr std::chrono::seconds kReconnectDelay{1};
// How long the closing handshake may take when the listener stops.
inline constexpr std::chrono::seconds kCloseTimeout{2};
inline constexpr std::string_view kAuthorizationId = "kestrune-events-auth";
// Frames larger than this end the connection (a task record is far smaller).
inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;

// The authorisation request: aria2.getVersion with "token:{secret}" (no
// parameter at all when the secret is empty).
[[nodiscard]] std::string authorization_request(std::string_view secret);

// Judges the one reply frame of the authorisation; errors are Aria2 values.
[[nodiscard]] Result<void> judge_authorization_reply(std::string_view frame, bool is_text);

// True when the service must stop, false when it may reconnect (after 1 s).
[[nodiscard]] awaitable<bool> wait_reconnect_delay(Clock& clock, StopReceiver& stop);

// Records every stopped task with no history row (announce off). The count of
// tasks handled; logs its own lines. With a stop signal, no task is begun once
// its value is true.
[[nodiscard]] awaitable<Result<std::size_t>> reconcile_lifecycle_records(
    App& app, tasks::TaskServiceState& tasks, const StopReceiver* stop = nullptr);

// Spawns the listener; the handle's `finished` closes when its task has ended.
[[nodiscard]] EventListenerHandle spawn_aria2_event_listener(
    App& app, std::shared_ptr<tasks::TaskServiceState> tasks);
awaitable<void> aria2_event_listener(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                                     StopReceiver stop);

}  // namespace kestrune::services::events
