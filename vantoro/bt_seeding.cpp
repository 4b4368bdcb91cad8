/*
 * Turns a download that is seeding into a session entry and merges such entries into the session
 * file. seeding_entry works from two JSON records, looks up the torrent file through TorrentStore
 * and collects the options as name and value pairs; it writes nothing. add_seeding_entries then
 * reads the session, filters out dropped downloads block by block, appends the new entries and
 * swaps the result in by rename. The two share no state: SeedingEntry values carry what passes
 * between them.
 */
#include "bt_seeding.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>

#include "bt_torrents.h"

namespace vantoro {

using json = nlohmann::json;

namespace {

// The options of a download that decide how it goes on seeding.
constexpr std::array<std::string_view, 10> kSeedingOptions = {
    "dir",
    "select-file",
    "seed-ratio",
    "seed-time",
    "index-out",
    "max-upload-limit",
    "bt-max-peers",
    "bt-tracker",
    "bt-exclude-tracker",
    "max-download-limit",
};

std::string text_of(const json& o, const char* key) {
  // A missing key and a value that is not a string both give an empty text, so callers test for
  // empty alone.
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Values go on one line of the session file; one with a line break is left out.
bool one_line(std::string_view value) {
  return value.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<SeedingEntry> seeding_entry(const json& task, const json& options,
                                          const std::string& known_torrent,
                                          const std::filesystem::path& store_dir) {
  // The flag is compared as text: a JSON boolean true would read as empty here and give no entry.
  if (!task.is_object() || !task.contains("bittorrent") || text_of(task, "seeder") != "true")
    return std::nullopt;
  const std::string gid = text_of(task, "gid");
  const std::string hash = text_of(task, "infoHash");
  const std::string dir = text_of(task, "dir");
  if (gid.empty() || hash.empty() || dir.empty()) return std::nullopt;
  // Where aria2c keeps the torrent of an upload (rpc-save-upload-metadata).
  std::error_code ec;
  std::string torrent = known_torrent;
  // A path found earlier is checked on disk again, since the file may have been moved or deleted
  // meanwhile; the search by info hash then replaces it.
  if (torrent.empty() || !std::filesystem::is_regular_file(torrent, ec))
    torrent = TorrentStore(store_dir).find(hash, dir);
  if (torrent.empty() || !one_line(torrent)) return std::nullopt;
  SeedingEntry entry{gid, torrent, {}};
  entry.options.emplace_back("gid", gid);
  if (options.is_object()) {
    for (const auto name : kSeedingOptions) {
      const std::string value = text_of(options, std::string(name).c_str());
      if (!value.empty() && one_line(value)) entry.options.emplace_back(std::string(name), value);
    }
  }
  entry.options.emplace_back("check-integrity", "true");
  return entry;
}

std::expected<bool, std::string> add_seeding_entries(const std::filesystem::path& session,
                                                     const std::vector<SeedingEntry>& entries,
                                                     const std::vector<std::string>& dropped) {
  if (entries.empty() && dropped.empty()) return false;
  std::string original;
  {
    std::ifstream in(session, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      original = ss.str();
    }
  }
  // Entries are a line with the URI (or torrent) and indented option lines.
  std::string text;
  std::string block;
  bool drop = false;
  // Lines gather in block until an unindented or empty line begins the next one, because the gid
  // that decides whether a download stays comes after its URI line. For a dropped gid the whole
  // block goes, URI line included.
  const auto flush = [&] {
    if (!drop) text += block;
    block.clear();
    drop = false;
  };
  std::istringstream lines(original);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() != ' ') flush();
    for (const auto& gid : dropped) {
      // The whole line must match, so dropping gid "ab12" leaves a download with gid "ab123"
      // alone.
      if (line == " gid=" + gid) drop = true;
    }
    block += line + "\n";
  }
  flush();
  std::string added;
  for (const auto& e : entries) {
    // The search runs on the filtered text, so a gid that is both dropped and given again gets a
    // fresh entry. The second test serves a text that begins with the gid line and so has no line
    // break before it.
    if (text.find("\n gid=" + e.gid + "\n") != std::string::npos ||
        text.starts_with(" gid=" + e.gid + "\n")) {
      continue;
    }
    added += e.torrent_path + "\n";
    for (const auto& [name, value] : e.options) added += " " + name + "=" + value + "\n";
  }
  text += added;
  // A last line without a line break counts as a change, since the loop above ends each line with
  // one.
  if (text == original) return false;
  // The temporary file lies beside the session, so the rename stays within one file system and
  // replaces the old file in one step.
  const std::filesystem::path temp = session.string() + ".seeding";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(std::string("cannot write ") + temp.string() + ": " +
                           std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      // The error text is taken before close and unlink, which may overwrite errno.
      const std::string error = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected("cannot write " + temp.string() + ": " + error);
    }
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(temp.c_str(), session.c_str()) != 0) {
    const std::string error = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected("cannot replace " + session.string() + ": " + error);
  }
  return true;
}

}  // namespace vantoro
