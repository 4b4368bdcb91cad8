#include "engine/port_hooks.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/log.h"

namespace kestrune::engine {
namespace {

bool bind_free(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // A socket that cannot be created counts as a taken port.
  if (fd < 0) return false;
  // Without SO_REUSEADDR, connections left in TIME_WAIT could fail the bind although nobody
  // listens any more; a live listener still fails it.
  if (type == SOCK_STREAM) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<void> reconcile_ports_before_start(App&) {
  log::debug("kestrune_lib::engine::supervisor", "engine_supervisor: port guard not built yet");
  return {};
}

Result<bool> reconcile_port_after_bind_failure(App&, BindFailurePort) {
  log::debug("kestrune_lib::engine::supervisor", "engine_supervisor: port guard not built yet");
  return false;
}

bool engine_tcp_port_free(std::uint16_t port) {
  return bind_free(SOCK_STREAM, port);
}
bool engine_udp_port_free(std::uint16_t port) {
  return bind_free(SOCK_DGRAM, port);
}

}  // namespace kestrune::engine
