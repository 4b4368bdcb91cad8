#pragma once
// A scripted stand-in for the engine's JSON-RPC endpoint, for what the real
// aria2c cannot be made to do on demand: time-outs, malformed or cut-off
// replies, HTTP error statuses, extension methods, media and ED2K states, and
// notifications pushed at a chosen moment.
//
// It listens on 127.0.0.1 with a port the kernel picks and serves JSON-RPC 2.0
// on /jsonrpc, both as HTTP/1.1 POST (keep-alive) and over a WebSocket upgrade
// of the same path, like aria2's RPC server. It runs on a thread of its own, so
// a test that blocks its own run time never stalls the engine.
//
//   testing::ScriptedEngine engine;
//   engine.on("aria2.getVersion", ScriptedReply::result({{"version", "1.36.0"}}));
//   engine.on("aria2.tellStatus", ScriptedReply::error(1, "GID 2089b05ecca3d829 is not found"));
//   engine.on_next("aria2.getGlobalStat", ScriptedReply::result(stat).after(1500ms));
//   engine.on("aria2.addUri", [](const ScriptedRequest& r) { return
//   ScriptedReply::result("2089b05ecca3d829"); }); engine.notify("aria2.onDownloadComplete",
//   {{{"gid", "2089b05ecca3d829"}}}); auto seen = engine.requests();   // every request, in arrival
//   order
//
// Answering rules:
// - A queued `on_next` reply is used first (once), then the standing `on` script.
//   A queued reply made `.over(transport)` answers only a call over that
//   transport (HTTP POST or WebSocket); calls over the other pass it by, so a
//   test can script the HTTP calls of a client apart from those of a listener
//   that uses the same method over the WebSocket. (A standing handler can look
//   at `ScriptedRequest::transport` itself.)
// - A method without a script gets the JSON-RPC error 1 "No such method: {name}"
//   (aria2 answers unknown methods with code 1 too).
// - "system.multicall" without a script of its own runs each sub-call through
//   the scripts and answers [[result], {code, message}, ...] as aria2 does.
// - With `require_secret(s)`, a call whose first parameter is not "token:" + s
//   gets error 1 "Unauthorized" (checked per sub-call for system.multicall).
// - Error replies are sent with HTTP 500 and "Connection: close", as aria2 does;
//   results with 200 and keep-alive. `with_status` overrides the status.
// - A JSON array body is a batch: each element is answered, the replies form an
//   array (delays and statuses of the elements are ignored there).
// - Over the WebSocket, replies go back as text frames (statuses are ignored,
//   delays are honoured, `drop` closes the socket).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::testing {

// One request as it reached the engine.
struct ScriptedRequest {
  enum class Transport { Http, WebSocket };
  Transport transport = Transport::Http;
  std::string http_method;                                   // "POST" (empty for WebSocket frames)
  std::string target;                                        // "/jsonrpc"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                          // the raw body or frame text
  nlohmann::json id;      // null when absent or when the body is not JSON
  std::string method;     // empty when absent
  nlohmann::json params;  // null when absent; as sent, token included

  // The value of a header (case-insensitive name), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// What the engine does with one call.
class ScriptedReply {
 public:
  enum class Kind {
    Result,     // {"id":..,"jsonrpc":"2.0","result":value}
    Error,      // {"id":..,"jsonrpc":"2.0","error":{"code":..,"message":..[,"data":..]}}
    Envelope,   // this JSON value, sent as the whole body
    Raw,        // these bytes, sent as the whole body
    Drop,       // close the connection without any reply
    Truncated,  // announce the full Content-Length, send half the body, close
    Overlong,   // announce the body's Content-Length, send more after it, keep the connection
  };

  static ScriptedReply result(nlohmann::json value);
  static ScriptedReply error(std::int64_t code, std::string message,
                             std::optional<nlohmann::json> data = std::nullopt);
  static ScriptedReply envelope(nlohmann::json whole);
  static ScriptedReply raw(std::string body, std::string content_type = "application/json");
  static ScriptedReply drop();
  static ScriptedReply truncated(std::string body);
  static ScriptedReply overlong(std::string body, std::string after_body);

  // Copies with one thing changed, for chaining.
  [[nodiscard]] ScriptedReply with_status(int status) const;
  [[nodiscard]] ScriptedReply after(std::chrono::milliseconds delay) const;
  // Only for calls over this transport (queued replies; see the answering rules).
  [[nodiscard]] ScriptedReply over(ScriptedRequest::Transport transport) const;

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] int status() const;
  [[nodiscard]] std::chrono::milliseconds delay() const { return delay_; }
  [[nodiscard]] bool answers(ScriptedRequest::Transport transport) const {
    return !transport_ || *transport_ == transport;
  }
  [[nodiscard]] const nlohmann::json& value() const { return value_; }
  [[nodiscard]] const std::string& body() const { return body_; }
  [[nodiscard]] const std::string& content_type() const { return content_type_; }
  // Overlong: what is sent past the announced body.
  [[nodiscard]] const std::string& after_body() const { return after_body_; }
  // The body for a request with this id (Result, Error, Envelope, Raw, Truncated, Overlong).
  [[nodiscard]] std::string render(const nlohmann::json& id) const;
  // The reply's JSON value inside a batch or a multicall (Result and Error only).
  [[nodiscard]] nlohmann::json render_value(const nlohmann::json& id) const;

 private:
  explicit ScriptedReply(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<int> status_;
  std::optional<ScriptedRequest::Transport> transport_;
  std::chrono::milliseconds delay_{0};
  nlohmann::json value_;
  std::string body_;
  std::string after_body_;
  std::string content_type_ = "application/json";
};

using ScriptedHandler = std::function<ScriptedReply(const ScriptedRequest&)>;

class ScriptedEngine {
 public:
  ScriptedEngine();
  ~ScriptedEngine();
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:{port}/jsonrpc"
  [[nodiscard]] std::string url() const;

  // --- scripts (callable from any thread, also while requests are served) ---
  // Every later call of `method` gets this reply (replacing an earlier script).
  void on(std::string method, ScriptedReply reply);
  void on(std::string method, ScriptedHandler handler);
  // The next call of `method` gets this reply; queued replies are used in order
  // before the standing script.
  void on_next(std::string method, ScriptedReply reply);
  // Answer every method without a script of its own (instead of "No such method").
  void on_any(ScriptedHandler handler);
  // Forget every script (the record of requests stays).
  void clear_scripts();
  // Calls must carry "token:" + secret as their first parameter; empty turns the check off.
  void require_secret(std::string secret);

  // --- what arrived ---
  [[nodiscard]] std::vector<ScriptedRequest> requests() const;
  [[nodiscard]] std::vector<ScriptedRequest> requests_for(std::string_view method) const;
  [[nodiscard]] std::size_t request_count() const;
  // Waits (bounded) until at least `n` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();
  // TCP connections accepted so far (shows keep-alive reuse).
  [[nodiscard]] std::size_t connections_accepted() const;

  // --- WebSocket notifications ---
  // Sends {"jsonrpc":"2.0","method":method,"params":params} to every open WebSocket.
  void notify(std::string_view method, nlohmann::json params);
  // Sends this text frame as it is to every open WebSocket.
  void push_raw(std::string text);
  [[nodiscard]] std::size_t websocket_count() const;
  bool wait_for_websockets(std::size_t n, std::chrono::milliseconds timeout) const;
  // Closes every open WebSocket with a normal close frame.
  void close_websockets();

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace kestrune::testing
