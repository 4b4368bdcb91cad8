#pragma once
// A private desktop for the desktop tests: an Xvfb display and a session
// dbus-daemon of our own (no service activation, so nothing else starts on
// it). Started once per test process; both are stopped by pid at exit. The
// process environment then points GTK, GIO and child processes at them, and
// HOME and the XDG directories at a temporary directory.

#include <filesystem>
#include <string>

namespace kestrune::testing {

class DesktopSession {
 public:
  // Starts the session on first use and sets the environment.
  static DesktopSession& ensure();

  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::string& bus_address() const { return bus_address_; }
  [[nodiscard]] const std::filesystem::path& home() const { return home_; }

 private:
  DesktopSession();
  ~DesktopSession();
  std::filesystem::path home_;
  std::string display_;
  std::string bus_address_;
  int xvfb_pid_ = -1;
  int dbus_pid_ = -1;
};

}  // namespace kestrune::testing
