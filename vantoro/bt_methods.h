#pragma once
// The BitTorrent extension methods the adapter answers on top of aria2c, and
// the capability list the program reads once per engine start to know which
// actions this engine can perform.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.h"

namespace vantoro {

class TorrentStore;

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
  // system.multicall, which takes no token of its own: `token` ("token:...")
  // goes into each of its calls, and `multicall` sends them as they are.
  void use_multicall(std::string token, Call multicall) {
    token_ = std::move(token);
    multicall_ = std::move(multicall);
  }

  // Where the torrents of the downloads are kept (a download is put back
  // from its torrent), and how the session is saved once one was.
  void keep_torrents_in(const TorrentStore* store) { store_ = store; }
  using SessionKeeper = std::function<boost::asio::awaitable<RpcOutcome>()>;
  void keep_session_with(SessionKeeper keeper) { keep_session_ = std::move(keeper); }

  [[nodiscard]] bool handles(std::string_view method) const;
  // A download is being taken out and put back right now.
  [[nodiscard]] bool putting_back() const { return !replacing_.empty(); }
  boost::asio::awaitable<RpcOutcome> handle(std::string method, nlohmann::json params);

  // A notification aria2c sends because a download was put back (its removal,
  // the check that finds it complete again): the program is not told, since
  // for it the download simply goes on. Each expected one is swallowed once.
  [[nodiscard]] bool swallows(std::string_view method, const std::string& gid);

  // The web seeds the kept torrent of `info_hash` names (aria2c does not report them).
  [[nodiscard]] std::vector<std::string> web_seeds_of(const std::string& info_hash);

 private:
  struct Replacement;
  boost::asio::awaitable<RpcOutcome> session_status();
  boost::asio::awaitable<RpcOutcome> recheck(nlohmann::json params);
  RpcOutcome add_peers(const nlohmann::json& params) const;
  boost::asio::awaitable<RpcOutcome> replace(std::string method, nlohmann::json params);
  boost::asio::awaitable<RpcOutcome> put_back(const std::string& gid, Replacement& r);
  void index_torrents();

  Call call_;
  pid_t pid_ = -1;
  std::uint16_t internal_rpc_port_ = 0;
  std::string token_;
  Call multicall_;
  const TorrentStore* store_ = nullptr;
  SessionKeeper keep_session_;
  std::set<std::string> replacing_;
  // "method gid": notifications still expected, until a time after which
  // they are not coming (a real one later must reach the program).
  struct Expected {
    int count = 0;
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, Expected, std::less<>> swallowed_;
  void expect_notice(std::string_view method, const std::string& gid,
                     std::chrono::steady_clock::duration wait);
  // Web seeds by info hash, read from the store; indexed again when it changed.
  std::map<std::string, std::vector<std::string>, std::less<>> web_seeds_;
  std::filesystem::file_time_type indexed_at_{};
};

}  // namespace vantoro
