/*
 * Turns one aria2 task record into a flat summary, and that summary into the JSON of an event.
 * monitor_task_view does the gathering: it takes the label from task_display_name, which turns to
 * uri_display_name for links, and for a task in the "error" state it lets disk_failure_words
 * replace the engine's message. lifecycle_payload reads only the finished view, so whatever an
 * event should carry has to be put there first. Nothing is kept between calls; the one look
 * outside the arguments is the file-system query in disk_failure_words.
 */
#include "services/tasks/view.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "net/url.h"

namespace kestrune::monitor {

namespace {

constexpr std::string_view kMetadataPrefix = "[METADATA]";

// Folds an empty string into "absent", so that the payload later shows null for both.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// An unsigned decimal with at most one leading "+", written back plainly; 0
// and anything unreadable count as no sharing time.
std::optional<std::string> sharing_seconds(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is taken off by hand; the digit check that
  // follows refuses a second sign, as in "++5" or "+-5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping before the end refuses "12s", and a number past 64 bits sets ec. Rewriting the value
  // drops leading zeros: "+007" becomes "7".
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return std::to_string(value);
}

// The last component, trailing slashes ignored: "/dl/a/" gives "a". The path "/" gives an empty
// string, which the caller takes as no name.
std::string name_from_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (const auto slash = path.rfind('/'); slash != std::string::npos) {
    return path.substr(slash + 1);
  }
  // Backslashes count as separators only when the path has no forward slash, since they may be
  // part of a file name on Linux.
  if (const auto back = path.rfind('\\'); back != std::string::npos) {
    return path.substr(back + 1);
  }
  return path;
}

// Only the text is folded, so the needle must already be in lower case or it cannot match. The
// cast is needed because std::tolower is undefined for negative char values.
bool contains_folded(std::string_view text, std::string_view lower_needle) {
  const auto it =
      std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

std::string unwritable_words(std::string_view dir) {
  if (dir.empty()) return "The folder cannot be written";
  return "The folder " + std::string(dir) + " cannot be written";
}

// Less free space than this on the folder's file system counts as full: the
// engine stops writing once a block no longer fits.
constexpr std::uint64_t kFullBelowBytes = 1024 * 1024;

}  // namespace

// Goes from the cheapest and clearest sign to the weakest: code or message first, then the folder
// itself, and that only for errors that point at file access without saying why.
std::optional<std::string> disk_failure_words(const std::optional<std::string>& error_code,
                                              std::string_view error_message,
                                              std::string_view dir) {
  const std::string_view code = error_code ? std::string_view(*error_code) : std::string_view{};
  if (code == "9" || contains_folded(error_message, "no space left") ||
      contains_folded(error_message, "not enough disk space")) {
    return std::string("The disk is full");
  }
  if (contains_folded(error_message, "read-only file system") ||
      contains_folded(error_message, "permission denied")) {
    return unwritable_words(dir);
  }
  const bool file_io = code == "15" || code == "16" || code == "17" || code == "18";
  if (!file_io && !contains_folded(error_message, "write disk cache flush failure")) {
    return std::nullopt;
  }
  if (dir.empty()) return std::nullopt;
  // statvfs and access need a terminated string, which a string_view does not promise.
  const std::string path(dir);
  struct statvfs fs {};
  // A folder that cannot be queried, for instance because it no longer exists, gives no verdict,
  // and the engine's own message stays.
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  if ((fs.f_flag & ST_RDONLY) != 0 || ::access(path.c_str(), W_OK) != 0) {
    return unwritable_words(dir);
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening before
  // the multiplication avoids overflow where the field is narrower. With 4096-byte units, 255 free
  // blocks (1,044,480 bytes) count as full and 256 (1,048,576) do not.
  if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < kFullBelowBytes) {
    return std::string("The disk is full");
  }
  return std::nullopt;
}

// Each source is used only if it yields a name that is not empty; otherwise control falls through
// to the next one, down to the links of all files.
std::string task_display_name(const aria2::Aria2Task& task) {
  if (task.bittorrent && task.bittorrent->info && !task.bittorrent->info->name.empty()) {
    return task.bittorrent->info->name;
  }
  if (!task.files.empty() && !task.files.front().path.empty()) {
    const std::string& path = task.files.front().path;
    if (path.starts_with(kMetadataPrefix)) {
      // What follows the prefix may be a link or a bare name. A link gives its decoded name;
      // "[METADATA]Foo" has nothing to parse as a link and gives "Foo" itself.
      const std::string rest = path.substr(kMetadataPrefix.size());
      if (auto name = uri_display_name(rest); !name.empty()) return name;
      if (!rest.empty()) return rest;
    } else {
      // A multi-file task is named by its top directory inside the download directory.
      std::string dir = task.dir;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      // The added slash keeps a folder such as "/dl2" from passing as inside "/dl". With dir
      // "/dl/" and first file "/dl/Show/s1/a.mkv", inside is "Show/s1/a.mkv" and the name "Show".
      if (task.files.size() > 1 && !dir.empty() && path.starts_with(dir + "/")) {
        const std::string inside = path.substr(dir.size() + 1);
        return inside.substr(0, inside.find('/'));
      }
      if (auto name = name_from_path(path); !name.empty()) return name;
    }
  }
  // A download that failed before its file was named keeps the name the list
  // showed: the one its link gives.
  for (const auto& file : task.files) {
    for (const auto& uri : file.uris) {
      if (auto name = uri_display_name(uri.uri); !name.empty()) return name;
    }
  }
  return "Unknown";
}

std::string uri_display_name(std::string_view uri) {
  static constexpr std::string_view kMagnet = "magnet:?";
  // The scheme is matched without regard to case. The length test must come first, because
  // std::equal reads as many characters from uri as the prefix has.
  if (uri.size() >= kMagnet.size() &&
      std::equal(kMagnet.begin(), kMagnet.end(), uri.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string_view query = uri.substr(kMagnet.size());
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view part = query.substr(0, amp);
      // An empty "dn=" is passed over, so a later one that has a value can still give the name.
      if (part.starts_with("dn=") && part.size() > 3) {
        std::string value(part.substr(3));
        // Plus signs become spaces before percent-decoding, so that an encoded plus survives:
        // "a+b%2Bc" gives "a b+c".
        std::replace(value.begin(), value.end(), '+', ' ');
        return net::percent_decode_utf8_lossy(value);
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    return {};
  }
  if (uri.starts_with("ed2k://")) {
    // ed2k://|file|NAME|SIZE|HASH|/
    const std::string_view rest = uri.substr(7);
    if (rest.starts_with("|file|")) {
      const std::string_view fields = rest.substr(6);
      return net::percent_decode_utf8_lossy(fields.substr(0, fields.find('|')));
    }
    return {};
  }
  auto url = net::Url::parse(uri);
  if (!url || url->has_opaque_path()) return {};
  const auto& segments = url->path_segments();
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (!it->empty()) return net::percent_decode_utf8_lossy(*it);
  }
  return url->host_str().value_or("");
}

TaskMonitorView monitor_task_view(const aria2::Aria2Task& task) {
  TaskMonitorView view;
  view.gid = task.gid;
  view.name = task_display_name(task);
  view.status = task.status;
  view.dir = task.dir;
  view.total_length = task.total_length;
  view.completed_length = task.completed_length;
  view.files.reserve(task.files.size());
  for (const auto& file : task.files) {
    // Filled by position, so the order must follow the fields of TaskMonitorFile. Five of them are
    // strings, and a swap there would still compile.
    TaskMonitorFile out{file.index,  file.completed_length, file.path,
                        file.length, file.selected,         {}};
    out.uris.reserve(file.uris.size());
    for (const auto& uri : file.uris) out.uris.push_back(uri.uri);
    view.files.push_back(std::move(out));
  }
  view.is_bt = task.bittorrent.has_value();
  view.is_ed2k = task.ed2k.has_value();
  if (task.bittorrent && task.bittorrent->announce_list) {
    view.announce_list = *task.bittorrent->announce_list;
  }
  view.media = task.media.to_optional();
  view.error_code = task.error_code;
  view.error_message = task.error_message;
  // Only the message is replaced; error_code keeps the engine's value. Other states never reach
  // the disk query.
  if (task.status == "error") {
    if (auto words =
            disk_failure_words(task.error_code, task.error_message.value_or(""), task.dir)) {
      view.error_message = std::move(words);
    }
  }
  view.info_hash = non_empty(task.info_hash);
  if (task.bittorrent) view.magnet_link = non_empty(task.bittorrent->magnet_link);
  // The BitTorrent value wins whenever it is there, even when it does not read.
  if (task.bittorrent && task.bittorrent->finished_time) {
    view.sharing_time = sharing_seconds(*task.bittorrent->finished_time);
  } else if (task.ed2k && task.ed2k->sharing_time) {
    view.sharing_time = sharing_seconds(*task.ed2k->sharing_time);
  }
  if (task.ed2k) {
    view.ed2k_link = non_empty(task.ed2k->ed2k_link);
    view.ed2k_hash = non_empty(task.ed2k->hash);
  }
  // seeder is text, not a flag, hence the comparison with "true". A task that has both kinds of
  // data counts as "bt".
  if (task.status == "active" && task.seeder && *task.seeder == "true") {
    if (view.is_bt) {
      view.sharing_kind = "bt";
    } else if (view.is_ed2k) {
      view.sharing_kind = "ed2k";
    }
  }
  return view;
}

// "media" is the one key left out when absent; the other optional fields are written as null, so
// receivers can rely on those keys being there.
nlohmann::json lifecycle_payload(const TaskMonitorView& view) {
  auto or_null = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  nlohmann::json out = nlohmann::json::object();
  if (view.media) out["media"] = aria2::aria2_media_to_value(*view.media);
  out["gid"] = view.gid;
  out["name"] = view.name;
  out["status"] = view.status;
  out["errorCode"] = or_null(view.error_code);
  out["errorMessage"] = or_null(view.error_message);
  out["dir"] = view.dir;
  out["totalLength"] = view.total_length;
  out["completedLength"] = view.completed_length;
  out["infoHash"] = or_null(view.info_hash);
  out["magnetLink"] = or_null(view.magnet_link);
  out["sharingTime"] = or_null(view.sharing_time);
  out["ed2kLink"] = or_null(view.ed2k_link);
  out["ed2kHash"] = or_null(view.ed2k_hash);
  out["isBt"] = view.is_bt;
  out["isEd2k"] = view.is_ed2k;
  out["sharingKind"] = or_null(view.sharing_kind);
  return out;
}

}  // namespace kestrune::monitor
