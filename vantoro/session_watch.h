#pragma once
// Tells the adapter when aria2c has saved its session file, so the passwords
// aria2c writes into it are stripped at once, and an idle adapter never wakes
// for it. aria2c writes a temporary file and renames it over the session (a
// direct write ends with a close); inotify on the file's directory reports
// both. Where the directory cannot be watched, the file's modification time is
// looked at every `fallback_interval` instead.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vantoro {

inline constexpr std::chrono::milliseconds kSessionFallbackCheck{1000};

class SessionFileWatch {
 public:
  SessionFileWatch(boost::asio::any_io_executor executor, std::filesystem::path file,
                   std::function<void()> on_saved,
                   std::function<void(const std::string&)> on_fallback = {},
                   std::chrono::milliseconds fallback_interval = kSessionFallbackCheck);
  // Stops watching.
  ~SessionFileWatch();
  SessionFileWatch(const SessionFileWatch&) = delete;
  SessionFileWatch& operator=(const SessionFileWatch&) = delete;

  // Starts watching. `on_saved` runs on the executor once per batch of saves
  // noticed together; `on_fallback` gets the reason when saves are looked for
  // by time from then on.
  void start();
  void stop();

  // Why saves are looked for by time rather than by event; empty while the
  // directory is watched.
  [[nodiscard]] const std::string& fallback_reason() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantoro
