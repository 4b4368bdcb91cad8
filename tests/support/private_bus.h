#pragma once
// A private dbus-daemon of the session type for tests that need a bus but no
// display: no service activation, so nothing but the test's own services
// appear on it. Stopped by its pid when the object goes away.

#include <memory>
#include <string>

#include "support/fixtures.h"
#include "support/spawned_process.h"

namespace kestrune::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address clients connect to ("unix:path=...,guid=...").
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<SpawnedProcess> daemon_;
  std::string address_;
};

}  // namespace kestrune::testing
