#pragma once
// Loopback ports the kernel hands out: free now, though another process may
// take one before the caller binds it (callers that can retry, do).

#include <cstdint>

namespace kestrune::testing {

// A TCP port on 127.0.0.1 that no one listens on. Throws when none is given.
[[nodiscard]] std::uint16_t free_tcp_port();

// A loopback TCP port held bound but not listening: connections to it are
// refused, and no other process can take it, until `release()` (or the end of
// this object) frees it for a server the test starts there.
class RefusingPort {
 public:
  RefusingPort();  // throws when no port can be bound
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  void release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port free for TCP and UDP alike (the BitTorrent port needs both); 0 when
// fifty tries found none.
[[nodiscard]] std::uint16_t free_tcp_udp_port();

}  // namespace kestrune::testing
