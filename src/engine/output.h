#pragma once
// The engine output reader: one task per engine process that logs its
// standard-error lines (and keeps the last 24 as the stderr tail), scans its
// standard output for port bind failures, and tells an expected end from a
// crash when the process terminates. It restarts nothing itself: bind failures
// and crashes are handed to the recovery tasks as tasks of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "services/port_guard/port_guard.h"

namespace kestrune {
class App;
}

namespace kestrune::engine {

class ProcessEventStream;

inline constexpr std::string_view kLifecycleLogTarget = "kestrune_lib::engine::lifecycle";
inline constexpr std::string_view kEngineLogTarget = "engine";

// Removes (from valid UTF-8 text) ECMA-48 control functions (ESC and CSI sequences, OSC, DCS, SOS,
// PM and APC strings, in their 7-bit and 8-bit forms, as a VT500-series parser recognises them) and
// every other control character except line feed.
[[nodiscard]] std::string strip_terminal_controls(std::string_view text);

// A decoded, stripped standard-output line: is it a bind failure, and of which
// port (bt, ed2k or ed2kUdp; never rpc or extensionApi)? Nothing for any other
// line and for a bind failure that names no port.
[[nodiscard]] std::optional<port_guard::PortKind> classify_engine_stdout_line(
    std::string_view line);

// A standard-error line as it may be logged and kept: the user information
// ("user:password@") and the query of every URL in it replaced by "***".
[[nodiscard]] std::string redact_engine_output_line(std::string_view line);

// The reader of one engine process. Ends after the termination event or when
// the stream closes.
awaitable<void> engine_output_watcher(App& app, std::unique_ptr<ProcessEventStream> events,
                                      std::uint32_t pid, std::uint32_t generation);

// Starts the reader as an independent task on the run time.
void spawn_engine_output_reader(App& app, std::unique_ptr<ProcessEventStream> events,
                                std::uint32_t pid, std::uint32_t generation);

}  // namespace kestrune::engine
