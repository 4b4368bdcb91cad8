#pragma once
// A call from the page: the command's name, its arguments and the one reply it
// gets. The window shell builds them; the command dispatcher answers them.

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune {

// A command's answer: a JSON tree, or JSON text the command wrote itself
// (compact, valid UTF-8), for replies too large to build as a tree first. The
// page receives the same JSON either way. The two forms are kept apart: a
// reader asks which one it holds (`is_text`) or takes the value as a tree
// (`to_json`) or as text (`dump`), never a text reply mistaken for an empty tree.
class ReplyValue {
 public:
  ReplyValue() = default;  // the null tree
  // Commands that answer with a tree return it as it is.
  ReplyValue(nlohmann::json value)  // NOLINT(google-explicit-constructor)
      : value_(std::move(value)) {}
  [[nodiscard]] static ReplyValue from_text(std::string text);

  [[nodiscard]] bool is_text() const { return std::holds_alternative<std::string>(value_); }
  // The tree of a reply that is not text (std::bad_variant_access for text).
  [[nodiscard]] const nlohmann::json& tree() const { return std::get<nlohmann::json>(value_); }
  // The JSON text of a text reply (std::bad_variant_access for a tree).
  [[nodiscard]] const std::string& text() const { return std::get<std::string>(value_); }

  // The value as a tree: a text reply parsed.
  [[nodiscard]] nlohmann::json to_json() const&;
  [[nodiscard]] nlohmann::json to_json() &&;
  // The value as compact JSON text: a tree written with invalid UTF-8 replaced
  // by U+FFFD, as the window bridge writes it; a text reply as it stands.
  [[nodiscard]] std::string dump() const;

  // Equal as JSON values, whichever form either side has.
  friend bool operator==(const ReplyValue& a, const ReplyValue& b);
  friend std::ostream& operator<<(std::ostream& out, const ReplyValue& value);

 private:
  std::variant<nlohmann::json, std::string> value_;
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

// Arguments nested deeper than record_io::kMaxDepth are refused before any command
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
