/*
 * Keeps the gids whose file choice has been made, mirrored in a small JSON file, and derives from
 * them whether a task still waits for that choice. load adds what the file holds, remember appends
 * and rewrites the file when something new came in, and state_of only reads.
 */
#include "selection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vantoro {

SelectionMemory::SelectionMemory(std::filesystem::path file) : file_(std::move(file)) {}

void SelectionMemory::load() {
  if (file_.empty()) return;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  const auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!doc.is_object()) return;
  const auto it = doc.find("selected");
  if (it == doc.end() || !it->is_array()) return;
  for (const auto& gid : *it) {
    // Entries that are not strings and repeated gids are skipped, so the list holds each gid once.
    if (gid.is_string() && !contains(gid.get<std::string>()))
      gids_.push_back(gid.get<std::string>());
  }
}

bool SelectionMemory::contains(std::string_view gid) const {
  return std::find(gids_.begin(), gids_.end(), gid) != gids_.end();
}

void SelectionMemory::remember(const std::vector<std::string>& gids) {
  bool changed = false;
  for (const auto& gid : gids) {
    if (gid.empty() || contains(gid)) continue;
    gids_.push_back(gid);
    changed = true;
  }
  // Drops from the front, where the oldest are: with 4097 entries the first one goes.
  if (gids_.size() > kMaxEntries) {
    gids_.erase(gids_.begin(),
                gids_.begin() + static_cast<std::ptrdiff_t>(gids_.size() - kMaxEntries));
  }
  if (changed) save();
}

void SelectionMemory::save() const {
  if (file_.empty()) return;
  const std::string text = nlohmann::json{{"selected", gids_}}.dump() + "\n";
  // Written beside the old file and renamed over it, so a crash leaves one or the other.
  auto tmp = file_;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // fsync stands first so that it runs even after a failed write; either failure keeps the old
  // file and removes the temporary one.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  std::error_code ec;
  if (ok) {
    std::filesystem::rename(tmp, file_, ec);
  } else {
    std::filesystem::remove(tmp, ec);
  }
}

std::string SelectionMemory::state_of(const nlohmann::json& task) const {
  const auto text = [&](const char* key) -> std::string {
    const auto it = task.find(key);
    return it != task.end() && it->is_string() ? it->get<std::string>() : std::string{};
  };
  const std::string following = text("following");
  if (text("status") != "paused" || following.empty()) return "none";
  // Either gid settles it. A follower created anew after a restart has a new gid, but still names
  // the remembered metadata task in following.
  if (contains(following) || contains(text("gid"))) return "none";
  return "awaiting";
}

}  // namespace vantoro
