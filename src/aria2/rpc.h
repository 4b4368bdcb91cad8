#pragma once
// The engine's JSON-RPC client. Every request the program makes of the running
// engine goes through the one `RpcClient` of the run: aria2 JSON-RPC 2.0 over
// HTTP/1.1 POST to 127.0.0.1:{port}/jsonrpc, the secret sent as the aria2 token
// parameter, one timing record per call on the log target "aria2_rpc".
//
//   aria2::RpcClient client(29100, "");
//   co_await aria2::update_rpc_client(client, port, secret);        // at each engine start
//   Result<std::string> gid = co_await aria2::json_rpc_call<std::string>(client, "addUri", params);
//   Result<nlohmann::json> m = co_await aria2::json_rpc_call_raw<nlohmann::json>(client,
//   "system.listMethods");
//
// The client never retries: a failed call is reported once and the caller decides.
// It goes straight to the loopback address (no proxy of any kind) and reuses
// idle keep-alive connections. Calls must run on the run time whose executor
// they were awaited on, and the client must not outlive that run time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/error.h"
#include "app/runtime.h"

namespace kestrune::aria2 {

inline constexpr std::uint16_t kDefaultRpcPort = 29100;
// One whole exchange, from connecting until the reply body has been read.
inline constexpr std::chrono::milliseconds kRpcTimeout{10'000};
// A successful call at least this long is logged as rpc_slow.
inline constexpr std::chrono::milliseconds kRpcSlowCall{1'000};
// Replies listing 10,000 tasks are far beyond Beast's 8 MB default.
inline constexpr std::uint64_t kRpcBodyLimitBytes = 256ull * 1024 * 1024;
// Idle keep-alive connections are dropped after this long, well before the
// engine's own idle time-out could close them under a new request.
inline constexpr std::chrono::seconds kRpcIdleKeepAlive{15};
inline constexpr std::size_t kRpcMaxIdleConnections = 8;

inline constexpr std::string_view kRpcLogTarget = "aria2_rpc";

struct RpcSettings {
  std::uint16_t port = kDefaultRpcPort;
  std::string secret;  // empty: no token is sent
};

// Production uses the defaults; tests shorten the time-out and the slow threshold.
struct RpcClientOptions {
  std::chrono::milliseconds timeout = kRpcTimeout;
  std::chrono::milliseconds slow_call = kRpcSlowCall;
};

class RpcClient {
 public:
  RpcClient(std::uint16_t port, std::string secret, RpcClientOptions options = {});
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  RpcClient(RpcClient&&) = delete;
  RpcClient& operator=(RpcClient&&) = delete;

  struct Impl;
  [[nodiscard]] Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The client of the run, built once at start-up.
[[nodiscard]] std::unique_ptr<RpcClient> rpc_client_new(std::uint16_t port, std::string secret);

// A copy of the port and secret, taken under the read lock.
[[nodiscard]] awaitable<RpcSettings> current_rpc_client(RpcClient& client);
// Re-points the client (engine start); waits for readers, keeps the request counter.
awaitable<void> update_rpc_client(RpcClient& client, std::uint16_t port, std::string secret);

// Inserts "token:{secret}" into the parameters: first parameter, or, for
// "system.multicall", first parameter of every sub-call that has a `params` array.
void add_rpc_token_param(std::string_view method, nlohmann::json& params, std::string_view secret);

// The routine polling calls: successes are not logged, failures only at debug.
[[nodiscard]] bool is_quiet_rpc_method(std::string_view method);

[[nodiscard]] AppError rpc_missing_result_error();

// The id the next request will carry (for tests and diagnostics).
[[nodiscard]] std::uint64_t peek_next_rpc_id(RpcClient& client);

// ---------------------------------------------------------------------------
// Reading the `result` member into the call's result type.
//
// RpcResultReader<T>::read(value) returns T or the reader's description of the
// mismatch; `value` is never null (null counts as no result). Provided here for
// nlohmann::json, text, booleans, integers, vectors and maps of those; engine
// records plug in the same way.

template <class T, class = void>
struct RpcResultReader;

namespace detail {
[[nodiscard]] std::string describe_mismatch(const nlohmann::json& value, std::string_view expected);
[[nodiscard]] std::expected<std::int64_t, std::string> read_integer(const nlohmann::json& value,
                                                                    std::string_view name,
                                                                    std::int64_t min,
                                                                    std::uint64_t max);
}  // namespace detail

template <>
struct RpcResultReader<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> read(nlohmann::json&& v) {
    return std::move(v);
  }
};

template <>
struct RpcResultReader<std::string> {
  static std::expected<std::string, std::string> read(nlohmann::json&& v) {
    if (!v.is_string()) return std::unexpected(detail::describe_mismatch(v, "a string"));
    return std::move(v.get_ref<std::string&>());
  }
};

template <>
struct RpcResultReader<bool> {
  static std::expected<bool, std::string> read(nlohmann::json&& v) {
    if (!v.is_boolean()) return std::unexpected(detail::describe_mismatch(v, "a boolean"));
    return v.get<bool>();
  }
};

template <class T>
struct RpcResultReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<T, std::string> read(nlohmann::json&& v) {
    constexpr std::string_view name = std::is_signed_v<T> ? (sizeof(T) == 1   ? "i8"
                                                             : sizeof(T) == 2 ? "i16"
                                                             : sizeof(T) == 4 ? "i32"
                                                                              : "i64")
                                                          : (sizeof(T) == 1   ? "u8"
                                                             : sizeof(T) == 2 ? "u16"
                                                             : sizeof(T) == 4 ? "u32"
                                                                              : "u64");
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    }
    auto r = detail::read_integer(v, name, std::numeric_limits<T>::min(),
                                  static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  }
};

template <class T>
struct RpcResultReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(nlohmann::json&& v) {
    if (!v.is_array()) return std::unexpected(detail::describe_mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (auto& item : v) {
      auto r = RpcResultReader<T>::read(std::move(item));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct RpcResultReader<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, std::string> read(nlohmann::json&& v) {
    if (!v.is_object()) return std::unexpected(detail::describe_mismatch(v, "a map"));
    std::map<std::string, T> out;
    for (auto& [key, item] : v.items()) {
      auto r = RpcResultReader<T>::read(std::move(item));
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace(key, std::move(*r));
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// The reply envelope.

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // null counts as absent
};

// A decoded reply: `result` (never null) and `error`, both optional.
struct JsonRpcEnvelope {
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
};

// Which envelope member a key names.
enum class JsonRpcResponseField { Result, Error, Other };
[[nodiscard]] JsonRpcResponseField json_rpc_response_field(std::string_view key);

// Decodes a whole reply body into the envelope: exactly one JSON value, only
// whitespace after it, nested at most 128 levels; an object (duplicate `result`
// or `error` is a fault) or a two-element array [result, error]. The error is the
// decoder's description of the fault.
[[nodiscard]] std::expected<JsonRpcEnvelope, std::string> decode_json_rpc_envelope(
    std::string_view body);

// Reads an `error` member (object, or the array [code, message, data]).
[[nodiscard]] std::expected<JsonRpcError, std::string> json_rpc_error_decode(
    const nlohmann::json& value);

// Maps an engine error object to the AppError it stands for.
[[nodiscard]] AppError json_rpc_error_to_app_error(JsonRpcError error);

namespace detail {

// What one HTTP exchange produced (steps up to reading the body).
struct RpcExchange {
  std::uint64_t id = 0;
  std::string method;
  std::chrono::steady_clock::time_point started;
  unsigned status = 0;
  std::string body;
  std::optional<AppError> transport_error;  // sending or reading failed
  std::optional<AppError> status_error;     // HTTP 400..599
  std::chrono::milliseconds slow_call{0};
};

// Steps 1-8 of a call: settings, token, id, body, POST, status, body.
[[nodiscard]] awaitable<RpcExchange> rpc_exchange(RpcClient& client, std::string method,
                                                  nlohmann::json params);

// "Invalid JSON-RPC response (HTTP {}): {}"
[[nodiscard]] AppError invalid_response_error(unsigned status, std::string_view reason);

// Steps 9-11 for an already decoded envelope.
template <class T>
Result<T> finish_reply(const RpcExchange& exchange,
                       std::expected<JsonRpcEnvelope, std::string> envelope) {
  if (!envelope) return fail(invalid_response_error(exchange.status, envelope.error()));
  std::optional<T> value;
  if (envelope->result) {
    auto read = RpcResultReader<T>::read(std::move(*envelope->result));
    if (!read) return fail(invalid_response_error(exchange.status, read.error()));
    value.emplace(std::move(*read));
  }
  if (envelope->error) return fail(json_rpc_error_to_app_error(std::move(*envelope->error)));
  if (exchange.status_error) return fail(*exchange.status_error);
  if (!value) return fail(rpc_missing_result_error());
  return std::move(*value);
}

// Step 12: one record on "aria2_rpc" (or none, for a quick quiet success).
void log_rpc_call(const RpcExchange& exchange, const AppError* error);

}  // namespace detail

// The call with the method name used unchanged ("system.multicall", "aria2.tellStatus").
template <class T>
[[nodiscard]] awaitable<Result<T>> json_rpc_call_raw(
    RpcClient& client, std::string method, nlohmann::json params = nlohmann::json::array()) {
  detail::RpcExchange exchange =
      co_await detail::rpc_exchange(client, std::move(method), std::move(params));
  Result<T> out = exchange.transport_error
                      ? Result<T>(fail(*exchange.transport_error))
                      : detail::finish_reply<T>(exchange, decode_json_rpc_envelope(exchange.body));
  detail::log_rpc_call(exchange, out ? nullptr : &out.error());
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
