#pragma once
// The BitTorrent extension methods the adapter answers on top of aria2c, and
// the capability list the program reads once per engine start to know which
// actions this engine can perform.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.h"

namespace vantoro {

// The words for the peer block list: aria2c has no peer filter.
inline constexpr std::string_view kNoPeerFilter =
    "This engine cannot block BitTorrent peers: its BitTorrent back end has no peer filter, so "
    "the block list is not applied";
inline constexpr std::string_view kNoPeerAdding =
    "This engine cannot connect to peers given by address: its BitTorrent back end takes peers "
    "only from trackers, DHT, peer exchange and local discovery";

// A changeGlobalOption (or changeOption) that asks for something this engine
// cannot do: the words to refuse it with. Only an empty bt-peer-blocklist
// (no list) is taken, since nothing is then left undone.
[[nodiscard]] std::optional<std::string_view> refused_engine_option(const nlohmann::json& options);

// The capability list. `supported` tells whether an extension method does
// its work in this build (the ones that only refuse answer false), so a
// method that gains an implementation switches its actions on by itself.
[[nodiscard]] nlohmann::json engine_capabilities(
    const std::function<bool(std::string_view method)>& supported);

// Sockets aria2c listens on, read from /proc: "tcp 0.0.0.0:6881", "udp [::]:6881".
struct BoundSocket {
  bool tcp = true;
  std::string address;  // dotted or bracketed IPv6
  std::uint16_t port = 0;
};
[[nodiscard]] std::vector<BoundSocket> listening_sockets_of(pid_t pid);

class BtMethods {
 public:
  // aria2c's RPC; the parameters already carry the internal token.
  using Call =
      std::function<boost::asio::awaitable<RpcOutcome>(std::string method, nlohmann::json params)>;
  explicit BtMethods(Call call) : call_(std::move(call)) {}

  // The running aria2c, for the sockets it bound (its internal RPC port is not BitTorrent's).
  void set_engine(pid_t pid, std::uint16_t internal_rpc_port) {
    pid_ = pid;
    internal_rpc_port_ = internal_rpc_port;
  }

  [[nodiscard]] bool handles(std::string_view method) const;
  boost::asio::awaitable<RpcOutcome> handle(std::string method, nlohmann::json params);

 private:
  boost::asio::awaitable<RpcOutcome> session_status();
  boost::asio::awaitable<RpcOutcome> recheck(nlohmann::json params);
  RpcOutcome add_peers(const nlohmann::json& params) const;

  Call call_;
  pid_t pid_ = -1;
  std::uint16_t internal_rpc_port_ = 0;
};

}  // namespace vantoro
