#pragma once
// Starting aria2c and holding the engine lock.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vantoro {

// The lock that keeps two engines on one state directory from overlapping. The
// descriptor is handed on to aria2c, so the lock lasts until both the adapter
// and its aria2c are gone.
class StateLock {
 public:
  // Waits at most `wait` for an earlier engine to let go.
  [[nodiscard]] static std::expected<StateLock, std::string> acquire(
      const std::filesystem::path& file, std::chrono::milliseconds wait);
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ChildProcess {
  pid_t pid = -1;
  int stdout_fd = -1;  // read ends, close-on-exec
  int stderr_fd = -1;
};

// Where aria2c finds its configuration: the memory file passed as descriptor 3,
// so the internal secret never touches the disk or the command line.
inline constexpr const char* kAria2cConfPath = "/dev/fd/3";

// Starts `program` (looked up in PATH) with --conf-path=/dev/fd/3 reading
// `conf_text`. The child gets SIGTERM when the adapter dies
// (PR_SET_PDEATHSIG), so aria2c saves its session and never outlives it;
// `inherit_fd` (the lock) stays open in it as descriptor 4. The caller must
// call this from the thread that lives as long as the process. With
// `child_umask` aria2c creates its files under that mask (the user's, so
// downloads are not private to the engine) instead of the adapter's.
[[nodiscard]] std::expected<ChildProcess, std::string> spawn_aria2c(
    const std::string& program, const std::string& conf_text, int inherit_fd,
    std::optional<mode_t> child_umask = std::nullopt);

// A loopback TCP port no one listens on right now, for a child to bind a
// moment later; 0 when none could be had.
[[nodiscard]] std::uint16_t free_loopback_port();

}  // namespace vantoro
