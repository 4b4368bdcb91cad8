#pragma once
// Parsing JSON from outside the program (the page, configuration files, test
// harnesses) with a bound on nesting. Copying, comparing and dumping a tree
// recurse once per level, so a tree nested thousands deep overflows the stack
// long after it was parsed; refusing it while parsing keeps every later use safe.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "record_io/reader.h"

namespace kestrune::record_io {

// The reason given for nesting beyond the bound, as the record reader says it.
inline constexpr std::string_view kTooDeepText = "recursion limit exceeded";

struct BoundedParse {
  // The parsed value; discarded (is_discarded()) when the text is not JSON.
  // When `too_deep`, containers beyond the bound were never built: what lies
  // beside them still reads, but the value is no longer the text's and must
  // only be used to answer the refusal.
  nlohmann::json value;
  bool too_deep = false;
  // The member names of the first two levels on the way to the first container
  // beyond the bound (empty where that level is an array or the root).
  std::string outer_key;
  std::string inner_key;
};

// Parses `text`, keeping no array or object nested deeper than `max_depth`
// (the outermost container is level 1). Never recurses per level, so any text
// is safe to give it.
[[nodiscard]] BoundedParse parse_bounded(std::string_view text, std::size_t max_depth = kMaxDepth);

// True when `value` nests arrays and objects deeper than `max_depth`. Walks
// the tree without recursion.
[[nodiscard]] bool nested_deeper_than(const nlohmann::json& value,
                                      std::size_t max_depth = kMaxDepth);

}  // namespace kestrune::record_io
