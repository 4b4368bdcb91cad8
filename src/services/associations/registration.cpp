/*
 * Makes this program the desktop's default handler for its supported link schemes and torrent
 * files through GIO, and reports who handles them now. A registration finds or writes the managed
 * desktop entry, sets it as default, moves it to the front of desktop-specific lists if these
 * still win, and then looks the handler up afresh. That last look-up alone decides success.
 * Whether a handler is ours is judged by the program its command line starts, not by its desktop
 * id. The executable has to be prepared first, because the comparisons need its canonical path and
 * the entry its escaped command.
 */
#include "services/associations/registration.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/path_text.h"
#include "services/config/files.h"

namespace kestrune::associations {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kEntryGroup = "Desktop Entry";
// With a look every 25 ms, the wait makes at most about 240 of them before it gives up.
constexpr auto kIndexWait = std::chrono::seconds(6);
constexpr auto kIndexPoll = std::chrono::milliseconds(25);
constexpr const char* kAssociationGroup = "Default Applications";

// --- small GLib owners ----------------------------------------------------------------------

struct ObjectUnref {
  // Serves the three pointer types below, as apps and files in GIO are all GObjects and drop one
  // reference each.
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using AppInfoPtr = std::unique_ptr<GAppInfo, ObjectUnref>;
using DesktopAppPtr = std::unique_ptr<GDesktopAppInfo, ObjectUnref>;
using FilePtr = std::unique_ptr<GFile, ObjectUnref>;

struct KeyFileUnref {
  void operator()(GKeyFile* file) const {
    if (file != nullptr) g_key_file_unref(file);
  }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// Owns the error a GLib call may leave behind. Use a new one for each call: GLib expects the
// pointer passed in to be null, and out() does not clear an earlier error.
struct ErrorOwner {
  GError* error = nullptr;
  ~ErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
  [[nodiscard]] std::string message() const { return error != nullptr ? error->message : ""; }
  [[nodiscard]] bool matches(GQuark domain, int code) const {
    return error != nullptr && g_error_matches(error, domain, code);
  }
};

AppError step_error(std::string_view step, std::string_view detail) {
  return AppError::protocol(fmt::format("{}: {}", step, detail));
}

AppError unsupported(std::string_view protocol) {
  return step_error("unsupported protocol", protocol);
}

// --- GIO look-ups -----------------------------------------------------------------------------

AppInfoPtr default_handler_for(std::string_view protocol) {
  // ".torrent" is a file type and not a URI scheme, so it is looked up by its MIME type. The
  // result is null when nothing is assigned. The views are copied into strings because GIO needs a
  // terminating zero.
  if (protocol == ".torrent") {
    const std::string type = protocol_mime_type(protocol);
    return AppInfoPtr(g_app_info_get_default_for_type(type.c_str(), FALSE));
  }
  const std::string scheme(protocol);
  return AppInfoPtr(g_app_info_get_default_for_uri_scheme(scheme.c_str()));
}

bool handler_runs_executable(GAppInfo* app, const std::string& canonical_path) {
  // Null is accepted so that callers can pass a look-up result straight in: no handler, or one
  // without a command line, is simply not ours.
  if (app == nullptr) return false;
  const char* command_line = g_app_info_get_commandline(app);
  if (command_line == nullptr) return false;
  return command_line_runs_executable(command_line, canonical_path);
}

std::optional<std::string> desktop_id_of(GAppInfo* app) {
  if (app == nullptr) return std::nullopt;
  const char* id = g_app_info_get_id(app);
  if (id == nullptr) return std::nullopt;
  return std::string(id);
}

// "None" or Some("id"), as the log lines show a possibly missing id.
std::string debug_id(const std::optional<std::string>& id) {
  return id ? "Some(" + debug_quote(*id) + ")" : "None";
}

// The part becomes the start of a file name, so slashes, dots and the empty string are refused and
// the path stays directly in the configuration directory.
bool valid_desktop_name(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Only A to Z change, whatever the locale: "KDE" gives "kde".
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --- one desktop-specific list ---------------------------------------------------------------

// True when the list at `path` was rewritten.
Result<bool> promote_in_list(const std::string& path, std::string_view mime_type) {
  // Moves the managed id to the front of one type's defaults in an existing list. It adds neither
  // a file, a group nor a key: a list that says nothing about the type does not override anything
  // and is left alone.
  FilePtr file(g_file_new_for_path(path.c_str()));
  char* raw = nullptr;
  gsize length = 0;
  char* raw_etag = nullptr;
  ErrorOwner load_error;
  if (!g_file_load_contents(file.get(), nullptr, &raw, &length, &raw_etag, load_error.out())) {
    if (load_error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) return false;
    return fail(step_error("read " + path, load_error.message()));
  }
  GString_ contents(raw);
  GString_ etag(raw_etag);
  // The check comes before the parser, so bad bytes are reported as an error and the file stays
  // untouched.
  if (auto bad = config::utf8_error(std::string_view(contents.get(), length))) {
    return fail(step_error("read MIME associations", *bad));
  }
  KeyFilePtr keys(g_key_file_new());
  ErrorOwner parse_error;
  // Without these flags the comments and translated keys of the user's file would be lost when it
  // is written back.
  if (!g_key_file_load_from_data(
          keys.get(), contents.get(), length,
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
          parse_error.out())) {
    return fail(step_error("parse " + path, parse_error.message()));
  }
  const std::string key(mime_type);
  gsize count = 0;
  ErrorOwner read_error;
  // The array belongs to us; it is copied into a vector and freed at once, so the returns further
  // down need not care about it.
  char** entries = g_key_file_get_string_list(keys.get(), kAssociationGroup, key.c_str(), &count,
                                              read_error.out());
  if (entries == nullptr) {
    if (read_error.matches(G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND) ||
        read_error.matches(G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND)) {
      return false;
    }
    return fail(step_error("read default application", read_error.message()));
  }
  std::vector<std::string> old_list(entries, entries + count);
  g_strfreev(entries);

  // Our id goes first, and the others follow in their old order without any further copy of it.
  // The list a, ours, b becomes ours, a, b.
  std::vector<std::string> new_list{std::string(kManagedDesktopId)};
  for (const auto& entry : old_list) {
    if (entry != kManagedDesktopId) new_list.push_back(entry);
  }
  // Already first and present once: the file is not written, and the caller learns that nothing
  // changed.
  if (new_list == old_list) return false;

  std::string value;
  for (const auto& entry : new_list) value += entry + ";";
  g_key_file_set_string(keys.get(), kAssociationGroup, key.c_str(), value.c_str());
  gsize text_length = 0;
  GString_ text(g_key_file_to_data(keys.get(), &text_length, nullptr));
  // The entity tag of our read: a list someone changed since then is left to them.
  ErrorOwner write_error;
  // If the tag no longer matches, the call fails and the caller gets the error; there is no second
  // try. FALSE means no backup copy.
  if (!g_file_replace_contents(file.get(), text.get(), text_length, etag.get(), FALSE,
                               G_FILE_CREATE_NONE, nullptr, nullptr, write_error.out())) {
    return fail(step_error("update " + path, write_error.message()));
  }
  if (log::enabled(log::Level::Info, kProtocolLinuxTarget)) {
    log::info(kProtocolLinuxTarget,
              fmt::format("protocol:override-updated mime={} path={}", mime_type, path));
  }
  return true;
}

// --- the managed entry ------------------------------------------------------------------------

// GIO learns of a new desktop file from a directory monitor on its worker
// thread (for a directory that did not exist when GIO first looked, only by
// polling every few seconds); until then a default naming the file is not
// found. Waits, bounded, until GIO's index resolves the managed id to `path`.
void wait_until_indexed(const stdfs::path& path) {
  const std::string id(kManagedDesktopId);
  const auto deadline = std::chrono::steady_clock::now() + kIndexWait;
  for (;;) {
    // Looked up anew on each round, since an object fetched earlier would not show a later change
    // of the index. The first look comes before any sleep, so an entry already indexed costs no
    // wait.
    DesktopAppPtr indexed(g_desktop_app_info_new(id.c_str()));
    const char* file = indexed ? g_desktop_app_info_get_filename(indexed.get()) : nullptr;
    // The path is compared too, because the same id may still resolve to a file in another data
    // directory.
    if (file != nullptr && stdfs::path(file) == path) return;
    // Running out of time is not an error here. The registration checks the final handler itself
    // and reports it if the default did not take effect.
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kIndexPoll);
  }
}

// The entry written for `exe`: exactly these keys, in this order.
KeyFilePtr managed_entry(const PreparedExecutable& exe) {
  KeyFilePtr keys(g_key_file_new());
  // The rows below hold bare pointers, so this string and mime_types have to live until the loop
  // has copied them into the key file.
  const std::string marker(kManagedMarkerKey);
  // Every supported protocol's type, each followed by ';'.
  std::string mime_types;
  for (const auto name : kProtocolNames) mime_types += protocol_mime_type(name) + ";";
  const std::pair<const char*, const char*> rows[] = {
      {"Type", "Application"},
      {"Name", "Kestrune"},
      {"Exec", exe.exec_value.c_str()},
      {"Icon", "kestrune"},
      {"Terminal", "false"},
      {"NoDisplay", "true"},
      {marker.c_str(), "true"},
      {"MimeType", mime_types.c_str()},
  };
  // g_key_file_set_string adds the key file's own escaping: a backslash in exec_value is stored as
  // two and read back as one. The value must therefore not be escaped for that level beforehand.
  for (const auto& [key, value] : rows) g_key_file_set_string(keys.get(), kEntryGroup, key, value);
  return keys;
}

// The managed file rewritten for `exe` (unless it is someone else's), loaded back.
Result<DesktopAppPtr> write_managed_file(const PreparedExecutable& exe) {
  // Refuses or fails before it touches the old file wherever it can: the ownership check and the
  // trial load both come ahead of the replacement.
  const stdfs::path path =
      stdfs::path(g_get_user_data_dir()) / "applications" / std::string(kManagedDesktopId);
  std::error_code ec;
  // A file that does not exist leaves `ec` clear; an error means that the path could not be
  // inspected, and then nothing is written.
  const bool exists = stdfs::exists(path, ec);
  if (ec) return fail(step_error("inspect desktop entry", config::os_error_text(ec)));
  if (exists) {
    KeyFilePtr existing(g_key_file_new());
    ErrorOwner load_error;
    // A file that cannot be parsed cannot show the marker, so it is reported and not overwritten.
    if (!g_key_file_load_from_file(existing.get(), path.c_str(), G_KEY_FILE_NONE,
                                   load_error.out())) {
      return fail(step_error("read desktop entry", load_error.message()));
    }
    ErrorOwner marker_error;
    const std::string marker(kManagedMarkerKey);
    // A missing or malformed marker yields FALSE and sets the error. Only an entry that says true
    // may be replaced.
    const bool managed = g_key_file_get_boolean(existing.get(), kEntryGroup, marker.c_str(),
                                                marker_error.out()) != FALSE;
    if (!managed || marker_error.error != nullptr) {
      return fail(step_error("desktop entry belongs to another executable", path.string()));
    }
  }
  if (!path.has_parent_path()) return fail(step_error("desktop entry", "missing directory"));
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return fail(step_error("create desktop entry directory", config::os_error_text(ec)));

  KeyFilePtr keys = managed_entry(exe);
  // GIO gives null for an entry whose program it cannot find. Trying the entry in memory first
  // keeps an unusable one from replacing a working file.
  if (DesktopAppPtr probe(g_desktop_app_info_new_from_keyfile(keys.get())); !probe) {
    return fail(step_error("create desktop entry", "GIO cannot resolve the executable path"));
  }
  gsize length = 0;
  GString_ text(g_key_file_to_data(keys.get(), &length, nullptr));
  FilePtr file(g_file_new_for_path(path.c_str()));
  ErrorOwner save_error;
  // No entity tag is passed, so unlike the lists above the file is replaced whatever its present
  // content.
  if (!g_file_replace_contents(file.get(), text.get(), length, nullptr, FALSE, G_FILE_CREATE_NONE,
                               nullptr, nullptr, save_error.out())) {
    return fail(step_error("save desktop entry", save_error.message()));
  }
  // Loading by file name works without the index, so the entry is at hand at once. The wait that
  // follows is for the look-ups by id, which the default handler depends on.
  DesktopAppPtr saved(g_desktop_app_info_new_from_filename(path.c_str()));
  if (!saved) return fail(step_error("load saved desktop entry", path.string()));
  wait_until_indexed(path);
  return saved;
}

}  // namespace

// --- names and the executable ----------------------------------------------------------------

bool is_supported_protocol(std::string_view name) {
  return std::find(kProtocolNames.begin(), kProtocolNames.end(), name) != kProtocolNames.end();
}

std::string protocol_mime_type(std::string_view name) {
  // The name is not checked here; "magnet" gives "x-scheme-handler/magnet", and so would any other
  // word in its place.
  if (name == ".torrent") return "application/x-bittorrent";
  return "x-scheme-handler/" + std::string(name);
}

Result<std::filesystem::path> program_executable_path(const EnvLookup& env) {
  // In an AppImage the running binary lies in a temporary mount that is gone after exit, so the
  // entry has to name the image file itself. An empty variable counts as unset.
  if (auto image = env("APPIMAGE"); image && !image->empty()) return stdfs::path(*image);
  std::error_code ec;
  // This is the link's plain target; resolve_app_executable makes it canonical.
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::io(config::os_error_text(ec)));
  return exe;
}

// "/opt/my app/k" gives "/opt/my app/k" %U with the quotes kept, while "/opt/50%/k" gives
// /opt/50%%/k %U without any.
std::string desktop_exec_value(std::string_view canonical_path) {
  // Desktop Entry Specification, "The Exec key": an argument holding a
  // reserved character must be quoted; one without may not be. Some readers
  // (xdg-open without a known desktop) take the quotes literally, so the path
  // is quoted only when it has to be. "%" is doubled either way (field codes).
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = canonical_path.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : canonical_path) {
    switch (c) {
      // These four need a backslash inside quotes. All of them are in kReserved, so the backslash
      // never appears in an unquoted path.
      case '"':
      case '$':
      case '\\':
      case '`':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '%':
        out += "%%";
        break;
      default:
        out.push_back(c);
    }
  }
  // %U lets the launcher pass any number of URLs to one start of the program.
  out += quote ? "\" %U" : " %U";
  return out;
}

Result<PreparedExecutable> resolve_app_executable(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolves symbolic links and fails when the file does not exist. Handlers are later compared by
  // canonical path, so an unresolved one would not match.
  const auto canonical = stdfs::canonical(path, ec);
  if (ec) return fail(step_error("resolve application executable", config::os_error_text(ec)));
  const std::string text = canonical.string();
  // A desktop entry is UTF-8 text, so a path with other bytes could not be written into it.
  if (config::utf8_error(text))
    return fail(step_error("desktop entry", "executable path is not UTF-8"));
  return PreparedExecutable{text, desktop_exec_value(text)};
}

bool command_line_runs_executable(std::string_view command_line,
                                  const std::string& canonical_path) {
  const std::string line(command_line);
  int argc = 0;
  char** argv = nullptr;
  // Fails on an empty line or an unclosed quote, for example; argv is not set then and there is
  // nothing to free.
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) return false;
  // Copied before the array is freed. Only the first word counts, so an entry that starts us
  // through a wrapper such as env is not taken for ours.
  std::string program = argc > 0 ? argv[0] : "";
  g_strfreev(argv);
  if (program.empty()) return false;
  // Field codes are expanded before the line is split: "%%" is a literal "%".
  for (auto at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1)) {
    program.erase(at, 1);
  }
  // Finds a bare name through PATH and gives null when there is no such executable. With the
  // canonical path below, "k", a link to it and its full path all compare equal.
  GString_ found(g_find_program_in_path(program.c_str()));
  if (!found) return false;
  std::error_code ec;
  const auto resolved = stdfs::canonical(found.get(), ec);
  if (ec) return false;
  return resolved == stdfs::path(canonical_path);
}

