#pragma once
// Threads carry the name of their role, so `top -H`, a debugger and
// /proc/<pid>/task/*/comm tell the run time's workers, the blocking pool and
// the D-Bus loops apart instead of showing the program's name for all.

#include <string>
#include <string_view>

namespace kestrune {

// The kernel keeps 15 bytes of a thread name; longer names are cut there.
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread. A failure (no such facility) is ignored: names
// are a convenience for people looking at the process, nothing depends on them.
void name_current_thread(std::string_view name);

// The calling thread's name, empty when it cannot be read.
[[nodiscard]] std::string current_thread_name();

}  // namespace kestrune
