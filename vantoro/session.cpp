/*
 * Rewrites the text of aria2c session files: removes passwords, swaps max-tries, and pauses or
 * drops entries. An entry is a URI line at the left margin followed by indented key=value lines;
 * for_each_line splits the text and edit_entries gathers whole entries for a callback to change.
 * prepare_session_file takes a stored session apart, so that aria2c gets finite tries and the
 * caller learns what was really asked for. SessionPublisher works the other way and puts those
 * settings back through mark_session. Files are replaced through a temporary one, so a reader
 * finds either the old or the new text.
 */
#include "session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "conf.h"

namespace vantoro {

// Counts the URI lines, which start at the left margin: a URI line, " gid=1", "# note" and another
// URI line make 2.
std::size_t count_session_tasks(std::string_view text) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.front() != ' ' && line.front() != '\t' && line.front() != '#' &&
        line.front() != '\r') {
      ++count;
    }
    at = end + 1;
  }
  return count;
}

namespace {

// A missing file and an empty one both give an empty string; read_session_text tells them apart.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Writes `text` to `target` through a 0600 temporary file renamed into place.
std::expected<void, std::string> write_private(const std::string& target, std::string_view text) {
  const std::string temp = target + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(temp + ": " + std::strerror(errno));
  std::size_t written = 0;
  // write may take only part of the text or be interrupted by a signal, so it goes on from where
  // it stopped.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close and unlink, which may change errno.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(temp + ": " + reason);
    }
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(target + ": " + reason);
  }
  return {};
}

bool is_option_line(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// The key of an option line (" key=value"), or empty.
std::string_view option_key(std::string_view line) {
  if (!is_option_line(line)) return {};
  const std::size_t start = line.find_first_not_of(" \t");
  const std::size_t eq = line.find('=', start);
  // Covers a line of blanks as well as one without '='. For " gid=ab" start is 1 and eq is 4,
  // which gives "gid".
  if (start == std::string_view::npos || eq == std::string_view::npos) return {};
  return line.substr(start, eq - start);
}

// Passes each line without its newline and says whether it had one, so a caller can rebuild the
// text exactly. A newline at the very end adds no empty last line.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const bool newline = end != std::string_view::npos;
    if (!newline) end = text.size();
    visit(text.substr(at, end - at), newline);
    at = end + 1;
  }
}

// Calls `edit(lines, gid)` on each download entry of `text` (its URI line and
// option lines, each with its newline) and puts together what it leaves.
template <typename Edit>
std::string edit_entries(std::string_view text, Edit edit) {
  std::string out;
  out.reserve(text.size() + 64);
  std::vector<std::string> entry;
  std::string gid;
  // Ends the entry being gathered. An edit that clears the lines removes the entry from the
  // output.
  const auto flush = [&] {
    if (entry.empty()) return;
    edit(entry, gid);
    for (const auto& line : entry) out += line;
    entry.clear();
    gid.clear();
  };
  for_each_line(text, [&](std::string_view line, bool newline) {
    std::string whole(line);
    if (newline) whole += '\n';
    if (!is_option_line(line)) {
      // A new URI line ends the entry before it, and so does a comment or an empty line.
      flush();
      if (!line.empty() && line.front() != '#' && line.front() != '\r') {
        entry.push_back(std::move(whole));
      } else {
        out += whole;
      }
      return;
    }
    // Option lines that follow no URI line belong to no entry and are copied as they are.
    if (entry.empty()) {
      out += whole;
      return;
    }
    if (option_key(line) == "gid") {
      // Cut at a blank or carriage return, so " gid=ab12" from a file with CRLF line ends still
      // gives "ab12".
      const std::string_view value = line.substr(line.find('=') + 1);
      gid = std::string(value.substr(0, value.find_first_of(" \r")));
    }
    entry.push_back(std::move(whole));
  });
  flush();
  return out;
}

// Sets option `key` of an entry to `value` (added after its URI line when missing).
void set_entry_option(std::vector<std::string>& entry, std::string_view key,
                      std::string_view value) {
  // Replaces the first line that has this key. The entry must not be empty, since its URI line is
  // read below.
  const std::string line = " " + std::string(key) + "=" + std::string(value) + "\n";
  for (auto& existing : entry) {
    if (option_key(existing) == key) {
      existing = line;
      return;
    }
  }
  // The URI line may be the last of the text and lack a newline; without this the option would run
  // into it.
  if (!entry.front().ends_with('\n')) entry.front() += '\n';
  entry.insert(entry.begin() + 1, line);
}

}  // namespace