// --- queries ---------------------------------------------------------------------------------

Result<bool> is_default_handler(std::string_view protocol, const PreparedExecutable& exe) {
  // An unknown protocol is an error, not false, so a caller can tell it from a handler that is
  // someone else's.
  if (!is_supported_protocol(protocol)) return fail(unsupported(protocol));
  AppInfoPtr current = default_handler_for(protocol);
  const bool enabled = handler_runs_executable(current.get(), exe.canonical_path);
  if (log::enabled(log::Level::Debug, kProtocolLinuxTarget)) {
    log::debug(kProtocolLinuxTarget,
               fmt::format("protocol:query scheme={} expected={} actual={} enabled={}", protocol,
                           kManagedDesktopId, debug_id(desktop_id_of(current.get())), enabled));
  }
  return enabled;
}

Result<AssociationStatus> association_status(std::string_view protocol,
                                             const PreparedExecutable& exe) {
  if (!is_supported_protocol(protocol)) return fail(unsupported(protocol));
  AppInfoPtr current = default_handler_for(protocol);
  // No handler at all gets its own state and no id. Otherwise the state is "current" when the
  // handler starts our executable and "other" when it does not, even if its id is the managed one.
  if (!current) return AssociationStatus{"unassigned", std::nullopt};
  const bool ours = handler_runs_executable(current.get(), exe.canonical_path);
  return AssociationStatus{ours ? "current" : "other", desktop_id_of(current.get())};
}

