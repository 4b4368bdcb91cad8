// Who owns the engine's RPC port, checked against real listening sockets.

#include "engine/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/free_port.h"

namespace kestrune::engine {
namespace {

// A listening socket of this process on `address` (v4 or v6 text).
class Listener {
 public:
  Listener(const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc = -1;
    if (v6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ok_ = rc == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

const auto kSelf = static_cast<std::uint32_t>(::getpid());
const auto kOther = static_cast<std::uint32_t>(::getppid());

TEST(EngineListenerOwner, OnlyAListenerOfTheChildItselfCounts) {
  struct Case {
    const char* address;
    std::uint32_t pid;
    ListenerOwner expected;
  };
  const Case cases[] = {
      {"127.0.0.1", kSelf, ListenerOwner::Ours},
      {"127.0.0.1", kOther, ListenerOwner::Foreign},
      {"127.0.0.1", 999'999'999u, ListenerOwner::Foreign},  // no such process
      {"0.0.0.0", kSelf, ListenerOwner::Ours},
      {"0.0.0.0", kOther, ListenerOwner::Foreign},
      // A dual-stack wildcard takes connections to 127.0.0.1 too.
      {"::", kOther, ListenerOwner::Foreign},
  };
  for (const auto& [address, pid, expected] : cases) {
    SCOPED_TRACE(address);
    const std::uint16_t port = testing::free_tcp_port();
    Listener listener(address, port);
    if (!listener.ok()) GTEST_SKIP() << "cannot listen on " << address;
    EXPECT_EQ(engine_listener_owner(port, pid), expected);
  }
}

TEST(EngineListenerOwner, NoListenerIsNone) {
  const std::uint16_t port = testing::free_tcp_port();
  EXPECT_EQ(engine_listener_owner(port, kSelf), ListenerOwner::None);
  // A listener on another port, or one that cannot take loopback connections, does not count.
  Listener elsewhere("127.0.0.2", port);
  EXPECT_EQ(engine_listener_owner(port, kSelf), ListenerOwner::None);
}

}  // namespace
}  // namespace kestrune::engine
