#pragma once
// The adapter's side of aria2c's RPC port: JSON-RPC over kept-alive HTTP
// connections, and one WebSocket that receives aria2c's notifications.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatcher.h"

namespace vantoro {

class Aria2cLink final : public UpstreamRpc {
 public:
  Aria2cLink(boost::asio::any_io_executor executor, std::uint16_t port);
  ~Aria2cLink() override;
  Aria2cLink(const Aria2cLink&) = delete;
  Aria2cLink& operator=(const Aria2cLink&) = delete;

  boost::asio::awaitable<RpcOutcome> call(std::string method, nlohmann::json params) override;
  boost::asio::awaitable<std::optional<RawReply>> post(std::string body) override;

  // Points later calls at another port (idle connections are dropped).
  void set_port(std::uint16_t port);

  // Keeps a WebSocket open to aria2c and hands every notification text to
  // `on_message`, reconnecting while `keep_going` says so.
  void start_notifications(std::function<void(std::string)> on_message,
                           std::function<bool()> keep_going);
  // Closes idle connections and the notification socket.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantoro
