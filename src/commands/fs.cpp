/*
 * Turns the page's path and window requests into calls on the fsops functions and the shell, and
 * gives back JSON or an AppError. A handler takes its arguments by name, does the work and answers
 * null when success has no value to report. register_fs_commands binds the handlers to the names
 * the page uses, and the add function chosen there decides where each one runs. Handlers share no
 * state of their own; the autostart question reads the launch phase kept by the app.
 */
#include "commands/fs.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>

#include "app/log.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "services/config/files.h"
#include "services/fs/delete.h"
#include "services/fs/local_files.h"
#include "shell/shell.h"
#include "tray/minimize.h"

namespace kestrune::commands {

namespace {

using fsops::kFsLogTarget;
using nlohmann::json;

std::string required_path(const Args& args) {
  return args.required<std::string>("path");
}

// --- revealing and opening --------------------------------------------------------------------

Result<json> show_item_in_dir(App& app, const Args& args) {
  // The raw text is checked before it is normalized, so unusable text is refused with the check's
  // own error and goes no further.
  const auto path = required_path(args);
  if (auto usable = check_path_text(path); !usable) return fail(usable.error());
  const auto normalized = normalize_path(path);
  log::debug(kFsLogTarget, fmt::format("show_item_in_dir: original={} normalized={}",
                                       debug_quote(path), debug_quote(normalized)));
  // An empty path names no entry (made absolute, it would be the working directory).
  if (normalized.empty())
    return fail(AppError::io("Failed to reveal: " + config::os_error_text(ENOENT)));
  std::error_code ec;
  // canonical needs an existing path and resolves symbolic links and ".." parts. A missing entry
  // therefore fails here with the system's error text, and a link is revealed as its target, in
  // the target's folder.
  const auto canonical = std::filesystem::canonical(normalized, ec);
  if (ec) return fail(AppError::io("Failed to reveal: " + config::os_error_text(ec)));
  if (auto shown = app.shell().reveal_item_in_dir(canonical.string()); !shown) {
    return fail(AppError::io("Failed to reveal: " + shown.error().text()));
  }
  return json(nullptr);
}

Result<json> open_path_normalized(App& app, const Args& args) {
  const auto path = required_path(args);
  if (auto usable = check_path_text(path); !usable) return fail(usable.error());
  // The level is tested first so that the path is quoted only when the debug line will be written.
  if (log::enabled(log::Level::Debug, kFsLogTarget)) {
    log::debug(kFsLogTarget, "file:open path=" + debug_quote(path));
  }
  const auto normalized = normalize_path(path);
  // A desktop entry, a script or a program would run, not open: the user gets
  // it shown in its folder and decides there.
  const bool reveal = fsops::opening_would_execute(normalized);
  if (reveal) {
    log::info(kFsLogTarget, "file:open-revealed path=" + debug_quote(normalized));
  }
  // Here the normalized path goes to the shell as it is. Unlike in show_item_in_dir, links are not
  // resolved first, and a failure of either call is reported as "Failed to open".
  auto opened =
      reveal ? app.shell().reveal_item_in_dir(normalized) : app.shell().open_path(normalized);
  if (!opened) {
    return fail(
        AppError::io(fmt::format("Failed to open {}: {}", normalized, opened.error().text())));
  }
  return json(nullptr);
}

// --- listing, reading, testing ----------------------------------------------------------------

Result<json> list_dir_files(App&, const Args& args) {
  auto names = fsops::list_dir_files(required_path(args));
  if (!names) return fail(names.error());
  return json(std::move(*names));
}

Result<json> read_local_file(App&, const Args& args) {
  auto bytes = fsops::read_local_file(required_path(args));
  if (!bytes) return fail(bytes.error());
  return json(std::move(*bytes));
}

Result<json> check_path_is_dir(App&, const Args& args) {
  const auto path = required_path(args);
  // The check gives a bare bool, so the page gets false and no reason when the path is not a
  // directory.
  const bool result = fsops::check_path_is_dir(path);
  log::debug(kFsLogTarget, fmt::format("check_path_is_dir: path={} result={}", path, result));
  return json(result);
}

Result<json> check_path_exists(App&, const Args& args) {
  const auto path = required_path(args);
  const bool result = fsops::check_path_exists(path);
  log::debug(kFsLogTarget, fmt::format("check_path_exists: path={} result={}", path, result));
  return json(result);
}

Result<json> clear_log_file(App& app, const Args&) {
  auto dir = app.shell().app_log_dir();
  if (!dir) return fail(dir.error());
  // Reached only with a known log directory; a failed lookup ends the command before anything is
  // cleared.
  if (auto cleared = fsops::clear_log_files(*dir); !cleared) return fail(cleared.error());
  return json(nullptr);
}

// --- launch and window ------------------------------------------------------------------------

Result<json> is_autostart_launch(App& app, const Args& args) {
  auto& phase = require_state<LaunchPhaseState>(app, args, "launch_phase");
  // The arguments stay the same for the whole life of the process. Without this test, a page that
  // asks again later would still be told that it was launched by autostart.
  if (!phase.cold_start.load()) {
    log::info(kFsLogTarget, "is_autostart_launch: post-cold-start phase → false");
    return json(false);
  }
  // The program path comes first, as on the command line.
  const auto args_after_program = app.shell().process_args();
  // process_args leaves the program path out, so one is added: two arguments give an argc of 3.
  const std::size_t argc = args_after_program.size() + 1;
  bool matched_exact = false;
  bool matched_prefixed = false;
  for (const auto& arg : args_after_program) {
    if (arg == "--autostart") matched_exact = true;
    // "--autostart=" with nothing after it, 12 characters long, matches too, while "--autostarted"
    // matches neither form.
    if (arg.size() > 11 && arg.starts_with("--autostart=")) matched_prefixed = true;
  }
  const bool result = matched_exact || matched_prefixed;
  // Each form is subtracted once at most. For "--autostart x" this is 3 - 1 - 1 - 0 = 1, and a
  // repeated "--autostart" counts as one other argument. The result cannot wrap, because each
  // matched form stands for at least one argument.
  const std::size_t other_arg_count =
      argc - 1 - (matched_exact ? 1 : 0) - (matched_prefixed ? 1 : 0);
  log::info(kFsLogTarget, fmt::format("is_autostart_launch: argc={} result={}", argc, result));
  log::debug(kFsLogTarget, fmt::format("is_autostart_launch: matched_exact={} matched_prefixed={} "
                                       "other_arg_count={}",
                                       matched_exact, matched_prefixed, other_arg_count));
  return json(result);
}

// A fraction of 1 as a whole percentage, truncated and saturated.
std::uint64_t progress_percentage(double progress) {
  // For example, 0.5 gives 50, 0.999 gives 99 and 1.5 gives 150: values above 1 are not cut to
  // 100. NaN, negatives and anything from 2^64 up are handled before the cast, since converting
  // them to an unsigned integer would be undefined.
  const double scaled = progress * 100.0;
  if (std::isnan(scaled) || scaled <= 0) return 0;
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

Result<json> update_progress_bar(App& app, const Args& args) {
  const double progress = args.required<double>("progress");
  ProgressBarState state;
  // NaN compares false with everything, so it needs its own test; it then shows as 0 percent. A
  // negative value such as -1 leaves the state as constructed, without the Normal status.
  if (progress >= 0 || std::isnan(progress)) {
    state.status = ProgressBarStatus::Normal;
    state.progress = progress_percentage(progress);
  }
  // Without the main window there is nothing to show it on, and the shell says so.
  (void)app.shell().set_progress_bar(kMainWindowLabel, state);
  return json(nullptr);
}

// These three exist for other platforms' docks and windows; here the argument
// is checked and nothing changes.
Result<json> update_dock_badge(App&, const Args& args) {
  (void)args.required<std::string>("label");
  return json(nullptr);
}

Result<json> set_window_alpha(App&, const Args& args) {
  (void)args.required<double>("alpha");
  return json(nullptr);
}

Result<json> set_dock_visible(App&, const Args& args) {
  (void)args.required<bool>("visible");
  return json(nullptr);
}

}  // namespace

void register_fs_commands(CommandTable& table) {
  // Everything that touches the file system or the bus answers from the
  // blocking pool, so a slow disk or file manager never holds the window.
  table.add_blocking("show_item_in_dir", show_item_in_dir);
  table.add_blocking("open_path_normalized", open_path_normalized);
  table.add_blocking("list_dir_files", list_dir_files);
  table.add_blocking("read_local_file", read_local_file);
  table.add_blocking("check_path_is_dir", check_path_is_dir);
  table.add_blocking("check_path_exists", check_path_exists);
  table.add_blocking("clear_log_file", clear_log_file);
  table.add_blocking("update_progress_bar", update_progress_bar);
  table.add_sync("is_autostart_launch", is_autostart_launch);
  table.add_sync("update_dock_badge", update_dock_badge);
  table.add_sync("set_window_alpha", set_window_alpha);
  table.add_sync("set_dock_visible", set_dock_visible);
}

}  // namespace kestrune::commands
