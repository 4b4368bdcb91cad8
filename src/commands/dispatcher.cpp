/*
 * Looks up a command by name, checks its arguments and runs its body in one of three ways:
 * directly on the calling thread, on the blocking pool, or as a spawned coroutine. JSON payloads
 * are first checked for depth and NUL bytes; bytes payloads skip both checks. Results and
 * exceptions alike end up as a Reply handed to invoke.reply, so bodies report through return
 * values or ArgumentError and do not reply themselves.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "app/log.h"
#include "app/runtime.h"
#include "record_io/bounded.h"
#include "record_io/describe.h"

namespace kestrune::commands {

Args::Args(std::string command, std::variant<nlohmann::json, std::vector<std::uint8_t>> payload)
    : command_(std::move(command)) {
  if (auto* j = std::get_if<nlohmann::json>(&payload)) {
    json_ = std::move(*j);
  } else {
    // Only the kind of payload is recorded, which lets member refuse keyed access to it.
    bytes_ = true;
  }
}

const nlohmann::json* Args::member(std::string_view key) const {
  if (bytes_) {
    throw ArgumentError{
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key)};
  }
  // A payload that is not an object counts as having no members. A member that is present but null
  // still yields a pointer, so callers can tell null from missing. The pointer refers into json_
  // and is valid only while this Args lives.
  if (!json_.is_object()) return nullptr;
  auto it = json_.find(key);
  if (it == json_.end()) return nullptr;
  return &*it;
}

std::string Args::missing_reason(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

namespace {

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace

void Args::fail_key(std::string_view key, const std::string& reason) const {
  throw ArgumentError{invalid_args_text(command_, key, reason)};
}

std::string describe_for_args(const nlohmann::json& v, std::string_view expected) {
  return kestrune::record_io::invalid_type(v, expected);
}

std::expected<std::int64_t, std::string> decode_integer(const nlohmann::json& v,
                                                        std::string_view name, std::int64_t min,
                                                        std::uint64_t max) {
  // Must come first, since is_number_integer is also true for unsigned values. With max 127, a
  // parsed 200 fails here, while -129 with min -128 reaches the signed branch. Under a max above
  // the signed range, large values keep their bits: 18446744073709551615 returns as -1, and the
  // caller must cast it back.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The i >= 0 test guards the cast: without it, -1 would turn into a huge unsigned number and
    // be refused even when min allows it.
    if (i < min || (i >= 0 && static_cast<std::uint64_t>(i) > max)) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    }
    return i;
  }
  return std::unexpected(kestrune::record_io::invalid_type(v, name));
}

void CommandTable::add_sync(std::string name, SyncBody body, AfterReply after_reply) {
  // Assigning by name means a later registration under the same name replaces the earlier one,
  // whichever add function is used.
  entries_[std::move(name)] = Entry{std::move(body), nullptr, std::move(after_reply)};
}

void CommandTable::add_async(std::string name, AsyncBody body) {
  entries_[std::move(name)] = Entry{nullptr, std::move(body), nullptr};
}

void CommandTable::add_async_value(std::string name, AsyncValueBody body) {
  entries_[std::move(name)] = Entry{nullptr, nullptr, nullptr, false, std::move(body)};
}

void CommandTable::add_blocking(std::string name, SyncBody body) {
  entries_[std::move(name)] = Entry{std::move(body), nullptr, nullptr, true};
}

bool CommandTable::contains(std::string_view name) const {
  return entries_.contains(name);
}

bool CommandTable::is_async(std::string_view name) const {
  auto it = entries_.find(name);
  // Blocking commands count as not async here, although they too may reply after the dispatcher
  // has returned.
  return it != entries_.end() && (it->second.async != nullptr || it->second.async_value != nullptr);
}

Reply to_reply(Result<nlohmann::json> result) {
  if (result) return std::move(*result);
  return std::unexpected(serialize_app_error(std::move(result.error())));
}

Reply to_reply(Result<ReplyValue> result) {
  if (result) return std::move(*result);
  return std::unexpected(serialize_app_error(std::move(result.error())));
}

namespace {

// The member of the argument object that nests too deep, "args" for the whole
// value, or nothing.
std::optional<std::string> too_deep_member(const nlohmann::json& args) {
  if (!kestrune::record_io::nested_deeper_than(args, kestrune::record_io::kMaxDepth))
    return std::nullopt;
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) {
      // A member sits one level below the whole value, so its own limit is one less. With a limit
      // of 3, an object is too deep when a member nests deeper than 2.
      if (kestrune::record_io::nested_deeper_than(value, kestrune::record_io::kMaxDepth - 1))
        return key;
    }
  }
  return std::string("args");
}

// The first text in the arguments (a member name or a string value, at any
// depth) that holds a NUL byte, as a dotted member path. Paths, file names and
// engine options all travel as such texts, and a system call or the engine
// would read one only up to that byte and act on another file.
std::optional<std::string> nul_member(const nlohmann::json& value, const std::string& at) {
  constexpr char kNul = '\0';
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().find(kNul) != std::string::npos) return at;
    return std::nullopt;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // Builds paths such as "options.dir", or "uris[1]" for array elements. At the top level
      // there is no prefix, so the key stands alone.
      const std::string here = at.empty() ? key : at + "." + key;
      if (key.find(kNul) != std::string::npos) return here;
      if (auto found = nul_member(member, here)) return found;
    }
  } else if (value.is_array()) {
    std::size_t index = 0;
    for (const auto& element : value) {
      if (auto found = nul_member(element, fmt::format("{}[{}]", at, index++))) return found;
    }
  }
  return std::nullopt;
}

Reply run_sync(App& app, const SyncBody& body, Args& args) {
  try {
    return to_reply(body(app, args));
  } catch (const ArgumentError& e) {
    return std::unexpected(nlohmann::json(e.text));
  }
}

// A body must report failures as AppError; this is the last line of defence.
Reply failed_command(std::string_view command, const std::exception& e) {
  log::error("kestrune_lib::commands",
             fmt::format("ipc:command-failed command={} error={}", command, e.what()));
  return std::unexpected(nlohmann::json(fmt::format("command {} failed: {}", command, e.what())));
}

// Decodes the arguments (kept in `args` for an after-reply action) and runs a
// synchronous body.
Reply run_sync_invoke(App& app, const SyncBody& body, Invoke& invoke, std::optional<Args>& args) {
  try {
    // Filled in the caller's optional, so the arguments outlive the body and can still be handed
    // to after_reply.
    args.emplace(invoke.command, std::move(invoke.payload));
    return run_sync(app, body, *args);
  } catch (const std::exception& e) {
    return failed_command(invoke.command, e);
  }
}

template <class Body>
awaitable<void> run_async(App& app, Body body, Invoke invoke) {
  // Body and invoke are parameters by value because the coroutine runs on after the dispatcher has
  // returned; references to them would dangle.
  Reply reply;
  try {
    Args args(invoke.command, std::move(invoke.payload));
    reply = to_reply(co_await body(app, std::move(args)));
  } catch (const ArgumentError& e) {
    reply = std::unexpected(nlohmann::json(e.text));
  } catch (const std::exception& e) {
    reply = failed_command(invoke.command, e);
  }
  // Sent outside the try block, so an exception from the reply callback is not mistaken for a
  // failed command and answered twice.
  invoke.reply(std::move(reply));
}

}  // namespace

bool invoke_dispatcher(App& app, const CommandTable& table, Invoke invoke) {
  auto it = table.entries_.find(invoke.command);
  // False means the name is unknown and nothing has been replied; the caller still has to answer.
  // After true, the reply has been sent or is left to the scheduled work.
  if (it == table.entries_.end()) return false;
  const auto& entry = it->second;
  // Bodies copy and dump their arguments, which recurses once per level.
  if (const auto* args = std::get_if<nlohmann::json>(&invoke.payload)) {
    // Comes before nul_member, which recurses once per level itself and relies on this bound.
    if (auto key = too_deep_member(*args)) {
      invoke.reply(std::unexpected(nlohmann::json(args_too_deep_text(invoke.command, *key))));
      return true;
    }
    // One check for every command: no text holding a NUL reaches a body.
    if (auto member = nul_member(*args, "")) {
      // A payload that is itself a text has no member path, so an empty path is reported as
      // "args".
      if (member->empty()) *member = "args";
      invoke.reply(to_reply(Result<nlohmann::json>(fail(AppError::invalid_input(
          fmt::format("Argument {} must not contain a NUL byte", *member))))));
      return true;
    }
  }
  // Tested before the plain sync case, because a blocking entry also has a sync body and would
  // otherwise run on the calling thread.
  if (entry.sync && entry.blocking) {
    asio::post(app.runtime().blocking_pool(),
               [&app, body = entry.sync, invoke = std::move(invoke)]() mutable {
                 std::optional<Args> args;
                 Reply reply = run_sync_invoke(app, body, invoke, args);
                 invoke.reply(std::move(reply));
               });
    return true;
  }
  if (entry.sync) {
    std::optional<Args> args;
    Reply reply = run_sync_invoke(app, entry.sync, invoke, args);
    // Read before the reply is moved away. Success also implies that args was filled, which makes
    // the dereference for after_reply valid.
    const bool succeeded = reply.has_value();
    invoke.reply(std::move(reply));
    if (succeeded && entry.after_reply) entry.after_reply(app, *args);
    return true;
  }
  if (entry.async_value) {
    app.runtime().spawn(run_async(app, entry.async_value, std::move(invoke)));
    return true;
  }
  app.runtime().spawn(run_async(app, entry.async, std::move(invoke)));
  return true;
}

}  // namespace kestrune::commands
