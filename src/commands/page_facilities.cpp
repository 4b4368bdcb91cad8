// The window shell's facilities the page calls besides the program's own
// commands: its log channel, open and save dialogs, desktop notifications,
// operating-system and locale information, a small file system and the
// clipboard.

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "app/app.h"
#include "app/build_arch.h"
#include "app/log.h"
#include "app/path_text.h"
#include "app/runtime.h"
#include "commands/dispatcher.h"
#include "commands/facilities.h"
#include "services/fs/local_files.h"
#include "services/notifications/registry.h"
#include "services/notifications/service.h"
#include "services/notifications/texts.h"
#include "shell/shell.h"

namespace kestrune::commands {

namespace {

using nlohmann::json;

// The page's log records: their targets begin with "webview", which marks
// their source in kestrune.log.
constexpr std::string_view kWebviewTarget = "webview";
// A file the page reads comes back whole in one reply, so it has the same cap
// as the program's own file reads.
constexpr std::uintmax_t kMaxPageReadBytes = fsops::kReadLocalFileLimitBytes;

// --- log -------------------------------------------------------------------------

// "error" .. "trace", or the numbers 1 (trace) to 5 (error).
Result<log::Level> page_level(const json& value) {
  // A string that matches none of the names leaves this branch without a return and reaches the
  // common error at the end.
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    if (text == "error") return log::Level::Error;
    if (text == "warn") return log::Level::Warn;
    if (text == "info") return log::Level::Info;
    if (text == "debug") return log::Level::Debug;
    if (text == "trace") return log::Level::Trace;
  } else if (value.is_number_integer()) {
    // Numbers outside 1 to 5, such as 0 or 6, go through the default case to the same error. A
    // fractional number such as 2.0 is not an integer to the JSON library and never gets here.
    switch (value.get<int>()) {
      case 1:
        return log::Level::Trace;
      case 2:
        return log::Level::Debug;
      case 3:
        return log::Level::Info;
      case 4:
        return log::Level::Warn;
      case 5:
        return log::Level::Error;
      default:
        break;
    }
  }
  // dump writes the value as JSON, so the message shows its type: the text "3" appears in quotes,
  // while a number such as 6 does not.
  return fail(AppError::invalid_input("Unknown log level " + value.dump()));
}

Result<json> page_log(App&, const Args& args) {
  // The level is taken as raw JSON because the page may send either a name or a number. It is
  // checked first, so a record with an unknown level is not written at all.
  auto level = page_level(args.required<json>("level"));
  if (!level) return fail(std::move(level.error()));
  const auto message = args.required<std::string>("message");
  log::Fields fields;
  if (auto location = args.optional<std::string>("location")) {
    fields.push_back({"location", *location});
  }
  // Extra values are optional. Anything other than an object is ignored, and the message is still
  // logged.
  if (auto values = args.optional<json>("keyValues"); values && values->is_object()) {
    for (const auto& [key, value] : values->items()) {
      // Strings are stored without quotes and other values as their JSON text, so {"file": "a",
      // "count": 3} gives the fields a and 3.
      fields.push_back({key, value.is_string() ? value.get<std::string>() : value.dump()});
    }
  }
  log::write(*level, kWebviewTarget, message, std::move(fields));
  return json(nullptr);
}

// --- dialogs ---------------------------------------------------------------------

// Paths the user chose in a save dialog of this run: the only files the page may write.
struct SaveScope {
  // Guards paths: a save dialog adds to the set when its coroutine resumes, while writes read it
  // on the blocking pool, so both can happen at once.
  std::mutex mutex;
  std::set<std::string> paths;
};
// One scope for the whole process, created on first use. It is held in memory only, so choices
// made in an earlier run do not count.
SaveScope& save_scope() {
  static SaveScope scope;
  return scope;
}

// Shared by the open and save commands. Missing options become empty text, false or no filters, so
// the shell receives a complete request in every case.
FileDialogRequest dialog_request(const Args& args, FileDialogRequest::Kind kind) {
  FileDialogRequest request;
  request.kind = kind;
  request.title = args.optional<std::string>("title").value_or("");
  request.default_path = args.optional<std::string>("defaultPath").value_or("");
  // "multiple" and "directory" are read for open dialogs only. A save dialog keeps its kind even
  // if the page sends them, which matters because the kind later decides whether a path may be
  // written.
  if (kind != FileDialogRequest::Kind::Save) {
    request.multiple = args.optional<bool>("multiple").value_or(false);
    if (args.optional<bool>("directory").value_or(false)) {
      request.kind = FileDialogRequest::Kind::OpenDirectory;
    }
  }
  if (auto filters = args.optional<json>("filters"); filters && filters->is_array()) {
    for (const auto& f : *filters) {
      // Filters that are not objects are skipped, and below so are extensions that are not
      // strings. One bad entry does not fail the dialog.
      if (!f.is_object()) continue;
      FileDialogRequest::Filter filter;
      filter.name = f.value("name", std::string());
      for (const auto& ext : f.value("extensions", json::array())) {
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      }
      // A filter is added even when no extension was found for it, so the filters keep the order
      // in which the page sent them.
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

// The dialog blocks until the user answers, so it waits on the blocking pool.
awaitable<Result<json>> run_file_dialog(App& app, FileDialogRequest request) {
  Shell* shell = &app.shell();
  // Both flags are copied out now, because the request is moved into the function below and cannot
  // be read afterwards.
  const bool save = request.kind == FileDialogRequest::Kind::Save;
  const bool multiple = request.multiple;
  // Named locals only: g++ 12 destroys temporaries inside a co_await expression twice.
  auto ask = [shell, request = std::move(request)] { return shell->file_dialog(request); };
  auto asking = app.runtime().run_blocking(std::move(ask));
  auto chosen = co_await std::move(asking);
  if (!chosen) co_return fail(std::move(chosen.error()));
  // A cancelled dialog arrives as no list or as an empty one. Both become null, and the test also
  // protects the front calls below.
  if (!*chosen || (*chosen)->empty()) co_return json(nullptr);
  if (save) {
    auto& scope = save_scope();
    // The lock is taken after the wait is over, so it is never held while a dialog is open.
    std::lock_guard lk(scope.mutex);
    // The path is stored exactly as the dialog returned it, and the page gets the same text.
    // fs_write_text_file compares the two as strings.
    scope.paths.insert((**chosen).front());
    co_return json((**chosen).front());
  }
  // With "multiple" the reply is an array even for a single file; without it the reply is one
  // string. The page must expect the form it asked for.
  if (multiple) co_return json(**chosen);
  co_return json((**chosen).front());
}

awaitable<Result<json>> dialog_open(App& app, Args args) {
  // The kind is only a starting point: dialog_request changes it to a directory dialog when the
  // page asks for one.
  auto request = dialog_request(args, FileDialogRequest::Kind::OpenFile);
  auto running = run_file_dialog(app, std::move(request));
  co_return co_await std::move(running);
}

awaitable<Result<json>> dialog_save(App& app, Args args) {
  auto request = dialog_request(args, FileDialogRequest::Kind::Save);
  auto running = run_file_dialog(app, std::move(request));
  co_return co_await std::move(running);
}

awaitable<Result<json>> dialog_confirm(App& app, Args args) {
  Shell* shell = &app.shell();
  // Without a title the dialog carries the program's name. The message has no such fallback and
  // must be given.
  auto title = args.optional<std::string>("title").value_or(std::string(kProductName));
  auto message = args.required<std::string>("message");
  auto ask = [shell, title = std::move(title), message = std::move(message)] {
    return shell->message_dialog(title, message);
  };
  auto asking = app.runtime().run_blocking(std::move(ask));
  // The shell answers with a plain bool, so the page sees only accepted or not accepted, with no
  // separate error.
  const bool accepted = co_await std::move(asking);
  co_return json(accepted);
}

// --- notifications ---------------------------------------------------------------

awaitable<Result<json>> notification_notify(App& app, Args args) {
  // The registry is looked up without require_state, so its absence gives this command's own error
  // text, and it is noticed before the arguments are read.
  auto* registry = app.state<notifications::LinuxNotificationRegistry>();
  if (registry == nullptr) co_return fail(AppError::io("Notifications are unavailable"));
  auto title = args.required<std::string>("title");
  auto body = args.optional<std::string>("body").value_or("");
  auto showing = notifications::show_desktop_notification(app.runtime(), *registry,
                                                          std::move(title), std::move(body));
  auto shown = co_await std::move(showing);
  if (!shown) co_return fail(std::move(shown.error()));
  co_return json(nullptr);
}

// --- operating system and locale -------------------------------------------------

// The desktop's language as a BCP 47 tag ("de-DE" from "de_DE.UTF-8"), or nothing.
std::optional<std::string> desktop_locale(const EnvLookup& env) {
  // This is the usual precedence of the locale variables: LC_ALL overrides LC_MESSAGES, which
  // overrides LANG. An empty value counts as unset, and the next name is tried.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    // Cuts the encoding and the modifier: "de_DE.UTF-8" becomes "de_DE" and "sr_RS@latin" becomes
    // "sr_RS". When neither sign is found, the whole value is kept.
    std::string tag = value->substr(0, value->find_first_of(".@"));
    // "C.UTF-8" has become "C" by now and names no language. The search ends here, without trying
    // weaker variables, because the stronger one has already decided.
    if (tag == "C" || tag == "POSIX" || tag.empty()) return std::nullopt;
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
  }
  return std::nullopt;
}

json os_version() {
  utsname name{};
  // The release field is that of the kernel, not the version of the distribution. If the call
  // fails, the page gets null.
  if (::uname(&name) != 0) return json(nullptr);
  return json(std::string(name.release));
}

json os_hostname() {
  char host[256] = {};
  // The last byte is kept out of the call and the buffer starts as zeros, so the name is
  // terminated even if it had to be cut.
  if (::gethostname(host, sizeof host - 1) != 0) return json(nullptr);
  return json(std::string(host));
}

// --- file system -----------------------------------------------------------------

Result<fs::path> page_path(const Args& args) {
  // Every file command of the page gets its path through here, so the text check and the refusal
  // of an empty path apply to all of them.
  const auto path = args.required<std::string>("path");
  if (auto usable = check_path_text(path); !usable) return fail(std::move(usable.error()));
  if (path.empty()) return fail(AppError::invalid_input("Path is empty"));
  return fs::path(path);
}

Result<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  // A missing file already fails here, and so does a directory, which has no file size to report.
  // Both give the "Failed to read" message.
  const auto size = fs::file_size(path, ec);
  if (ec)
    return fail(AppError::io(fmt::format("Failed to read {}: {}", path.string(), ec.message())));
  // The size is compared before the file is opened, so a file that is too large costs no memory.
  // One of exactly the limit is still read.
  if (size > kMaxPageReadBytes) {
    return fail(AppError::invalid_input(
        fmt::format("{} is larger than {} bytes", path.string(), kMaxPageReadBytes)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(AppError::io("Failed to open " + path.string()));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(AppError::io("Failed to read " + path.string()));
  return data;
}

Result<json> fs_exists(App&, const Args& args) {
  auto path = page_path(args);
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still exists. The
  // error code is taken only to avoid an exception: a path that cannot be examined answers false.
  return json(fs::exists(fs::symlink_status(*path, ec)));
}

Result<json> fs_stat(App&, const Args& args) {
  auto path = page_path(args);
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  // The entry is examined twice: here without following a link, to decide whether it exists and is
  // a link, and below through the link for its type.
  const auto link = fs::symlink_status(*path, ec);
  if (ec || !fs::exists(link)) {
    return fail(AppError::not_found("No such file or directory: " + path->string()));
  }
  const auto target = fs::status(*path, ec);
  const bool is_file = fs::is_regular_file(target);
  // A link to a file reports isFile and isSymlink together, with the size of the target. A link
  // with no target has isSymlink alone and size 0. Directories also report 0, since only regular
  // files are measured.
  return json{{"isFile", is_file},
              {"isDirectory", fs::is_directory(target)},
              {"isSymlink", fs::is_symlink(link)},
              {"size", is_file ? fs::file_size(*path, ec) : 0}};
}

Result<json> fs_read_text_file(App&, const Args& args) {
  auto path = page_path(args);
  if (!path) return fail(std::move(path.error()));
  auto data = read_whole(*path);
  if (!data) return fail(std::move(data.error()));
  // The reply to the page replaces invalid UTF-8 sequences with U+FFFD.
  return json(std::move(*data));
}

Result<json> fs_read_file(App&, const Args& args) {
  auto path = page_path(args);
  if (!path) return fail(std::move(path.error()));
  auto data = read_whole(*path);
  if (!data) return fail(std::move(data.error()));
  // The bytes are sent as an array of numbers, so "AB" becomes [65, 66]. As a string, binary data
  // would lose each sequence that is not valid UTF-8.
  return json(std::vector<std::uint8_t>(data->begin(), data->end()));
}

Result<json> fs_write_text_file(App&, const Args& args) {
  auto path = page_path(args);
  if (!path) return fail(std::move(path.error()));
  {
    // The inner block releases the lock before the file is written, so a slow disk does not hold
    // up a dialog that wants to add its path.
    auto& scope = save_scope();
    std::lock_guard lk(scope.mutex);
    // The comparison is by exact text. Another spelling of a chosen file, for example with "/../"
    // in it, is refused. An entry is not used up by a write, so the page can save to the same path
    // again during this run.
    if (!scope.paths.contains(path->string())) {
      return fail(AppError::invalid_input("Not allowed to write " + path->string() +
                                          ": choose it in a save dialog first"));
    }
  }
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  const auto contents = args.required<std::string>("contents");
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing flushes what is still buffered and marks the stream as failed if that does not work.
  // The single test after it therefore covers opening, writing and flushing; placed before the
  // close it could miss a full disk.
  out.close();
  if (!out) return fail(AppError::io("Failed to write " + path->string()));
  return json(nullptr);
}

}  // namespace

// Called once to fill the table. facility adds the prefix, so "log|log" is stored as
// "plugin:log|log"; resolve_ui_locale is registered without it, like the program's named commands.
void register_page_facility_commands(CommandTable& table) {
  table.add_sync(facility("log|log"), page_log);

  // The dialogs are asynchronous because they wait for the user; a synchronous handler would block
  // its caller for that time.
  table.add_async(facility("dialog|open"), dialog_open);
  table.add_async(facility("dialog|save"), dialog_save);
  table.add_async(facility("dialog|confirm"), dialog_confirm);

  table.add_async(facility("notification|notify"), notification_notify);
  // This and the permission request below have fixed answers, and no permission is looked up or
  // stored. Whether a notification can be shown is found out only when one is sent.
  table.add_sync(facility("notification|is_permission_granted"),
                 [](App&, const Args&) -> Result<json> { return json(true); });
  table.add_sync(facility("notification|request_permission"),
                 [](App&, const Args&) -> Result<json> { return json("granted"); });

  // The page speaks the language the notifications speak: the same catalogue
  // list and the same negotiation of the `locale` setting.
  table.add_sync("resolve_ui_locale", [](App&, const Args& args) -> Result<json> {
    // A missing setting is treated like "auto", so the page can ask before it has a stored choice.
    const auto setting = args.optional<std::string>("setting").value_or("auto");
    return json(notifications::notification_locale(setting));
  });

  table.add_sync(facility("os|platform"),
                 [](App&, const Args&) -> Result<json> { return json("linux"); });
  table.add_sync(facility("os|family"),
                 [](App&, const Args&) -> Result<json> { return json("unix"); });
  table.add_sync(facility("os|arch"),
                 [](App&, const Args&) -> Result<json> { return json(build_arch()); });
  table.add_sync(facility("os|version"),
                 [](App&, const Args&) -> Result<json> { return os_version(); });
  table.add_sync(facility("os|hostname"),
                 [](App&, const Args&) -> Result<json> { return os_hostname(); });
  table.add_sync(facility("os|locale"), [](App& app, const Args&) -> Result<json> {
    auto tag = desktop_locale(app.shell().environment());
    // An unset locale is reported as null here, so the page can tell it from a real one. The
    // locale command below fills in "en-US" instead and always has a tag to give.
    return tag ? json(*tag) : json(nullptr);
  });
  // The page's language when the desktop names none.
  table.add_sync(facility("locale|get"), [](App& app, const Args&) -> Result<json> {
    return json(desktop_locale(app.shell().environment()).value_or("en-US"));
  });

  // The file system answers from the blocking pool: a slow disk or a large
  // file never holds the window.
  table.add_blocking(facility("fs|exists"), fs_exists);
  table.add_blocking(facility("fs|stat"), fs_stat);
  table.add_blocking(facility("fs|read_text_file"), fs_read_text_file);
  table.add_blocking(facility("fs|read_file"), fs_read_file);
  table.add_blocking(facility("fs|write_text_file"), fs_write_text_file);

  table.add_sync(
      facility("clipboard-manager|write_text"), [](App& app, const Args& args) -> Result<json> {
        // The text is required, but it may be empty; the shell then receives the empty string.
        auto written = app.shell().set_clipboard_text(args.required<std::string>("text"));
        if (!written) return fail(std::move(written.error()));
        return json(nullptr);
      });
  table.add_sync(facility("clipboard-manager|read_text"),
                 [](App& app, const Args&) -> Result<json> {
                   auto text = app.shell().clipboard_text();
                   if (!text) return fail(std::move(text.error()));
                   // The outer result tells whether the clipboard could be read, the optional
                   // inside whether it held text. No text becomes null, which the page can tell
                   // from an empty string.
                   return *text ? json(**text) : json(nullptr);
                 });
}

}  // namespace kestrune::commands
