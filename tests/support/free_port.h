#pragma once
// Loopback ports the kernel hands out: free now, though another process may
// take one before the caller binds it (callers that can retry, do).

#include <cstdint>

namespace kestrune::testing {

// A TCP port on 127.0.0.1 that no one listens on. Throws when none is given.
[[nodiscard]] std::uint16_t free_tcp_port();

// A port free for TCP and UDP alike (the BitTorrent port needs both); 0 when
// fifty tries found none.
[[nodiscard]] std::uint16_t free_tcp_udp_port();

}  // namespace kestrune::testing
