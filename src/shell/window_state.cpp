/*
 * Converts between the map of window geometries and a JSON object keyed by window label. Reading
 * is strict about the document as a whole but lenient about its entries: one without a usable size
 * is left out and the others still load. Writing replaces the whole file, so a caller that wants
 * to keep the entries of other windows must pass them in `states` too.
 */
#include "shell/window_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/atomic_file.h"
#include "record_io/bounded.h"

namespace kestrune {

namespace {

using nlohmann::json;

bool read_int(const json& o, const char* key, int& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  out = it->get<int>();
  return true;
}

}  // namespace

Result<WindowStates> read_window_states(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return WindowStates{};
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return fail(AppError::io("Failed to read " + file.string()));
  const auto parsed = kestrune::record_io::parse_bounded(text.str());
  const auto& doc = parsed.value;
  if (doc.is_discarded() || parsed.too_deep || !doc.is_object()) {
    return fail(AppError::io("Invalid window state in " + file.string()));
  }
  WindowStates out;
  for (const auto& [label, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    WindowGeometry g;
    // Size is required, position is not: `{"width":800,"height":600}` loads at 0, 0 with both
    // flags false, while a width of 800.5 is not an integer and drops the entry.
    if (!read_int(entry, "width", g.width) || !read_int(entry, "height", g.height)) continue;
    read_int(entry, "x", g.x);
    read_int(entry, "y", g.y);
    g.maximized = entry.value("maximized", false);
    g.fullscreen = entry.value("fullscreen", false);
    out.emplace(label, g);
  }
  return out;
}

Result<void> write_window_states(const fs::path& file, const WindowStates& states) {
  // Started as an object so that an empty map is written as `{}`; a null document would be refused
  // by read_window_states.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [label, g] : states) {
    doc[label] = {{"x", g.x},
                  {"y", g.y},
                  {"width", g.width},
                  {"height", g.height},
                  {"maximized", g.maximized},
                  {"fullscreen", g.fullscreen}};
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return fail(
        AppError::io("Failed to create " + file.parent_path().string() + ": " + ec.message()));
  auto written = replace_file_atomically(file, doc.dump(2), 0644);
  if (!written) {
    return fail(AppError::io("Failed to write " + file.string() + ": " + written.error().message));
  }
  return {};
}

}  // namespace kestrune
