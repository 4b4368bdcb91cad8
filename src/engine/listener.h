#pragma once
// Who listens on the engine's RPC port. The secret goes only to our own
// engine: before the client is pointed at a freshly spawned engine, every
// socket that could take a connection to 127.0.0.1:{port} must belong to the
// engine child itself (found through /proc/net/tcp{,6} and the child's
// /proc/<pid>/fd links).
//
//   switch (engine_listener_owner(port, child->pid())) { ... }

#include <cstdint>

namespace kestrune::engine {

enum class ListenerOwner {
  Ours,     // at least one listener, and every one of them is the child's
  None,     // nothing listens there (yet)
  Foreign,  // some listener belongs to another process
};

[[nodiscard]] ListenerOwner engine_listener_owner(std::uint16_t port, std::uint32_t pid);

}  // namespace kestrune::engine