// --- registration ----------------------------------------------------------------------------

Result<void> write_managed_desktop_entry(std::string_view protocol, const PreparedExecutable& exe,
                                         std::string_view current_desktop) {
  if (!is_supported_protocol(protocol)) return fail(unsupported(protocol));
  const std::string mime_type = protocol_mime_type(protocol);
  // Read before anything changes; it is used only for the log line at the end.
  const auto before = desktop_id_of(default_handler_for(protocol).get());

  // A Kestrune.desktop anywhere on the desktop that already starts us is used as it is.
  const std::string desktop_id(kManagedDesktopId);
  // The look-up gives null when there is no such entry, and the cast passes null through. The test
  // that follows also rejects an entry with our id that starts another program, such as one from
  // an old location.
  AppInfoPtr app(G_APP_INFO(g_desktop_app_info_new(desktop_id.c_str())));
  if (!app || !handler_runs_executable(app.get(), exe.canonical_path)) {
    auto written = write_managed_file(exe);
    if (!written) return fail(written.error());
    // release() hands the one reference over to `app`; keeping it in both owners would drop it
    // twice.
    app.reset(G_APP_INFO(written->release()));
  }

  ErrorOwner set_error;
  // Sets the default in the user's general list. A list for the current desktop takes precedence
  // over that, so success here does not yet mean that we are the handler.
  if (!g_app_info_set_as_default_for_type(app.get(), mime_type.c_str(), set_error.out())) {
    return fail(step_error("set default application", set_error.message()));
  }
  auto is_default = is_default_handler(protocol, exe);
  if (!is_default) return fail(is_default.error());
  // The desktop-specific lists are touched only when the general setting was not enough.
  if (!*is_default) {
    auto promoted = desktop_mimeapps_lists(mime_type, current_desktop);
    if (!promoted) return fail(promoted.error());
    if (*promoted) {
      ErrorOwner refresh_error;
      // Repeated only if a list was rewritten, as that change was made in the file and not through
      // GIO.
      if (!g_app_info_set_as_default_for_type(app.get(), mime_type.c_str(), refresh_error.out())) {
        return fail(step_error("refresh default application", refresh_error.message()));
      }
    }
  }

  AppInfoPtr after_app = default_handler_for(protocol);
  const bool verified = handler_runs_executable(after_app.get(), exe.canonical_path);
  const auto after = desktop_id_of(after_app.get());
  if (log::enabled(log::Level::Info, kProtocolLinuxTarget)) {
    log::info(
        kProtocolLinuxTarget,
        fmt::format("protocol:change scheme={} expected={} before={} after={} actual={}", protocol,
                    kManagedDesktopId, debug_id(before), debug_id(after), verified));
  }
  // Each call may have succeeded and another handler still win. This is returned as an error that
  // names the winner; the files already written stay as they are.
  if (!verified) {
    return fail(step_error("association unchanged",
                           fmt::format("scheme={}, handler={}, expected={}", protocol,
                                       debug_id(after), kManagedDesktopId)));
  }
  return {};
}

