/*
 * Guards against deeply nested JSON, either while text is parsed or on a value already in memory.
 * Both checks count containers the same way, with the outermost object or array as level one, and
 * neither recurses.
 */
#include "json/bounded.h"

#include <utility>
#include <vector>

namespace kestrune::json {

BoundedParse parse_bounded(std::string_view text, std::size_t max_depth) {
  BoundedParse out;
  using Event = nlohmann::json::parse_event_t;
  // The callback parser keeps its own stacks (no recursion per level); a
  // container refused here is dropped with everything inside it.
  auto callback = [&out, max_depth](int depth, Event event, nlohmann::json& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    if (event == Event::key) {
      // Key names freeze at the first refusal, so they tell where it happened. With max_depth 2,
      // {"a":{"b":[1]}} refuses the array and leaves outer_key "a" and inner_key "b". Without a
      // refusal they merely hold the last names seen.
      if (!out.too_deep && level == 1) {
        out.outer_key = parsed.get<std::string>();
        out.inner_key.clear();
      } else if (!out.too_deep && level == 2) {
        out.inner_key = parsed.get<std::string>();
      }
      return true;
    }
    if (event == Event::object_start || event == Event::array_start) {
      // `depth` counts the containers around this one.
      if (level + 1 > max_depth) {
        if (!out.too_deep) {
          out.too_deep = true;
          if (level < 2) out.inner_key.clear();
          if (level < 1) out.outer_key.clear();
        }
        return false;
      }
    }
    return true;
  };
  out.value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  // Only a syntax error ends up here: a refused outermost container comes back as null and keeps
  // too_deep set.
  if (out.value.is_discarded()) {
    out.too_deep = false;
    out.outer_key.clear();
    out.inner_key.clear();
  }
  return out;
}

bool nested_deeper_than(const nlohmann::json& value, std::size_t max_depth) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // Scalars add no level. With max_depth 1, [[1]] fails at the inner array, where depth is 1 and
    // 1 + 1 exceeds 1.
    if (depth + 1 > max_depth) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace kestrune::json
