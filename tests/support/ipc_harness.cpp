/*
 * Runs the command loop: each input line is parsed, checked and handed to the program's command
 * handlers, while replies and emitted events go out through one shared, locked line writer. A
 * reply may arrive after the invoke call has returned, so a counter goes up before each invoke and
 * down once its reply is written. When input ends or an exit code is set, the loop stops, the
 * counter drains to zero, and only then do the exit event and the runtime shutdown follow.
 */
#include "support/ipc_harness.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/logging.h"
#include "app/private_files.h"
#include "app/runtime.h"
#include "commands/dispatcher.h"
#include "record_io/bounded.h"
#include "services/config/config_json.h"
#include "startup/exit.h"
#include "startup/handlers.h"
#include "startup/setup.h"
#include "support/recording_shell.h"

namespace kestrune::testing {

namespace {

using nlohmann::json;

// Replies may come from worker threads; each output line is written whole.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const json& line) {
    // Compact dump escapes newlines inside strings, so one value never spans two lines. The
    // replace handler turns invalid UTF-8 into U+FFFD, where the default would throw. Serialising
    // before taking the lock keeps the locked part short.
    const auto text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lk(mutex_);
    out_ << text << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// The recording shell, with every event also written as a line.
class HarnessShell : public RecordingShell {
 public:
  HarnessShell(ShellPaths paths, std::vector<std::string> args, LineWriter& writer)
      : RecordingShell(std::move(paths), std::move(args)), writer_(writer) {}

  Result<void> emit(std::string_view event, const json& payload) override {
    auto r = RecordingShell::emit(event, payload);
    if (r) writer_.write(json{{"event", event}, {"payload", payload}});
    return r;
  }
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const json& payload) override {
    auto r = RecordingShell::emit_to(label, event, payload);
    // The label is not written: a targeted event looks the same in the output as a broadcast one.
    if (r) writer_.write(json{{"event", event}, {"payload", payload}});
    return r;
  }

 private:
  LineWriter& writer_;
};

// Counts the calls still waiting for their reply.
class Outstanding {
 public:
  void add() {
    std::lock_guard lk(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lk(mutex_);
    --count_;
    // Notified with the lock held: the waiter cannot return, and so destroy this object, until the
    // notify call is finished.
    cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace

int run_ipc_harness(std::istream& in, std::ostream& out, const EnvLookup& env,
                    std::vector<std::string> args) {
  auto paths = ShellPaths::from_environment(env);
  if (!paths) {
    std::cerr << "kestrune-ipc: " << format_app_error(paths.error()) << '\n';
    return 1;
  }
  LineWriter writer(out);
  Outstanding outstanding;
  Runtime runtime;
  HarnessShell shell(*paths, std::move(args), writer);
  App app(shell, runtime);

  // Records go to kestrune.log in the data directory it was given, as in the program.
  log_policy::LogLevelControl level(log_policy::startup_log_level(
      config::read_config_json_directly(config::process_config_source())));
  (void)make_private_dir(paths->app_data_dir);
  const bool file_log =
      logging::install_app_logger({.log_dir = paths->app_log_dir}, level).has_value();
  const ProgramWiring wiring = wire_program(app, level);
  const ShellHandlers handlers = make_shell_handlers(app, wiring.table, wiring.steps);
  app_setup(app);

  std::string line;
  // The exit code is tested before reading, so once a command has set it no further line is
  // consumed.
  while (!shell.exit_code() && std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The request wraps its arguments in one more level than the dispatcher allows them.
    const auto parsed =
        kestrune::record_io::parse_bounded(line, kestrune::record_io::kMaxDepth + 1);
    const json& request = parsed.value;
    // Excess depth inside "args" still leaves a usable id and command name, so it gets an argument
    // error under that id. Excess depth anywhere else makes the whole request invalid, answered
    // with a null id.
    const bool deep_args = parsed.too_deep && parsed.outer_key == "args";
    json id = request.is_object() && request.contains("id") && !(parsed.too_deep && !deep_args)
                  ? request["id"]
                  : json(nullptr);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string() ||
        (parsed.too_deep && !deep_args)) {
      writer.write({{"id", id}, {"err", "invalid request: expected {\"id\",\"cmd\",\"args\"}"}});
      continue;
    }
    const auto name = request["cmd"].get<std::string>();
    if (deep_args) {
      writer.write({{"id", id}, {"err", args_too_deep_text(name, parsed.inner_key)}});
      continue;
    }
    json args_json = request.value("args", json::object());
    // Counted before the invoke, since the reply may run on another thread, or before invoke
    // returns, and call done() first.
    outstanding.add();
    // The callback copies the id, which dies with this loop pass, but refers to the writer and
    // counter, which outlive it because of wait_idle(). It writes before calling done(), so an
    // idle counter means the lines are out.
    commands::Invoke invoke{name, std::move(args_json),
                            [&writer, &outstanding, id](commands::Reply r) {
                              if (r) {
                                writer.write({{"id", id}, {"ok", r->to_json()}});
                              } else {
                                writer.write({{"id", id}, {"err", std::move(r.error())}});
                              }
                              outstanding.done();
                            }};
    if (!handlers.invoke(std::move(invoke))) {
      writer.write({{"id", id}, {"err", commands::command_not_found_text(name)}});
      // An unknown command is answered here instead of by the callback, so its count is also
      // released here.
      outstanding.done();
    }
  }

  outstanding.wait_idle();
  (void)wait_for_startup_jobs(app, std::chrono::seconds(10));
  (void)handlers.run_event({RunEvent::Kind::Exit, shell.exit_code()});
  runtime.shutdown();
  if (file_log) logging::uninstall_app_logger();
  return shell.exit_code().value_or(0);
}

}  // namespace kestrune::testing
