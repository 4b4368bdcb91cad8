#pragma once
// The IPC command dispatcher: one name table that every command family
// registers into, argument decoding with the front end's error texts, sync
// bodies run inline, async bodies run on the run time, one reply per call.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/app.h"
#include "app/awaitable.h"
#include "app/error.h"
#include "shell/invoke.h"

namespace kestrune::commands {

using kestrune::Invoke;
using kestrune::Reply;
using kestrune::ReplyFn;
using kestrune::ReplyValue;

// An argument error: the call is rejected with `text` as a JSON string and the body never runs.
struct ArgumentError {
  std::string text;
};

// Decodes one JSON value into T; returns the reader's reason on mismatch.
template <class T, class = void>
struct ArgDecoder;

class Args {
 public:
  Args(std::string command, std::variant<nlohmann::json, std::vector<std::uint8_t>> payload);

  // Throws ArgumentError with "invalid args `{key}` for command `{cmd}`: {reason}".
  template <class T>
  [[nodiscard]] T required(std::string_view key) const {
    const nlohmann::json* v = member(key);
    if (v == nullptr) fail_key(key, missing_reason(key));
    auto decoded = ArgDecoder<T>::decode(*v);
    if (!decoded) fail_key(key, decoded.error());
    return std::move(*decoded);
  }

  // A missing member or null means "not given".
  template <class T>
  [[nodiscard]] std::optional<T> optional(std::string_view key) const {
    const nlohmann::json* v = member(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto decoded = ArgDecoder<T>::decode(*v);
    if (!decoded) fail_key(key, decoded.error());
    return std::move(*decoded);
  }

  [[nodiscard]] const std::string& command() const { return command_; }
  // The whole argument object (null for a byte payload).
  [[nodiscard]] const nlohmann::json& json() const { return json_; }
  [[noreturn]] void fail_key(std::string_view key, const std::string& reason) const;

 private:
  // Null when the key is absent. Throws for a byte payload.
  const nlohmann::json* member(std::string_view key) const;
  std::string missing_reason(std::string_view key) const;

  std::string command_;
  nlohmann::json json_;
  bool bytes_ = false;
};

using SyncBody = std::function<Result<nlohmann::json>(App&, const Args&)>;
using AsyncBody = std::function<awaitable<Result<nlohmann::json>>(App&, Args)>;
// An asynchronous body that may answer with JSON text it wrote itself (large lists).
using AsyncValueBody = std::function<awaitable<Result<ReplyValue>>(App&, Args)>;
// Runs once a sync body's successful reply has been handed over (ending or
// restarting the process, which the page must see its call resolve before).
using AfterReply = std::function<void(App&, const Args&)>;

class CommandTable {
 public:
  void add_sync(std::string name, SyncBody body, AfterReply after_reply = nullptr);
  void add_async(std::string name, AsyncBody body);
  void add_async_value(std::string name, AsyncValueBody body);
  // A synchronous command whose work may block (file-system trees, the trash):
  // its body runs on the blocking pool, never on the caller's (the window's)
  // thread, and the reply follows when it ends.
  void add_blocking(std::string name, SyncBody body);
  [[nodiscard]] bool contains(std::string_view name) const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool is_async(std::string_view name) const;

 private:
  friend bool invoke_dispatcher(App&, const CommandTable&, Invoke);
  struct Entry {
    SyncBody sync;
    AsyncBody async;
    AfterReply after_reply;
    bool blocking = false;
    AsyncValueBody async_value;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// Handles one call: true after replying (sync) or spawning (async); false for an
// unknown name, after releasing the invoke without replying.
bool invoke_dispatcher(App& app, const CommandTable& table, Invoke invoke);

using kestrune::command_not_found_text;

// A managed state a command needs; throws ArgumentError when it was never registered.
template <class T>
T& require_state(App& app, const Args& args, std::string_view state_name) {
  if (T* s = app.state<T>()) return *s;
  throw ArgumentError{"state not managed for field `" + std::string(state_name) + "` on command `" +
                      args.command() + "`"};
}

// Turns a command's result into the reply value.
[[nodiscard]] Reply to_reply(Result<nlohmann::json> result);
[[nodiscard]] Reply to_reply(Result<ReplyValue> result);

// Every command family registers itself here (commands/registry.cpp).
void register_all_commands(CommandTable& table);

// --- decoders ---------------------------------------------------------------

[[nodiscard]] std::string describe_for_args(const nlohmann::json& v, std::string_view expected);

template <>
struct ArgDecoder<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> decode(const nlohmann::json& v) { return v; }
};

template <>
struct ArgDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(describe_for_args(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ArgDecoder<bool> {
  static std::expected<bool, std::string> decode(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(describe_for_args(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct ArgDecoder<double> {
  static std::expected<double, std::string> decode(const nlohmann::json& v) {
    if (!v.is_number()) return std::unexpected(describe_for_args(v, "f64"));
    return v.get<double>();
  }
};

// Integers: the reader's names are i64, u16, u32, u64, ...
[[nodiscard]] std::expected<std::int64_t, std::string> decode_integer(const nlohmann::json& v,
                                                                      std::string_view name,
                                                                      std::int64_t min,
                                                                      std::uint64_t max);
template <class T>
struct ArgDecoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<T, std::string> decode(const nlohmann::json& v) {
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
    auto r = decode_integer(v, name, std::numeric_limits<T>::min(),
                            static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  }
};

template <class T>
struct ArgDecoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(describe_for_args(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto d = ArgDecoder<T>::decode(item);
      if (!d) return std::unexpected(d.error());
      out.push_back(std::move(*d));
    }
    return out;
  }
};

template <class T>
struct ArgDecoder<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, std::string> decode(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(describe_for_args(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [k, item] : v.items()) {
      auto d = ArgDecoder<T>::decode(item);
      if (!d) return std::unexpected(d.error());
      out.emplace(k, std::move(*d));
    }
    return out;
  }
};

}  // namespace kestrune::commands