// Copies the session, without its passwords, to a file beside it and returns the number of its
// downloads. With nothing to copy it returns 0 and leaves an earlier copy alone.
std::expected<std::size_t, std::string> keep_previous_session(const std::string& path) {
  const std::string text = read_whole(path);
  if (text.empty()) return 0;
  auto written =
      write_private(path + std::string(kPreviousSessionSuffix), strip_session_secrets(text));
  if (!written) return std::unexpected(written.error());
  return count_session_tasks(text);
}

// Names must match in full. User names are not among them, and hold_login_tasks depends on finding
// those after the passwords are gone.
bool is_secret_option(std::string_view key) {
  static constexpr std::string_view kSecrets[] = {
      "http-passwd",       "ftp-passwd",         "all-proxy-passwd",
      "http-proxy-passwd", "https-proxy-passwd", "ftp-proxy-passwd",
  };
  for (const auto secret : kSecrets) {
    if (key == secret) return true;
  }
  return false;
}

std::string strip_session_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_line(text, [&](std::string_view line, bool newline) {
    if (is_secret_option(option_key(line))) return;
    out += line;
    if (newline) out += '\n';
  });
  return out;
}

std::string mark_session(std::string_view text, const SessionMarks& marks) {
  // Passwords go even when there are no marks to apply.
  const std::string stripped = strip_session_secrets(text);
  if (marks.retry_forever.empty() && marks.waiting.empty() && marks.dropped.empty() &&
      marks.max_tries.empty()) {
    return stripped;
  }
  return edit_entries(stripped, [&](std::vector<std::string>& entry, const std::string& gid) {
    if (gid.empty()) return;
    if (marks.dropped.contains(gid)) {
      // Has to return here, as set_entry_option cannot work on an entry without lines.
      entry.clear();
      return;
    }
    if (marks.retry_forever.contains(gid)) set_entry_option(entry, "max-tries", "0");
    // Comes after the forever mark, so a gid found in both ends up with its number.
    if (const auto it = marks.max_tries.find(gid); it != marks.max_tries.end())
      set_entry_option(entry, "max-tries", it->second);
    if (marks.waiting.contains(gid)) {
      // Without its pause line a download that was held between tries is not stored as a paused
      // one.
      std::erase_if(entry, [](const std::string& line) { return option_key(line) == "pause"; });
    }
  });
}

// Turns max-tries=0 into the finite burst and collects the gids that had it. An entry without a
// gid is changed too, but cannot be reported.
ForeverSession take_retry_forever(std::string_view text) {
  ForeverSession result;
  result.text = edit_entries(text, [&](std::vector<std::string>& entry, const std::string& gid) {
    for (auto& line : entry) {
      if (option_key(line) != "max-tries") continue;
      const std::string_view value = std::string_view(line).substr(line.find('=') + 1);
      // The line still has its newline here, so the value is cut before it is compared: "0\n"
      // becomes "0".
      if (value.substr(0, value.find_first_of(" \r\n")) != "0") continue;
      line = " max-tries=" + std::string(kRetryBurst) + "\n";
      if (!gid.empty()) result.gids.insert(gid);
    }
  });
  return result;
}

PacedSession take_paced_tries(std::string_view text, const std::set<std::string>& forever) {
  PacedSession result;
  result.text = edit_entries(text, [&](std::vector<std::string>& entry, const std::string& gid) {
    // These already carry the burst in place of 0, which would be taken for a count set by the
    // user.
    if (forever.contains(gid)) return;
    for (auto& line : entry) {
      if (option_key(line) != "max-tries") continue;
      std::string_view value = std::string_view(line).substr(line.find('=') + 1);
      value = value.substr(0, value.find_first_of(" \r\n"));
      // At most nine digits, so the number fits in 32 bits and stoul cannot throw.
      if (value.empty() || value.size() > 9 ||
          value.find_first_not_of("0123456789") != std::string_view::npos)
        continue;
      const auto tries = static_cast<std::uint32_t>(std::stoul(std::string(value)));
      // 0 and 1 stay as they are; 5 becomes max-tries=1, with 5 recorded under the gid.
      if (tries < 2) continue;
      line = " max-tries=1\n";
      if (!gid.empty()) result.tries[gid] = tries;
    }
  });
  return result;
}

std::optional<std::string> read_session_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::set<std::string> session_gids(std::string_view text) {
  std::set<std::string> gids;
  (void)edit_entries(text, [&](std::vector<std::string>&, const std::string& gid) {
    if (!gid.empty()) gids.insert(gid);
  });
  return gids;
}

// Takes a text as the last one written, without writing it, so that publish can tell what changed
// or disappeared since.
void SessionPublisher::adopt(std::string_view text) {
  written_ = std::string(text);
  written_gids_ = session_gids(text);
  has_written_ = true;
}

std::expected<bool, std::string> SessionPublisher::publish(std::string_view saved,
                                                           SessionMarks marks) {
  std::error_code ec;
  // A file that was there and is now gone means its downloads were discarded. Their gids go into
  // dropped_, so this publish and later ones leave them out even if aria2c still saves them;
  // downloads with other gids are written as usual.
  if (has_written_ && !std::filesystem::exists(path_, ec)) {
    dropped_.insert(written_gids_.begin(), written_gids_.end());
    written_.clear();
  }
  marks.dropped.insert(dropped_.begin(), dropped_.end());
  std::string text = mark_session(saved, marks);
  // The file is looked for again because written_ was just cleared if it had gone: an empty new
  // text would then compare equal, and the file would not be created.
  if (has_written_ && text == written_ && std::filesystem::exists(path_, ec)) return false;
  auto done = write_private(path_, text);
  if (!done) return std::unexpected(done.error());
  // Recorded only after a successful write, so a failed one is tried again at the next call. The
  // gids are read before the text is moved away.
  written_gids_ = session_gids(text);
  written_ = std::move(text);
  has_written_ = true;
  return true;
}

// Adds pause=true to entries with a login name and returns their gids. An entry that is already
// paused is left alone and not reported, so the caller can tell its own pauses from the user's.
HeldSession hold_login_tasks(std::string_view text) {
  HeldSession held;
  struct Entry {
    std::string lines;
    std::string gid;
    bool logs_in = false;
    bool paused = false;
  };
  Entry entry;
  bool in_entry = false;
  const auto flush = [&] {
    if (!in_entry) return;
    held.text += entry.lines;
    if (entry.logs_in && !entry.paused) {
      held.text += " pause=true\n";
      if (!entry.gid.empty()) held.held_gids.insert(entry.gid);
    }
    entry = Entry{};
    in_entry = false;
  };
  for_each_line(text, [&](std::string_view line, bool newline) {
    std::string whole(line);
    // Gives the last line a newline if it has none, so that the pause line added in flush starts
    // on a line of its own.
    if (newline || !whole.empty()) whole += '\n';
    if (!is_option_line(line)) {
      flush();
      if (!line.empty() && line.front() != '#' && line.front() != '\r') {
        in_entry = true;
        entry.lines = whole;
      } else {
        held.text += whole;
      }
      return;
    }
    if (!in_entry) {
      held.text += whole;
      return;
    }
    entry.lines += whole;
    const std::string_view key = option_key(line);
    const std::string_view value = line.substr(line.find('=') + 1);
    if (key == "http-user" || key == "ftp-user") entry.logs_in = true;
    // With several pause lines the last one decides.
    if (key == "pause") entry.paused = value.starts_with("true");
    if (key == "gid") entry.gid = std::string(value.substr(0, value.find_first_of(" \r")));
  });
  flush();
  return held;
}

std::expected<PreparedSession, std::string> prepare_session_file(const std::string& path,
                                                                 bool pace) {
  const std::string text = read_whole(path);
  if (text.empty()) return PreparedSession{};
  // The order of the steps counts. Logins are recognised by user name, which stripping leaves in;
  // the forever step must run before the paced one, which needs its gids to pass over the bursts.
  HeldSession held = hold_login_tasks(strip_session_secrets(text));
  ForeverSession forever = take_retry_forever(held.text);
  PacedSession paced =
      pace ? take_paced_tries(forever.text, forever.gids) : PacedSession{forever.text, {}};
  // A session that needs no change is not written again.
  if (paced.text != text) {
    auto written = write_private(path, paced.text);
    if (!written) return std::unexpected(written.error());
  }
  return PreparedSession{std::move(held.held_gids), std::move(forever.gids),
                         std::move(paced.tries)};
}

}  // namespace vantoro
