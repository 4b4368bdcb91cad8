// desktop-probe reveal BUS_ADDRESS PATH
// desktop-probe handlers ROOT STEP...
//
// Desktop work for tests that must start from a fresh process: GLib reads the
// user's directories once per process and GIO caches the applications and
// their associations, so every scenario runs here with the environment the
// test chose.
//
// reveal: reveals PATH through the opener on the given bus; prints "ok" or
// "error: <text>".
// handlers: an App with a recording shell rooted in ROOT (its HOME and XDG
// directories must match this process's environment; APPIMAGE and
// XDG_CURRENT_DESKTOP are passed on) runs the steps in order and prints one
// JSON object: {"steps": [{"step", "ok"|"err"}...], "log": [protocol records]}.
// Steps: status:P, set:P (the two commands), check (the start-up repair),
// report (the registration report), poison (an operation that throws under
// the registration lock).

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/runtime.h"
#include "commands/dispatcher.h"
#include "commands/handlers.h"
#include "services/associations/registration.h"
#include "shell/desktop_opener.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/fixtures.h"
#include "support/recording_shell.h"

namespace kestrune {
namespace {

using nlohmann::json;

std::string level_name(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "error";
    case log::Level::Warn:
      return "warn";
    case log::Level::Info:
      return "info";
    case log::Level::Debug:
      return "debug";
    default:
      return "trace";
  }
}

json reply_json(const testing::CommandReply& reply) {
  return reply ? json{{"ok", *reply}} : json{{"err", reply.error()}};
}

int run_handlers(const std::string& root, int count, char** steps) {
  testing::CapturedLog captured;
  Runtime runtime(2, 2);
  testing::RecordingShell shell(ShellPaths::under(root, testing::test_resource_dir()));
  for (const char* name : {"APPIMAGE", "XDG_CURRENT_DESKTOP"}) {
    if (const char* value = std::getenv(name)) shell.set_env(name, value);
  }
  json out{{"steps", json::array()}, {"log", json::array()}};
  {
    App app(shell, runtime);
    commands::CommandTable table;
    commands::register_all_commands(table);
    for (int i = 0; i < count; ++i) {
      const std::string step = steps[i];
      json result{{"step", step}};
      if (step.starts_with("status:")) {
        result.update(reply_json(testing::call_command(app, table, "get_association_status",
                                                       {{"protocol", step.substr(7)}})));
      } else if (step.starts_with("set:")) {
        result.update(reply_json(testing::call_command(app, table, "set_default_protocol_client",
                                                       {{"protocol", step.substr(4)}})));
      } else if (step == "check") {
        runtime.block_on(commands::protocol_activation_check(app));
      } else if (step == "report") {
        auto report = runtime.block_on(commands::inspect_registration(app));
        if (report) {
          result["ok"] = *report;
        } else {
          result["err"] = report.error().to_string();
        }
      } else if (step == "poison") {
        try {
          (void)associations::with_registration_lock(
              []() -> Result<void> { throw std::runtime_error("probe failure inside the lock"); });
        } catch (const std::exception&) {
        }
      } else {
        std::fprintf(stderr, "unknown step %s\n", step.c_str());
        return 2;
      }
      out["steps"].push_back(std::move(result));
    }
    runtime.shutdown();
  }
  for (const auto& record : captured.records()) {
    if (!record.target.starts_with("kestrune_lib::commands::protocol")) continue;
    out["log"].push_back(json{{"level", level_name(record.level)},
                              {"target", record.target},
                              {"message", record.message}});
  }
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "reveal" && argc == 4) {
    kestrune::DesktopOpener opener(argv[2]);
    auto shown = opener.reveal_item(argv[3]);
    std::puts(shown ? "ok" : ("error: " + shown.error().text()).c_str());
    return 0;
  }
  if (mode == "handlers" && argc >= 3) return kestrune::run_handlers(argv[2], argc - 3, argv + 3);
  std::fputs("usage: desktop-probe reveal BUS PATH | handlers ROOT STEP...\n", stderr);
  return 2;
}
