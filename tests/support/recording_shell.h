#pragma once
// A Shell that records what the program asks of the desktop. Thread-safe.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace kestrune::testing {

struct EmittedEvent {
  std::string label;  // empty for emit-to-all
  std::string event;
  nlohmann::json payload;
};

class RecordingShell : public Shell {
 public:
  explicit RecordingShell(ShellPaths paths, std::vector<std::string> args = {});

  const ShellPaths& paths() const override { return paths_; }
  Result<void> emit(std::string_view event, const nlohmann::json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) override;
  // Runs the function at once on the calling thread (tests have no main loop).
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
  // Recorded as "progress <label> none" or "progress <label> normal <value>".
  Result<void> set_progress_bar(std::string_view label, const ProgressBarState& state) override;
  Result<void> save_window_state() override;
  Result<void> restore_window_state(std::string_view label) override;

  // "2.40.5", and what the acceleration policy read answers (see below).
  std::string web_view_version() const override { return "2.40.5"; }
  Result<void> read_acceleration_policy(std::string_view label,
                                        std::function<void(Result<std::string>)> answer) override;

  Result<void> open_path(const std::string& path) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal_item_in_dir(const std::string& path) override;
  Result<void> set_clipboard_text(const std::string& text) override;
  Result<std::optional<std::string>> clipboard_text() override;
  bool message_dialog(const std::string& title, const std::string& message) override;
  // Records "file_dialog <open|open-directory|save> <title>" and answers as set.
  Result<std::optional<std::vector<std::string>>> file_dialog(
      const FileDialogRequest& request) override;

  // HOME and the XDG directories inside the test's own directory; nothing else set.
  EnvLookup environment() const override;
  std::vector<std::string> process_args() const override { return args_; }
  void exit(int code) override;
  void restart() override;

  // --- what was recorded ---
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view event) const;
  // Every action as one line ("show main", "open_path /x", "exit 0", ...).
  std::vector<std::string> actions() const;
  std::optional<int> exit_code() const;
  int restart_count() const;

  // --- what the fake desktop does ---
  void set_window_present(std::string_view label, bool present);
  void set_dialog_answer(bool accept);
  // What the next file dialogs answer (nothing: cancelled, the default).
  void set_file_dialog_answer(std::optional<std::vector<std::string>> paths);
  void fail_emits(bool fail);
  // Reveals and progress bars then also go to this opener (a private bus's).
  void use_desktop_opener(std::shared_ptr<DesktopOpener> opener);
  // How the next policy reads go: answered with `policy` ("Never" at first;
  // an error when nothing), refused by the shell, or dropped unanswered.
  enum class PolicyRead { Answer, Refuse, Drop };
  void set_acceleration_policy(PolicyRead how, std::optional<std::string> policy = "Never");
  // An extra variable of environment() (APPIMAGE, XDG_CURRENT_DESKTOP, ...).
  void set_env(std::string name, std::string value);

 private:
  void record(std::string action);
  mutable std::mutex mutex_;
  ShellPaths paths_;
  std::vector<std::string> args_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> actions_;
  std::set<std::string, std::less<>> windows_;
  std::set<std::string, std::less<>> visible_;
  std::optional<std::string> clipboard_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  bool dialog_answer_ = true;
  std::optional<std::vector<std::string>> file_dialog_answer_;
  bool fail_emits_ = false;
  std::shared_ptr<DesktopOpener> opener_;
  std::map<std::string, std::string> extra_env_;
  PolicyRead policy_read_ = PolicyRead::Answer;
  std::optional<std::string> policy_ = "Never";
};

}  // namespace kestrune::testing
