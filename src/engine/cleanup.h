#pragma once
// Removal of the engine's resumable state.

#include <expected>
#include <string>

namespace kestrune {
class Shell;
}

namespace kestrune::engine {

// Deletes download.session (with the engine's copies beside it: ".previous"
// and ".aria2c") and the directory engine/state (with everything in it) from
// the application data directory, each only when present. An engine that runs
// meanwhile does not write the downloads of the removed session again. A symbolic
// link at either place is removed as a link. Error: "Failed to get app data
// directory: {}" or "Failed to remove {}: {}".
[[nodiscard]] std::expected<void, std::string> clear_engine_session(Shell& shell);

}  // namespace kestrune::engine
