/*
 * Rewrites path text and quotes text for display by looking at characters alone, so paths need not
 * exist and links are not resolved.
 */
#include "app/path_text.h"

#include <fmt/format.h>

#include <vector>

#include "app/log.h"

namespace kestrune {

std::string normalize_path(std::string_view raw) {
  const bool rooted = raw.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  bool first = true;
  // The <= admits one more pass after a trailing '/', whose empty part is dropped: "a//b/" gives
  // "a/b", and an empty input gives an empty result.
  while (pos <= raw.size()) {
    const auto next = raw.find('/', pos);
    const auto part =
        raw.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!part.empty()) {
      // "." survives only as the first component of a relative path.
      if (part != "." || (first && !rooted)) parts.push_back(part);
      first = false;
    }
    if (next == std::string_view::npos) break;
    if (next == 0) first = false;
    pos = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  log::debug("kestrune_lib::commands::fs",
             fmt::format("normalize_path: raw={} normalized={}", raw, out));
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrune
