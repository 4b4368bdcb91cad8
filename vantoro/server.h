#pragma once
// The engine's public endpoint: JSON-RPC over HTTP POST and WebSocket on
// /jsonrpc, the way aria2 serves it.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantoro {

class Dispatcher;

class PublicServer {
 public:
  struct Options {
    bool allow_origin_all = false;
    std::uint64_t max_request_size = 2 * 1024 * 1024;
  };

  PublicServer(boost::asio::any_io_executor executor, Options options, Dispatcher& dispatcher);
  ~PublicServer();
  PublicServer(const PublicServer&) = delete;
  PublicServer& operator=(const PublicServer&) = delete;

  struct BindResult {
    bool ipv4 = false;  // the program's client speaks IPv4
    bool ipv6 = false;
    std::vector<std::string> failures;  // aria2's wording: "IPv4 RPC: failed to bind TCP port N"
  };
  // Loopback only unless `listen_all`; IPv4 and IPv6 each where available.
  // Only IPv4 is required: the program reaches the engine at 127.0.0.1.
  BindResult bind(std::uint16_t port, bool listen_all);
  void start();
  // Sends a notification to every WebSocket client.
  void broadcast(std::string message);
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantoro
