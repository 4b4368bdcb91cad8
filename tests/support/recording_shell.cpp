/*
 * Stands in for the desktop: requests become text lines or stored events, and answers come from
 * values the test set beforehand. One mutex guards the state that changes; record() takes it
 * itself, so callers log before they lock. The desktop opener and the policy callback are called
 * with the mutex released, which lets them call back into the shell. The sets of existing and of
 * visible windows decide whether a window operation succeeds. The getters for the record return
 * copies, which stay stable while other threads go on recording.
 */
#include "support/recording_shell.h"

#include <fmt/format.h>

namespace kestrune::testing {

RecordingShell::RecordingShell(ShellPaths paths, std::vector<std::string> args)
    : paths_(std::move(paths)), args_(std::move(args)) {
  // The main window exists and is visible from the start, so a test need not create it first.
  windows_.insert(std::string(kMainWindowLabel));
  visible_.insert(std::string(kMainWindowLabel));
}

void RecordingShell::record(std::string action) {
  // The mutex is not recursive: calling this with the lock held would deadlock.
  std::lock_guard lk(mutex_);
  actions_.push_back(std::move(action));
}

Result<void> RecordingShell::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lk(mutex_);
  // A failed emit leaves no event behind, so events() lists what was delivered.
  if (fail_emits_) return fail(AppError::io("emit failed"));
  events_.push_back({"", std::string(event), payload});
  return {};
}

Result<void> RecordingShell::emit_to(std::string_view label, std::string_view event,
                                     const nlohmann::json& payload) {
  std::lock_guard lk(mutex_);
  if (fail_emits_) return fail(AppError::io("emit failed"));
  events_.push_back({std::string(label), std::string(event), payload});
  return {};
}

void RecordingShell::run_on_main_thread(std::function<void()> fn) {
  // The mutex is not held here, so the function may call any method of this shell.
  fn();
}

bool RecordingShell::window_exists(std::string_view label) {
  std::lock_guard lk(mutex_);
  return windows_.contains(label);
}

EnvLookup RecordingShell::environment() const {
  // An app_config_dir of "/t/config/app" gives XDG_CONFIG_HOME "/t/config" and HOME "/t/home".
  const fs::path config = paths_.app_config_dir.parent_path();
  const fs::path data = paths_.app_data_dir.parent_path();
  const fs::path home = config.parent_path() / "home";
  std::map<std::string, std::string> extra;
  {
    std::lock_guard lk(mutex_);
    // The lookup captures a copy, so it needs no lock later, and a set_env() after this call does
    // not reach lookups already handed out.
    extra = extra_env_;
  }
  return [config, data, home, extra](const std::string& name) -> std::optional<std::string> {
    // Extra variables come first and can therefore replace HOME and the XDG directories.
    if (auto it = extra.find(name); it != extra.end()) return it->second;
    if (name == "HOME") return home.string();
    if (name == "XDG_CONFIG_HOME") return config.string();
    if (name == "XDG_DATA_HOME") return data.string();
    return std::nullopt;
  };
}

Result<void> RecordingShell::create_main_window() {
  record("create main");
  std::lock_guard lk(mutex_);
  // The window now exists but is not made visible; that takes a show_window(). For a window
  // already present the insert changes nothing.
  windows_.insert(std::string(kMainWindowLabel));
  return {};
}

// Defines one window operation. The request is logged before the window is looked up, so an
// operation on a missing window fails with not_found but still appears in actions(). The body runs
// under the lock, and just for a window that exists. A body with a comma, as in destroy, needs its
// own parentheses, or the preprocessor would take it for two arguments.
#define KESTRUNE_WINDOW_OP(name, text, body)                            \
  Result<void> RecordingShell::name(std::string_view label) {           \
    record(fmt::format("{} {}", text, label));                          \
    std::lock_guard lk(mutex_);                                         \
    if (!windows_.contains(label))                                      \
      return fail(AppError::not_found("window " + std::string(label))); \
    body;                                                               \
    return {};                                                          \
  }
KESTRUNE_WINDOW_OP(show_window, "show", visible_.insert(std::string(label)))
KESTRUNE_WINDOW_OP(hide_window, "hide", visible_.erase(std::string(label)))
KESTRUNE_WINDOW_OP(focus_window, "focus", (void)0)
KESTRUNE_WINDOW_OP(unminimize_window, "unminimize", (void)0)
KESTRUNE_WINDOW_OP(destroy_window, "destroy",
                   (windows_.erase(std::string(label)), visible_.erase(std::string(label))))
KESTRUNE_WINDOW_OP(restore_window_state, "restore_state", (void)0)
#undef KESTRUNE_WINDOW_OP

Result<bool> RecordingShell::is_window_visible(std::string_view label) {
  std::lock_guard lk(mutex_);
  // A missing window is an error, while a hidden one is a successful false.
  if (!windows_.contains(label)) return fail(AppError::not_found("window " + std::string(label)));
  return visible_.contains(label);
}

Result<void> RecordingShell::set_window_alpha(std::string_view label, double alpha) {
  record(fmt::format("alpha {} {}", label, alpha));
  return {};
}

Result<void> RecordingShell::save_window_state() {
  record("save_state");
  return {};
}

Result<void> RecordingShell::open_path(const std::string& path) {
  record("open_path " + path);
  return {};
}

Result<void> RecordingShell::open_url(const std::string& url) {
  record("open_url " + url);
  return {};
}

