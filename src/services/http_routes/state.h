#pragma once
// The managed state of the local HTTP API: the running server, if any, behind
// one asynchronous mutex that every start, restart and the exit step hold
// across their whole work, so two starts never interleave.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/sync.h"
#include "net/http_server.h"
#include "services/http_routes/route.h"

namespace kestrune {
class App;
}

namespace kestrune::http_api {

inline constexpr std::string_view kHttpApiLogTarget = "kestrune_lib::services::http_api";

// Body limits, applied when a handler reads its body.
inline constexpr std::size_t kGeneralBodyLimit = 262'144;  // 256 KiB
inline constexpr std::size_t kMediaBodyLimit = 4'194'304;  // 4 MiB, the media upload chunks

// The running server.
struct HttpApiServerHandle {
  std::shared_ptr<net::HttpServer> server;  // dropping the last reference stops it
  std::uint16_t port = 0;                   // the port actually bound
  bool remote = false;                      // listening on all IPv4 interfaces
};

// The engine's phase code (0 stopped ... 10 failed) as the API reports it. The
// engine supervisor sits above the services, so start-up hands this in.
using EnginePhaseReader = std::function<std::uint8_t(App&)>;

// Authentication failures are logged at most once per interval, with the
// number passed over since the last line, so a local flood cannot fill the log.
class AuthFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AuthFailureLog(Clock::duration interval = std::chrono::seconds(1))
      : interval_(interval) {}
  // Records one failure; returns the number of failures to report now
  // (this one included), or 0 when the line is passed over.
  std::uint64_t record(Clock::time_point now);

 private:
  std::mutex mutex_;
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

struct HttpApiState {
  // `routes` are served beside the API's own (media capture's, handed in by
  // start-up, which knows both).
  explicit HttpApiState(EnginePhaseReader phase = {}, std::vector<Route> routes = {})
      : engine_phase(std::move(phase)), extra_routes(std::move(routes)) {}

  AsyncMutex lock;
  std::optional<HttpApiServerHandle> server;  // guarded by lock
  EnginePhaseReader engine_phase;
  net::HttpServerLimits limits;  // production values; tests shorten the deadlines
  AuthFailureLog auth_failures;
  const std::vector<Route> extra_routes;
};

}  // namespace kestrune::http_api
