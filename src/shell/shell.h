#pragma once
// Everything that touches the desktop goes through this interface. The GTK
// implementation lives in shell/gtk/; tests use tests/support/recording_shell.
// Services and commands never include GTK headers.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/paths.h"
#include "shell/desktop_opener.h"

namespace kestrune {

inline constexpr std::string_view kMainWindowLabel = "main";

// Saved geometry of a window (".window-state.json").
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false, fullscreen = false;
};

// An open or save dialog as the page asks for it.
struct FileDialogRequest {
  enum class Kind { OpenFile, OpenDirectory, Save };
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" for any
  };
  Kind kind = Kind::OpenFile;
  std::string title;
  bool multiple = false;     // open only
  std::string default_path;  // a directory, or (save) a file name or path
  std::vector<Filter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- directories ---
  [[nodiscard]] virtual const ShellPaths& paths() const = 0;
  [[nodiscard]] Result<fs::path> app_data_dir() const;
  [[nodiscard]] Result<fs::path> app_local_data_dir() const;
  [[nodiscard]] Result<fs::path> app_log_dir() const;
  [[nodiscard]] Result<fs::path> app_config_dir() const;
  // A shipped resource, e.g. "ed2k-bootstrap/server.met" (inside data/).
  [[nodiscard]] Result<fs::path> resource_path(std::string_view relative) const;

  // --- events to the front end; callable from any thread ---
  virtual Result<void> emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual Result<void> emit_to(std::string_view label, std::string_view event,
                               const nlohmann::json& payload) = 0;

  // --- main thread ---
  virtual void run_on_main_thread(std::function<void()> fn) = 0;

  // --- windows, by label ---
  [[nodiscard]] virtual bool window_exists(std::string_view label) = 0;
  virtual Result<void> create_main_window() = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> unminimize_window(std::string_view label) = 0;
  virtual Result<void> destroy_window(std::string_view label) = 0;
  [[nodiscard]] virtual Result<bool> is_window_visible(std::string_view label) = 0;
  virtual Result<void> set_window_alpha(std::string_view label, double alpha) = 0;
  // The window's progress in the desktop's task bar or launcher entry.
  // NotFound when there is no such window.
  virtual Result<void> set_progress_bar(std::string_view label, const ProgressBarState& state) = 0;
  virtual Result<void> save_window_state() = 0;
  virtual Result<void> restore_window_state(std::string_view label) = 0;

  // --- the web view library ---
  // Its run-time version, "major.minor.micro".
  [[nodiscard]] virtual std::string web_view_version() const = 0;
  // Hands `answer`, on the main thread, the hardware-acceleration policy in the
  // settings of window `label`'s web view: "OnDemand", "Always", "Never", or
  // "__Unknown(N)" for another value; or, as an error's text, why it could not
  // be read. An error when the shell cannot look at all (`answer` is then
  // dropped without a call).
  virtual Result<void> read_acceleration_policy(
      std::string_view label, std::function<void(Result<std::string>)> answer) = 0;

  // --- opener, dialogs, clipboard ---
  virtual Result<void> open_path(const std::string& path) = 0;
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> reveal_item_in_dir(const std::string& path) = 0;
  virtual Result<void> set_clipboard_text(const std::string& text) = 0;
  virtual Result<std::optional<std::string>> clipboard_text() = 0;
  // A blocking message dialog; true when the user accepted.
  virtual bool message_dialog(const std::string& title, const std::string& message) = 0;
  // A blocking open or save dialog: the chosen paths, or nothing when cancelled.
  // Never call it on the main thread of a shell whose loop must keep running.
  virtual Result<std::optional<std::vector<std::string>>> file_dialog(
      const FileDialogRequest& request) {
    (void)request;
    return fail(AppError::io("this shell has no file dialogs"));
  }

  // --- process ---
  // The environment the program reads (APPIMAGE, HOME, XDG directories).
  [[nodiscard]] virtual EnvLookup environment() const { return process_env(); }
  // The process's own command-line arguments (argv without argv[0]).
  [[nodiscard]] virtual std::vector<std::string> process_args() const = 0;
  // Ends the event loop and the process with `code` (after the exit sequence).
  virtual void exit(int code) = 0;
  // Starts a fresh copy of the program, then exits this one.
  virtual void restart() = 0;
};

}  // namespace kestrune