Result<void> RecordingShell::reveal_item_in_dir(const std::string& path) {
  record("reveal " + path);
  std::shared_ptr<DesktopOpener> opener;
  {
    std::lock_guard lk(mutex_);
    // Copying the pointer under the lock keeps the opener alive if use_desktop_opener() replaces
    // it meanwhile, and lets the call below run unlocked.
    opener = opener_;
  }
  if (opener) return opener->reveal_item(path);
  return {};
}

Result<void> RecordingShell::set_progress_bar(std::string_view label,
                                              const ProgressBarState& state) {
  // Unlike the macro's operations, this one checks first, so a missing window leaves no line in
  // the log. window_exists() locks for itself and must be called without the lock.
  if (!window_exists(label)) return fail(AppError::not_found("window " + std::string(label)));
  if (state.status == ProgressBarStatus::None) {
    record(fmt::format("progress {} none", label));
  } else {
    // A status other than None is logged as "normal", and a missing progress value as 0.
    record(fmt::format("progress {} normal {}", label, state.progress.value_or(0)));
  }
  std::shared_ptr<DesktopOpener> opener;
  {
    std::lock_guard lk(mutex_);
    opener = opener_;
  }
  if (opener) return opener->update_launcher_entry(kLauncherDesktopId, state);
  return {};
}

void RecordingShell::use_desktop_opener(std::shared_ptr<DesktopOpener> opener) {
  std::lock_guard lk(mutex_);
  opener_ = std::move(opener);
}

void RecordingShell::set_acceleration_policy(PolicyRead how, std::optional<std::string> policy) {
  // Both values change under one lock, so a reader cannot pair a new mode with an old policy.
  std::lock_guard lk(mutex_);
  policy_read_ = how;
  policy_ = std::move(policy);
}

Result<void> RecordingShell::read_acceleration_policy(
    std::string_view label, std::function<void(Result<std::string>)> answer) {
  record(fmt::format("read_acceleration_policy {}", label));
  PolicyRead how;
  std::optional<std::string> policy;
  bool present;
  {
    std::lock_guard lk(mutex_);
    how = policy_read_;
    policy = policy_;
    present = windows_.find(label) != windows_.end();
  }
  // Refuse fails at once without calling the callback. Drop reports success but never calls it,
  // which lets a test exercise a caller whose answer does not come.
  if (how == PolicyRead::Refuse) return fail(AppError::io("the shell is shutting down"));
  if (how == PolicyRead::Drop) return {};
  // The callback runs before this method returns, so the caller must be ready for its answer
  // during the call.
  if (!present) {
    answer(fail(AppError::not_found(fmt::format("window {} has no web view", label))));
  } else if (policy) {
    answer(*policy);
  } else {
    answer(fail(AppError::not_found("WebKitGTK settings are not available")));
  }
  return {};
}

void RecordingShell::set_env(std::string name, std::string value) {
  std::lock_guard lk(mutex_);
  extra_env_[std::move(name)] = std::move(value);
}

Result<void> RecordingShell::set_clipboard_text(const std::string& text) {
  std::lock_guard lk(mutex_);
  // The clipboard is kept as state and leaves no line in actions().
  clipboard_ = text;
  return {};
}

Result<std::optional<std::string>> RecordingShell::clipboard_text() {
  std::lock_guard lk(mutex_);
  return clipboard_;
}

bool RecordingShell::message_dialog(const std::string& title, const std::string& message) {
  record("dialog " + title + ": " + message);
  std::lock_guard lk(mutex_);
  return dialog_answer_;
}

Result<std::optional<std::vector<std::string>>> RecordingShell::file_dialog(
    const FileDialogRequest& request) {
  using Kind = FileDialogRequest::Kind;
  const char* kind = request.kind == Kind::Save            ? "save"
                     : request.kind == Kind::OpenDirectory ? "open-directory"
                                                           : "open";
  record(fmt::format("file_dialog {} {}", kind, request.title));
  std::lock_guard lk(mutex_);
  // An empty optional is a successful result that means cancelled, not an error.
  return file_dialog_answer_;
}

void RecordingShell::set_file_dialog_answer(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lk(mutex_);
  file_dialog_answer_ = std::move(paths);
}

void RecordingShell::exit(int code) {
  record(fmt::format("exit {}", code));
  std::lock_guard lk(mutex_);
  // The process goes on running; a later exit replaces the code, while the log keeps a line for
  // both.
  exit_code_ = code;
}

void RecordingShell::restart() {
  record("restart");
  std::lock_guard lk(mutex_);
  ++restarts_;
}

std::vector<EmittedEvent> RecordingShell::events() const {
  std::lock_guard lk(mutex_);
  return events_;
}

std::vector<EmittedEvent> RecordingShell::events_named(std::string_view event) const {
  std::lock_guard lk(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

std::vector<std::string> RecordingShell::actions() const {
  std::lock_guard lk(mutex_);
  return actions_;
}

std::optional<int> RecordingShell::exit_code() const {
  std::lock_guard lk(mutex_);
  return exit_code_;
}

int RecordingShell::restart_count() const {
  std::lock_guard lk(mutex_);
  return restarts_;
}

void RecordingShell::set_window_present(std::string_view label, bool present) {
  std::lock_guard lk(mutex_);
  // This changes the fake desktop without logging an action. A window made present stays hidden
  // until it is shown, and removal also clears its visibility, so it does not come back visible.
  if (present) {
    windows_.insert(std::string(label));
  } else {
    windows_.erase(std::string(label));
    visible_.erase(std::string(label));
  }
}

void RecordingShell::set_dialog_answer(bool accept) {
  std::lock_guard lk(mutex_);
  dialog_answer_ = accept;
}

void RecordingShell::fail_emits(bool f) {
  std::lock_guard lk(mutex_);
  fail_emits_ = f;
}

}  // namespace kestrune::testing
