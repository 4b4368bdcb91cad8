#pragma once
// Arguments nested deeper than json::kMaxDepth are refused before any body
// runs: copying and dumping a tree recurse once per level. The dispatcher
// checks the argument tree it is given; callers that parse a call from text
// bound the nesting while parsing (json/bounded.h) and answer with this text
// when their parser refused a value.

#include <string>
#include <string_view>

namespace kestrune::commands {

// The dispatcher's argument error for the member that holds the refused value
// ("args" when `key` is empty): "invalid args `{key}` for command `{cmd}`:
// recursion limit exceeded".
[[nodiscard]] std::string args_too_deep_text(std::string_view command, std::string_view key);

}  // namespace kestrune::commands
