#pragma once
// The engine's JSON-RPC client. Every request the program makes of the running
// engine goes through the one `RpcClient` of the run: aria2 JSON-RPC 2.0 over
// HTTP/1.1 POST to 127.0.0.1:{port}/jsonrpc, the secret sent as the aria2 token
// parameter, one timing record per call on the log target "aria2_rpc".
//
//   aria2::RpcClient client(29100, "");
//   co_await aria2::update_rpc_client(client, port, secret);  // at each engine start
//   auto gid = co_await aria2::json_rpc_call<std::string>(client, "addUri", params);
//   auto tasks = co_await aria2::json_rpc_call<std::vector<Aria2Task>>(client, "tellActive");
//   auto names = co_await aria2::json_rpc_call_raw<std::vector<std::string>>(
//       client, "system.listMethods");
//
// The client never retries: a failed call is reported once and the caller decides.
// It goes straight to the loopback address (no proxy of any kind) and reuses
// idle keep-alive connections. Calls must run on the run time whose executor
// they were awaited on, and the client must not outlive that run time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"
#include "record_io/reader.h"

namespace kestrune::aria2 {

inline constexpr std::uint16_t kDefaultRpcPort = 29100;
// One whole exchange, from connecting until the reply body has been read.
inline constexpr std::chrono::milliseconds kRpcTimeout{10'000};
// A successful call at least this long is logged as rpc_slow.
inline constexpr std::chrono::milliseconds kRpcSlowCall{1'000};
// Replies listing 10,000 tasks are far beyond Beast's 8 MB default.
inline constexpr std::uint64_t kRpcBodyLimitBytes = 256ull * 1024 * 1024;
// Idle keep-alive connections are dropped after this long, so a request rarely
// meets a connection the engine is just closing for being idle.
inline constexpr std::chrono::seconds kRpcIdleKeepAlive{15};
inline constexpr std::size_t kRpcMaxIdleConnections = 8;
// A kept connection idle at least this long is checked for a close by the
// engine before it carries a request.
inline constexpr std::chrono::milliseconds kRpcIdleCheckAfter{1'000};

inline constexpr std::string_view kRpcLogTarget = "aria2_rpc";

struct RpcSettings {
  std::uint16_t port = kDefaultRpcPort;
  std::string secret;  // empty: no token is sent
};

// Production uses the defaults; tests shorten the time-out and the slow threshold.
struct RpcClientOptions {
  std::chrono::milliseconds timeout = kRpcTimeout;
  std::chrono::milliseconds slow_call = kRpcSlowCall;
  // The client of the run starts detached: until the first engine start points
  // it at our engine, calls fail at once instead of reaching whatever listens
  // on the default port.
  bool start_detached = false;
};

// The error of every call made before the client was pointed at an engine.
inline constexpr std::string_view kEngineNotRunning = "Engine is not running";

// What one HTTP exchange with the engine produced, before the reply is
// decoded: for callers that read a reply their own way (a snapshot of
// thousands of tasks read straight into records).
struct RpcExchange {
  std::uint64_t id = 0;
  std::string method;
  std::chrono::steady_clock::time_point started;
  unsigned status = 0;
  std::string body;
  std::optional<AppError> transport_error;  // sending or reading failed
  std::optional<AppError> status_error;     // HTTP 400..599
  std::chrono::milliseconds slow_call{0};

  // The reply read as the result of a call whose result type is T (see below).
  template <class T>
  [[nodiscard]] Result<T> decode() const;
};

class RpcClient {
 public:
  RpcClient(std::uint16_t port, std::string secret, RpcClientOptions options = {});
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  RpcClient(RpcClient&&) = delete;
  RpcClient& operator=(RpcClient&&) = delete;

  // Steps 1-8 of a call (settings, token, id, body, POST, status, body) with
  // the method name unchanged. Nothing is decoded or logged: the caller
  // decodes the exchange (`RpcExchange::decode`, unless it has a transport
  // error) and logs it once (`log_rpc_exchange`).
  [[nodiscard]] awaitable<RpcExchange> exchange(std::string method, nlohmann::json params);

  // Hands a decoded reply's body back: the room of a large one is reused for
  // the next large reply instead of being freed and made afresh.
  void recycle_body(std::string&& body);

 private:
  struct Impl;
  friend awaitable<RpcSettings> current_rpc_client(RpcClient& client);
  friend awaitable<void> update_rpc_client(RpcClient& client, std::uint16_t port,
                                           std::string secret);
  friend std::uint64_t peek_next_rpc_id(RpcClient& client);
  friend void detach_rpc_client(RpcClient& client);

  std::unique_ptr<Impl> impl_;
};

// The client of the run, built once at start-up: detached until the first
// update_rpc_client (engine start).
[[nodiscard]] std::unique_ptr<RpcClient> rpc_client_new(std::uint16_t port, std::string secret);

// A copy of the port and secret, taken under the read lock.
[[nodiscard]] awaitable<RpcSettings> current_rpc_client(RpcClient& client);
// Re-points the client (engine start) and attaches a detached one; waits for
// readers, keeps the request counter.
awaitable<void> update_rpc_client(RpcClient& client, std::uint16_t port, std::string secret);
// Detaches the client (the engine stopped or ended): from now on calls fail at
// once with kEngineNotRunning, so nothing, the secret least of all, goes to
// whatever takes the port next. The next update_rpc_client attaches it again.
void detach_rpc_client(RpcClient& client);

// Inserts "token:{secret}" into the parameters: first parameter, or, for
// "system.multicall", first parameter of every sub-call that has a `params` array.
void add_rpc_token_param(std::string_view method, nlohmann::json& params, std::string_view secret);

// The routine polling calls: successes are not logged, failures only at debug.
[[nodiscard]] bool is_quiet_rpc_method(std::string_view method);

[[nodiscard]] AppError rpc_missing_result_error();

// The id the next request will carry (for tests and diagnostics).
[[nodiscard]] std::uint64_t peek_next_rpc_id(RpcClient& client);

// ---------------------------------------------------------------------------
// The reply envelope, read by the strict record reader (json/reader.h): the
// body must be exactly one JSON value with only whitespace after it, nested at
// most 128 levels; an object (a repeated `result` or `error` is a fault; other
// members are ignored, `id` included) or the array [result, error]. The call's
// result type T is anything the reader describes: nlohmann::json, std::string,
// bool, std::int64_t, std::uint64_t, double, std::vector, text maps and the
// engine records of aria2/model.

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // null counts as absent
};

// The reader of JsonRpcError ("struct JsonRpcError with 3 elements" in array form).
const record_io::RecordDesc& json_record(const JsonRpcError*);

template <class T>
struct JsonRpcResponse {
  std::optional<T> result;  // absent or null: no result
  std::optional<JsonRpcError> error;
};

template <class T>
const record_io::RecordDesc& json_record(const JsonRpcResponse<T>*) {
  using R = JsonRpcResponse<T>;
  // Either may be missing from the object form; the array form holds both.
  static const record_io::RecordDesc desc{
      "JsonRpcResponse",
      {record_io::field<&R::result>("result", {.presence = record_io::Presence::ObjectOptional}),
       record_io::field<&R::error>("error", {.presence = record_io::Presence::ObjectOptional})}};
  return desc;
}

// Reads an engine error object, e.g. a failed sub-call of system.multicall.
[[nodiscard]] record_io::ReadResult<JsonRpcError> json_rpc_error_decode(nlohmann::json&& value);

// Maps an engine error object to the AppError it stands for: TorrentInspection
// when data.kind names a torrent inspection fault, Rpc otherwise.
[[nodiscard]] AppError json_rpc_error_to_app_error(JsonRpcError error);

namespace detail {

// "Invalid JSON-RPC response (HTTP {}): {}"
[[nodiscard]] AppError invalid_response_error(unsigned status, const record_io::ReadError& fault);

}  // namespace detail

// Steps 9-11: decode, then the error, the HTTP status, the result, in that order.
template <class T>
Result<T> RpcExchange::decode() const {
  auto reply = record_io::read_text<JsonRpcResponse<T>>(body);
  if (!reply) return fail(detail::invalid_response_error(status, reply.error()));
  if (reply->error) return fail(json_rpc_error_to_app_error(std::move(*reply->error)));
  if (status_error) return fail(*status_error);
  if (!reply->result) return fail(rpc_missing_result_error());
  return std::move(*reply->result);
}

// Step 12: one record on "aria2_rpc" (or none, for a quick quiet success).
void log_rpc_exchange(const RpcExchange& exchange, const AppError* error);

// The call with the method name used unchanged ("system.multicall", "aria2.tellStatus").
template <class T>
[[nodiscard]] awaitable<Result<T>> json_rpc_call_raw(
    RpcClient& client, std::string method, nlohmann::json params = nlohmann::json::array()) {
  RpcExchange exchange = co_await client.exchange(std::move(method), std::move(params));
  Result<T> out =
      exchange.transport_error ? Result<T>(fail(*exchange.transport_error)) : exchange.decode<T>();
  log_rpc_exchange(exchange, out ? nullptr : &out.error());
  client.recycle_body(std::move(exchange.body));
  co_return out;
}

// The aria2 call: "tellStatus" goes out as "aria2.tellStatus".
template <class T>
[[nodiscard]] awaitable<Result<T>> json_rpc_call(RpcClient& client, std::string_view method,
                                                 nlohmann::json params = nlohmann::json::array()) {
  co_return co_await json_rpc_call_raw<T>(client, "aria2." + std::string(method),
                                          std::move(params));
}

}  // namespace kestrune::aria2
