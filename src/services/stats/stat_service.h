#pragma once
// The statistics service: polls the engine's global statistics (every 500 ms
// while something downloads, 100 ms slower per idle or failed poll up to 6 s),
// sends `stat:update`, keeps the keep-awake inhibition and the tray's speed
// title in line, and asks for the unhealthy-RPC recovery after the fifth
// failed poll in a row.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "services/slots.h"

namespace kestrune {
class App;
}

namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::services::stats {

inline constexpr std::string_view kStatLogTarget = "kestrune_lib::services::stat";
inline constexpr std::chrono::milliseconds kInitialPollPeriod{500};
inline constexpr std::chrono::milliseconds kPollPeriodStep{100};
inline constexpr std::chrono::milliseconds kMaxPollPeriod{6000};
inline constexpr std::uint32_t kFailuresBeforeRecovery = 5;
inline constexpr std::chrono::seconds kKeepAwakeRetryDelay{30};

// How the statistics service reaches the engine supervisor's recovery (the
// supervisor registers it; services sit below the engine).
struct UnhealthyRpcRecovery {
  std::function<void(std::string detail)> request;
};

// Where the tray's speed title goes (the tray sits above the services, so
// start-up registers this; without it no title is set).
struct TrayTitleSink {
  std::function<void(std::string title)> set;
};

// An optional "+" and decimal digits without overflow; anything else is 0.
[[nodiscard]] std::uint64_t parse_stat_number(std::string_view text);
// 1023B, 2K, 1.5M, 1.0G (powers of 1024; ties to even).
[[nodiscard]] std::string format_speed_short(std::uint64_t bytes_per_second);
// "" when off or both 0; "↓{}" with the download speed, else "↑{}" with the upload speed.
[[nodiscard]] std::string tray_speed_title(bool speedometer, std::uint64_t download_speed,
                                           std::uint64_t upload_speed);
// The next poll period after a poll (active resets to 500 ms, else +100 ms up to 6 s).
[[nodiscard]] std::chrono::milliseconds next_poll_period(std::chrono::milliseconds period,
                                                         bool good_and_active);

[[nodiscard]] StatServiceHandle spawn_stat_service(App& app,
                                                   std::shared_ptr<tasks::TaskServiceState> tasks);
awaitable<void> stat_service(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                             StopReceiver stop, StopSender finished);

}  // namespace kestrune::services::stats
