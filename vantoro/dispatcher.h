#pragma once
// The public JSON-RPC endpoint's logic: checks the caller's token the way aria2
// does, answers the methods the adapter implements itself, forwards the rest
// to aria2c with the internal token, and shapes the replies that need it.
// Transport-free: HTTP and WebSocket both hand it a body and send back the reply.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "retry.h"

namespace vantoro {

class BtMethods;
class LogFile;
class SelectionMemory;
namespace media {
class MediaTasks;
}

// The result or the error object of one call.
struct RpcOutcome {
  bool ok = false;
  nlohmann::json value;
  bool unreachable = false;  // aria2c could not be asked at all
};

// A back end beside aria2c (ED2K, media) with tasks of its own in the one gid
// space: it answers calls about its own tasks and adds them to aria2c's
// answers of the calls that list or count every task.
class TaskBackend {
 public:
  virtual ~TaskBackend() = default;
  // The outcome when the call is this back end's; nothing sends it on to aria2c.
  virtual std::optional<RpcOutcome> answer(const std::string& method,
                                           const nlohmann::json& params) = 0;
  // After aria2c answered a call about every task (lists, statistics, pause
  // all, purge, save): the back end's part added to, or done beside, it.
  virtual void merge(const std::string& method, const nlohmann::json& params,
                     RpcOutcome& outcome) = 0;
};

struct RawReply {
  unsigned status = 200;  // HTTP status, as aria2 sets it
  std::string body;
};

// aria2c's RPC endpoint. Parameters already carry the internal token where it belongs.
class UpstreamRpc {
 public:
  virtual ~UpstreamRpc() = default;
  virtual boost::asio::awaitable<RpcOutcome> call(std::string method, nlohmann::json params) = 0;
  // A whole request body; nothing when aria2c could not be reached.
  virtual boost::asio::awaitable<std::optional<RawReply>> post(std::string body) = 0;
};

inline constexpr std::string_view kProduct = "Vantoro";
inline constexpr std::string_view kRpcVersion = "1.1.0";
// aria2 delays its answer to a wrong token; so does the adapter, against guessing.
inline constexpr std::chrono::milliseconds kUnauthorizedDelay{1000};
inline constexpr std::size_t kMaxJsonDepth = 128;

class Dispatcher {
 public:
  struct Options {
    std::string public_secret;    // rpc-secret of the configuration; empty: no token needed
    std::string internal_secret;  // aria2c's
    std::chrono::milliseconds unauthorized_delay = kUnauthorizedDelay;
  };

  Dispatcher(Options options, UpstreamRpc& upstream, SelectionMemory& selections, LogFile* log,
             std::function<void()> on_shutdown);

  // Downloads paused at start for lack of their password: the first
  // aria2.changeOption that sets one unpauses the download again.
  void hold_for_password(std::set<std::string> gids) { held_for_password_ = std::move(gids); }

  // Saves aria2c's session and writes the session file; an add answers only
  // once the download is in the file, and aria2.saveSession answers with it.
  using SessionKeeper = std::function<boost::asio::awaitable<RpcOutcome>()>;
  void keep_session_with(SessionKeeper keeper) { keep_session_ = std::move(keeper); }

  // The downloads the adapter retries itself; calls about them are answered
  // as for the waiting downloads they are to the program.
  Retries& retries() { return retries_; }

  // Back ends asked before aria2c, in the order added; the dispatcher does not own them.
  void add_backend(TaskBackend* backend) { backends_.push_back(backend); }

  // The BitTorrent extension methods answered on top of aria2c.
  void use_bt_methods(BtMethods* bt) { bt_ = bt; }

  // The media downloads, which answer their own calls and join aria2c's lists.
  void set_media(media::MediaTasks* media) { media_ = media; }

  // A back end beside aria2c that keeps tasks of its own (media, ED2K) in
  // the one gid space. A gid given to an add is refused when one of them
  // holds it, and a media add's also when aria2c does.
  using GidHolder = std::function<bool(const std::string& gid)>;
  void add_gid_holder(GidHolder holder) { gid_holders_.push_back(std::move(holder)); }

  // One HTTP body or WebSocket message: a request or a batch of them.
  boost::asio::awaitable<RawReply> handle(std::string_view body);

 private:
  struct Prepared;

  boost::asio::awaitable<RawReply> handle_request(nlohmann::json request, bool& unauthorized);
  boost::asio::awaitable<RawReply> multicall(const nlohmann::json& id, nlohmann::json& params,
                                             bool& unauthorized);
  boost::asio::awaitable<Prepared> prepare(const std::string& method, nlohmann::json params);
  boost::asio::awaitable<Prepared> prepare_aria2c(const std::string& method, nlohmann::json params);
  boost::asio::awaitable<void> prepare_change_option(Prepared& p);
  boost::asio::awaitable<void> release_held_download(Prepared& p);
  // aria2c refuses a second download of a registered info hash only once it
  // starts, and then keeps the refused task in its session (force-save), where
  // after a restart it may start first and take the original's place. Such an
  // add is refused before it reaches aria2c.
  boost::asio::awaitable<void> refuse_registered_info_hash(Prepared& p, std::string info_hash);
  // aria2c keeps an uploaded torrent or metalink as a file in the task's
  // directory, and saves the task in its session only when that file could be
  // written; it does not create the directory for it.
  boost::asio::awaitable<void> prepare_upload_dir(Prepared& p, std::size_t options_at);
  // Calls about held downloads wait (briefly) until each is paused in aria2c.
  boost::asio::awaitable<void> wait_for_rest(const std::string* gid);
  boost::asio::awaitable<void> wait_for_put_back();
  boost::asio::awaitable<bool> prepare_held(Prepared& p);
  void take_max_tries(Prepared& p, std::size_t options_at);
  boost::asio::awaitable<void> unpause_all_but_held(Prepared& p);

  [[nodiscard]] bool authorize(const std::string& method, nlohmann::json& params) const;
  [[nodiscard]] nlohmann::json with_internal_token(const std::string& method,
                                                   nlohmann::json params) const;
  void annotate_tasks(nlohmann::json& value, const std::vector<std::string>& added_keys) const;
  void join_media(Prepared& p, const std::string& method);
  boost::asio::awaitable<std::optional<RpcOutcome>> refuse_taken_gid(const std::string& method,
                                                                     const nlohmann::json& params);

  Options options_;
  UpstreamRpc& upstream_;
  std::set<std::string> held_for_password_;
  Retries retries_;
  SelectionMemory& selections_;
  BtMethods* bt_ = nullptr;
  LogFile* log_;
  std::function<void()> on_shutdown_;
  std::vector<TaskBackend*> backends_;

  SessionKeeper keep_session_;
  media::MediaTasks* media_ = nullptr;
  std::vector<GidHolder> gid_holders_;
};

// True when the JSON text nests arrays and objects deeper than `limit`
// (checked before parsing: deep nesting would exhaust the stack when written back).
[[nodiscard]] bool json_nesting_exceeds(std::string_view text, std::size_t limit);

// aria2c's reply objects with the fields every extension method adds.
[[nodiscard]] nlohmann::json bt_trackers_from_status(const nlohmann::json& status);

}  // namespace vantoro
