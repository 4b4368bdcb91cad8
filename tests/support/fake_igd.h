#pragma once
// A fake Internet Gateway Device on 127.0.0.1 for UPnP tests: the local HTTP
// server answers the root description and the WANIPConnection SOAP actions
// (AddPortMapping, DeletePortMapping, GetExternalIPAddress,
// GetSpecificPortMappingEntry), and records what it was asked. Clients reach
// it through its description URL, so nothing is multicast.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace kestrune::testing {

struct IgdCall {
  std::string action;                       // "AddPortMapping", ...
  std::map<std::string, std::string> args;  // NewExternalPort, NewProtocol, NewLeaseDuration, ...
};

class FakeIgd {
 public:
  FakeIgd();

  [[nodiscard]] std::string description_url() const { return server_.url("/rootDesc.xml"); }

  // Behaviour, changeable at any time.
  void refuse_protocol(std::string protocol, int code = 718);  // AddPortMapping fails with `code`
  void only_permanent_leases(bool on = true);                  // 725 unless NewLeaseDuration is 0
  void set_external_ip(std::optional<std::string> ip);         // none: GetExternalIPAddress fails
  void vanish();                                               // every URL answers 404 from now on

  [[nodiscard]] std::vector<IgdCall> calls() const;
  [[nodiscard]] std::vector<IgdCall> calls(const std::string& action) const;
  // "29140/TCP" -> lease of the mappings present now.
  [[nodiscard]] std::map<std::string, std::string> mappings() const;

 private:
  HttpReply control(const HttpRequestRecord& request);

  HttpServer server_;
  mutable std::mutex mutex_;
  std::vector<IgdCall> calls_;
  std::map<std::string, std::string> mappings_;
  std::map<std::string, int> refused_;
  bool only_permanent_ = false;
  std::optional<std::string> external_ip_ = "203.0.113.7";
};

}  // namespace kestrune::testing
