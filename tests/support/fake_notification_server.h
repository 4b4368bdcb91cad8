#pragma once
// A small org.freedesktop.Notifications service on a test bus: it records
// every Notify call, answers increasing ids, reports the capabilities it was
// given, and can emit ActionInvoked and NotificationClosed like a desktop's
// notification server does when the user clicks or dismisses a notification.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::testing {

struct RecordedNotification {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // each value in GVariant text form
  std::int32_t expire_timeout = 0;
  std::uint32_t id = 0;  // what the server answered
};

class FakeNotificationServer {
 public:
  FakeNotificationServer(const std::string& bus_address, std::vector<std::string> capabilities = {
                                                             "body", "body-markup", "actions"});
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  [[nodiscard]] std::vector<RecordedNotification> notifications() const;
  void emit_action_invoked(std::uint32_t id, const std::string& action);
  void emit_closed(std::uint32_t id, std::uint32_t reason);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::testing