// Turns the colon-separated desktop names into list files: "Foo:GNOME" gives foo-mimeapps.list and
// gnome-mimeapps.list. The result is true when at least one of them was rewritten.
Result<bool> desktop_mimeapps_lists(std::string_view mime_type, std::string_view current_desktop) {
  const stdfs::path config_dir(g_get_user_config_dir());
  std::vector<std::string> paths;
  std::size_t start = 0;
  // The last part ends at the text's end, which moves start one past it and stops the loop. With
  // <= an empty text or a trailing colon gives one empty part, which the name check drops.
  while (start <= current_desktop.size()) {
    const auto end = std::min(current_desktop.find(':', start), current_desktop.size());
    const auto part = current_desktop.substr(start, end - start);
    if (valid_desktop_name(part)) {
      paths.push_back((config_dir / (lower_ascii(part) + "-mimeapps.list")).string());
    }
    start = end + 1;
  }
  // Names that differ only in case, such as "GNOME:gnome", lead to the same file, and sorting
  // brings them together for unique. The files are thus handled in path order, not in the order of
  // the desktops.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  bool rewritten = false;
  for (const auto& path : paths) {
    auto changed = promote_in_list(path, mime_type);
    // The first failure ends the run; lists rewritten before it keep their change.
    if (!changed) return fail(changed.error());
    rewritten = rewritten || *changed;
  }
  return rewritten;
}

