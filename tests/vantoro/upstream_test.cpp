// The adapter's link to aria2c's RPC port against a local server that, like
// aria2c after a quiet spell, closes kept-alive connections: calls made at
// once after that must all be answered, none reported unreachable.
#include "../../vantoro/upstream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vantoro {
namespace {

namespace asio = boost::asio;

// Answers one JSON-RPC request per connection, announcing keep-alive, then
// closes the connection: every connection the client keeps idle is dead.
class ClosingRpcServer {
 public:
  ClosingRpcServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 128), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingRpcServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  ClosingRpcServer(const ClosingRpcServer&) = delete;
  ClosingRpcServer& operator=(const ClosingRpcServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      answer_once(connection);
      ::close(connection);
    }
  }

  static void answer_once(int connection) {
    std::string request;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request.size() < wanted) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      const auto head_end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        std::size_t body = 0;
        if (const auto at = request.find("Content-Length: "); at != std::string::npos) {
          body = std::stoul(request.substr(at + 16));
        }
        wanted = head_end + 4 + body;
      }
    }
    const std::string reply = R"({"id":"1","jsonrpc":"2.0","result":"ok"})";
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Connection: keep-alive\r\nContent-Length: " +
        std::to_string(reply.size()) + "\r\n\r\n" + reply;
    (void)::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// `count` calls at once; how many were answered.
int calls_at_once(asio::io_context& io, Aria2cLink& link, int count) {
  int answered = 0;
  int finished = 0;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto outcome = co_await link.call("aria2.addUri", nlohmann::json::array());
          if (outcome.ok && outcome.value == "ok") ++answered;
          ++finished;
        },
        asio::detached);
  }
  io.restart();
  io.run();
  EXPECT_EQ(finished, count);
  return answered;
}

TEST(Aria2cLinkTest, CallsAtOnceAfterTheEngineClosedIdleConnectionsAreAllAnswered) {
  ClosingRpcServer server;
  asio::io_context io;
  Aria2cLink link(io.get_executor(), server.port());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A burst leaves the most idle connections the link keeps, all of them
    // closed by the server; a smaller burst then draws on them.
    EXPECT_EQ(calls_at_once(io, link, 20), 20);
    EXPECT_EQ(calls_at_once(io, link, 5), 5);
    EXPECT_EQ(calls_at_once(io, link, 1), 1);
  }
  link.close();
}

}  // namespace
}  // namespace vantoro
