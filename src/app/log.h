#pragma once
// The logging facade every module uses: a record has a level, a target (an
// area such as "lifecycle" or a module path such as
// "kestrune_lib::services::deep_link"), a one-line message and key-value fields.
//
//   log::info("lifecycle", "engine_state_changed", {{"phase", "running"}});
//   log::warn("kestrune_lib::services::deep_link", fmt::format("deep_link:emit-failed source={}",
//   s));

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// True when a record of this level and target would be written (cheap; use it
// before building expensive messages).
[[nodiscard]] bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Debug, target, message, std::move(fields));
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Trace, target, message, std::move(fields));
}

// The function that receives every record; installed by the logging set-up.
// Without one, records go to standard error in a plain form.
using Sink = void (*)(Level, std::string_view target, std::string_view message, Fields&& fields);
using EnabledFn = bool (*)(Level, std::string_view target);
using FlushFn = void (*)();
void install_sink(Sink sink, EnabledFn enabled, FlushFn flush = nullptr);

// Returns once every record accepted so far has reached its destination.
void flush();

}  // namespace kestrune::log
