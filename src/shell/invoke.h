#pragma once
// A call from the page: the command's name, its arguments and the one reply it
// gets. The window shell builds them; the command dispatcher answers them.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune {

// Resolves the front end's call (value) or rejects it (error value).
using Reply = std::expected<nlohmann::json, nlohmann::json>;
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
