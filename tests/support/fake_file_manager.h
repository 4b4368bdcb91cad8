#pragma once
// A stand-in for the desktop's file manager on a private bus: it owns
// org.freedesktop.FileManager1 and records every ShowItems call, answering
// success or, when told to, a D-Bus error. Served by a GDBus thread of its own.
//
//   testing::PrivateBus bus;
//   testing::FakeFileManager manager(bus.address());
//   ... manager.shown() == {{"file:///tmp/x/a.txt"}}

#include <memory>
#include <string>
#include <vector>

namespace kestrune::testing {

class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& bus_address);
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  // The URIs of each ShowItems call, in order.
  [[nodiscard]] std::vector<std::vector<std::string>> shown() const;
  // Later calls answer org.freedesktop.DBus.Error.Failed.
  void fail_calls(bool fail);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::testing