// --- the report ------------------------------------------------------------------------------

nlohmann::json inspect_registration(const PreparedExecutable& exe,
                                    std::string_view current_desktop) {
  nlohmann::json protocols = nlohmann::json::array();
  for (const auto name : kProtocolNames) {
    AppInfoPtr current = default_handler_for(name);
    const auto id = desktop_id_of(current.get());
    // Both branches are made json values because the conditional needs one common type. The braced
    // pairs with a string first become an object.
    protocols.push_back({{"handler", id ? nlohmann::json(*id) : nlohmann::json(nullptr)},
                         {"is_default", handler_runs_executable(current.get(), exe.canonical_path)},
                         {"scheme", name}});
  }
  return {
      {"config_directory", config::path_to_string_lossy(g_get_user_config_dir())},
      {"current_desktop", std::string(current_desktop)},
      {"data_directory", config::path_to_string_lossy(g_get_user_data_dir())},
      {"desktop_id", kManagedDesktopId},
      {"executable", exe.canonical_path},
      {"protocols", std::move(protocols)},
  };
}

RegistrationLock& registration_lock() {
  // Created on the first call, which the language makes thread-safe, and then shared by all
  // callers. The functions above do not take it themselves, so a caller that needs registrations
  // kept apart must hold it around the whole call.
  static RegistrationLock lock;
  return lock;
}

}  // namespace kestrune::associations
