/*
 * Starts an Xvfb server and a dbus-daemon, learns the address of each through a pipe, and points
 * the environment of this process at them. The constructor makes the temporary directory first,
 * since the bus configuration and socket live there, then starts the two servers, then sets the
 * variables. Code that reads DISPLAY, HOME or the XDG directories once and keeps them must
 * therefore run after ensure(). The destructor stops both servers before it removes the directory.
 */
#include "support/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kestrune::testing {

namespace {

// Starts `argv` with `write_fd` inherited and returns its pid.
int spawn_with_fd(std::vector<std::string> argv, int write_fd) {
  // These pointers refer to the strings in argv, so argv must stay unchanged until the spawn has
  // returned.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keep the children quiet; their diagnostics are of no use to the tests.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  (void)write_fd;
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Reads one line from `fd`, waiting at most `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout, const char* what) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Worked out anew in each round, so bytes that trickle in cannot stretch the total wait past
    // the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(std::string("timed out waiting for ") + what);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    // A read of 0 means that no write end is open any more, so a server that dies before its line
    // is reported at once. This needs the caller to have closed its own write end first.
    if (n <= 0) throw std::runtime_error(std::string(what) + " ended early");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void stop(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 200 rounds of 10 ms give the process about 2 s to end on SIGTERM before SIGKILL follows.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

DesktopSession& DesktopSession::ensure() {
  // A function-local static is built once even when threads race here, and destroyed at normal
  // exit.
  static DesktopSession session;
  return session;
}

DesktopSession::DesktopSession() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestrune-desktop-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;

  // Xvfb picks a free display itself and writes its number to the descriptor.
  int xfd[2];
  // pipe() leaves close-on-exec unset, so the child inherits the write end under the very number
  // passed in its arguments.
  if (::pipe(xfd) != 0) throw std::runtime_error("pipe failed");
  xvfb_pid_ = spawn_with_fd({"Xvfb", "-displayfd", std::to_string(xfd[1]), "-screen", "0",
                             "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                            xfd[1]);
  ::close(xfd[1]);
  // A line reading 99 becomes the display name ":99".
  display_ = ":" + read_line(xfd[0], std::chrono::seconds(20), "Xvfb");
  ::close(xfd[0]);

  const auto config = home_ / "session.conf";
  {
    // The inner block closes the stream, so the whole configuration is on disk before dbus-daemon
    // reads it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
           "  <listen>unix:dir="
        << home_.string()
        << "</listen>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
  }
  int dfd[2];
  if (::pipe(dfd) != 0) throw std::runtime_error("pipe failed");
  dbus_pid_ = spawn_with_fd({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                             "--print-address=" + std::to_string(dfd[1])},
                            dfd[1]);
  ::close(dfd[1]);
  bus_address_ = read_line(dfd[0], std::chrono::seconds(20), "dbus-daemon");
  ::close(dfd[0]);

  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_A11Y", "none", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  ::setenv("HOME", home_.c_str(), 1);
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                          "XDG_RUNTIME_DIR"}) {
    const auto dir = home_ / var;
    std::filesystem::create_directories(dir);
    // The XDG specification demands mode 0700 for the runtime directory; the others get the same.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ::setenv(var, dir.c_str(), 1);
  }
}

DesktopSession::~DesktopSession() {
  stop(dbus_pid_);
  stop(xvfb_pid_);
  // With an error code, a file that cannot be removed does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

}  // namespace kestrune::testing
