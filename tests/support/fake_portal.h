#pragma once
// A private session bus (our own dbus-daemon, stopped by pid) with a small
// stand-in for the desktop portal's Inhibit interface on it, served by a GDBus
// thread of its own. It records the Inhibit and Close calls it gets and answers
// as the test tells it: grant, refuse, or never answer.
//
//   testing::FakePortal portal;                      // bus + portal up
//   KeepAwakePortal client(portal.bus_address(), 200ms);
//   portal.set_mode(testing::FakePortal::Mode::Silent);

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/private_bus.h"

namespace kestrune::testing {

class FakePortal {
 public:
  enum class Mode { Grant, Refuse, Silent };

  struct InhibitCall {
    std::string window;
    std::uint32_t flags = 0;
    std::string reason;
    std::string request_path;
  };

  // Starts a private bus and serves the portal on it (unless `serve` is false:
  // then the bus has no portal at all).
  explicit FakePortal(bool serve = true);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  [[nodiscard]] const std::string& bus_address() const;
  void set_mode(Mode mode);
  [[nodiscard]] std::vector<InhibitCall> inhibit_calls() const;
  // Request paths closed, in order.
  [[nodiscard]] std::vector<std::string> closed() const;
  // Request paths granted and not closed yet.
  [[nodiscard]] std::size_t held() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::testing
