#pragma once
// The GTK 3 / WebKitGTK window shell. The GTK main loop owns the main thread;
// the run time runs on its own workers and reaches GTK only through
// run_on_main_thread. Single instance through GApplication on the session bus:
// a later launch hands its command line to the first and ends.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/host.h"

namespace kestrune::gtk {

struct GtkShellOptions {
  std::string application_id = std::string(kAppIdentifier);
};

class GtkShell final : public WindowShell {
 public:
  GtkShell(ShellPaths paths, std::vector<std::string> argv, GtkShellOptions options = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  Result<Built> build(ShellHandlers handlers, std::function<void()> setup) override;
  int run() override;

  const ShellPaths& paths() const override;
  Result<void> emit(std::string_view event, const nlohmann::json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) override;
  void run_on_main_thread(std::function<void()> fn) override;

  bool window_exists(std::string_view label) override;
  Result<void> create_main_window() override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> unminimize_window(std::string_view label) override;
  Result<void> destroy_window(std::string_view label) override;
  Result<bool> is_window_visible(std::string_view label) override;
  Result<void> set_window_alpha(std::string_view label, double alpha) override;
  Result<void> set_progress_bar(std::string_view label, const ProgressBarState& state) override;
  Result<void> save_window_state() override;
  Result<void> restore_window_state(std::string_view label) override;

  std::string web_view_version() const override;
  Result<void> read_acceleration_policy(std::string_view label,
                                        std::function<void(Result<std::string>)> answer) override;

  Result<void> open_path(const std::string& path) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal_item_in_dir(const std::string& path) override;
  Result<void> set_clipboard_text(const std::string& text) override;
  Result<std::optional<std::string>> clipboard_text() override;
  bool message_dialog(const std::string& title, const std::string& message) override;
  Result<std::optional<std::vector<std::string>>> file_dialog(
      const FileDialogRequest& request) override;

  std::vector<std::string> process_args() const override;
  void exit(int code) override;
  void restart() override;

  // --- for tests and automation (main thread) ---
  // Runs `body` as the body of an async function in the page of window `label`
  // and hands its (awaited) result, as JSON, to `done`.
  void call_page_function(std::string_view label, const std::string& body,
                          std::function<void(Result<nlohmann::json>)> done);
  // True once the page of `label` has finished loading.
  [[nodiscard]] bool page_loaded(std::string_view label);
  // Set once the exit sequence has run: the code the program ends with.
  [[nodiscard]] std::optional<int> finished_code() const;
  // Asks window `label` to close, as its close button does.
  void request_close(std::string_view label);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::gtk
