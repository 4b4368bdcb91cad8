#pragma once
// A call from the page: the command's name, its arguments and the one reply it
// gets. The window shell builds them; the command dispatcher answers them.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune {

// A command's answer: a JSON value, or JSON text the command wrote itself
// (compact, valid UTF-8), for replies too large to build as a tree first. The
// page receives the same JSON either way. Most commands answer with a tree, and
// read as one; a text reply is an empty tree that carries its text.
class ReplyValue : public nlohmann::json {
 public:
  ReplyValue() = default;           // null
  ReplyValue(nlohmann::json value)  // NOLINT(google-explicit-constructor)
      : nlohmann::json(std::move(value)) {}
  [[nodiscard]] static ReplyValue from_text(std::string text);

  [[nodiscard]] bool is_text() const { return text_.has_value(); }
  // The tree of a reply that is not text.
  [[nodiscard]] const nlohmann::json& tree() const { return *this; }
  // The JSON text of a text reply.
  [[nodiscard]] const std::string& text() const { return *text_; }

  // The value as a tree: a text reply parsed.
  [[nodiscard]] nlohmann::json to_json() const;
  // The value as compact JSON text: a tree written with invalid UTF-8 replaced
  // by U+FFFD, as the window bridge writes it; a text reply as it stands.
  // (It hides the tree's own dump, so no caller writes a text reply as null.)
  [[nodiscard]] std::string dump() const;

  // Equal as JSON values, whichever form either side has.
  friend bool operator==(const ReplyValue& a, const ReplyValue& b);
  // Exactly a tree (no conversions: `reply == nullptr` stays the tree's own).
  template <class Json>
  requires std::same_as<Json, nlohmann::json>
  friend bool operator==(const ReplyValue& a, const Json& b) {
    return a.text_ ? a.to_json() == b : a.tree() == b;
  }

 private:
  std::optional<std::string> text_;
};

// A reply as a script expression: a tree as ASCII-only JSON (valid JavaScript);
// text a command wrote as it stands but for U+2028 and U+2029, which JSON
// strings may hold raw but scripts before ES2019 may not.
[[nodiscard]] std::string reply_script(const ReplyValue& reply);

// Resolves the front end's call (value) or rejects it (error value).
using Reply = std::expected<ReplyValue, nlohmann::json>;
using ReplyFn = std::function<void(Reply)>;

struct Invoke {
  std::string command;
  // A JSON argument object, or a raw byte payload.
  std::variant<nlohmann::json, std::vector<std::uint8_t>> payload = nlohmann::json::object();
  ReplyFn reply;
};

// What the window shell answers for a name no handler knows.
[[nodiscard]] inline std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Arguments nested deeper than json::kMaxDepth are refused before any command
// runs: copying and dumping a tree recurse once per level. This is the
// dispatcher's argument error for the member that holds the refused value
// ("args" when `key` is empty); callers that parse a call from text bound the
// nesting while parsing (json/bounded.h) and answer with it.
[[nodiscard]] inline std::string args_too_deep_text(std::string_view command,
                                                    std::string_view key) {
  return "invalid args `" + std::string(key.empty() ? std::string_view("args") : key) +
         "` for command `" + std::string(command) + "`: recursion limit exceeded";
}

}  // namespace kestrune
