/*
 * Finds loopback ports by binding a socket to port 0 and reading back the kernel's choice. The
 * free functions close that socket before they return a number, while RefusingPort keeps its
 * socket bound until release.
 */
#include "support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "services/port_guard/port_guard.h"

namespace kestrune::testing {

namespace {

// Binds `fd` to 127.0.0.1:0 and gives the port the kernel picked; 0 on failure.
std::uint16_t bind_kernel_picked_port(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  // getsockname overwrites addr with the bound address, the source of the port. If either call
  // fails, port stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return port;
}

std::uint16_t kernel_picked_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const std::uint16_t port = bind_kernel_picked_port(fd);
  ::close(fd);
  return port;
}

}  // namespace

std::uint16_t free_tcp_port() {
  const std::uint16_t port = kernel_picked_tcp_port();
  if (port == 0) throw std::runtime_error("no free TCP port");
  return port;
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ >= 0) port_ = bind_kernel_picked_port(fd_);
  if (port_ == 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    release();
    throw std::runtime_error("no free TCP port");
  }
}

RefusingPort::~RefusingPort() {
  release();
}

void RefusingPort::release() {
  if (fd_ >= 0) ::close(fd_);
  // Clearing fd_ lets the destructor follow an explicit release without closing twice.
  fd_ = -1;
}

std::uint16_t free_tcp_udp_port() {
  for (int i = 0; i < 50; ++i) {
    const std::uint16_t port = kernel_picked_tcp_port();
    if (port != 0 && port_guard::udp_port_free(port)) return port;
  }
  return 0;
}

}  // namespace kestrune::testing
