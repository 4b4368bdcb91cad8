/*
 * Starts a dbus-daemon child with a configuration written into a temporary directory and learns
 * its address from the first line of its standard output. The constructor blocks until that line
 * is complete, so a constructed object has an address to hand to clients. The directory holds both
 * the configuration and the socket; declared before the process handle, it is destroyed after it.
 */
#include "support/private_bus.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {

namespace {

// The program's path in PATH (the spawner does not search it).
std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With "/a:/b" the passes start at 0 and 3, and the next start, 6, lies past the size of 5 and
  // ends the loop.
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;
}

}  // namespace

PrivateBus::PrivateBus() {
  const auto config = dir_.path() / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
                 dir_.path().string() +
                 "</listen>\n  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                 "  </policy>\n</busconfig>\n");
  daemon_ = std::make_unique<SpawnedProcess>(
      find_in_path("dbus-daemon"), std::vector<std::string>{"--config-file=" + config.string(),
                                                            "--nofork", "--print-address=1"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string out;
  while (std::chrono::steady_clock::now() < deadline) {
    out = daemon_->stdout_text();
    // Output can arrive in pieces, so the newline is what shows that the address is whole.
    if (const auto nl = out.find('\n'); nl != std::string::npos) {
      address_ = out.substr(0, nl);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("dbus-daemon printed no address: " + daemon_->stderr_text());
}

PrivateBus::~PrivateBus() {
  if (daemon_) {
    daemon_->signal(15);
    (void)daemon_->wait(std::chrono::seconds(5));
  }
}

}  // namespace kestrune::testing
