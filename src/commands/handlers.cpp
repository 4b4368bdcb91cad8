/*
 * Runs desktop registration work for the page, for start-up and for the diagnostics report. Every
 * operation is a small function handed to run_registration_frame, which checks the environment,
 * finds the executable, moves to the blocking pool, takes the registration lock and only then
 * calls it. Results come back as Result values, and the command handlers turn them into JSON.
 * Protocol names given by a caller are checked before a frame is started.
 */
#include "commands/handlers.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/runtime.h"
#include "services/associations/registration.h"
#include "services/config/files.h"
#include "shell/shell.h"

namespace kestrune::commands {

namespace {

using associations::PreparedExecutable;
using nlohmann::json;

// What an operation gets besides the prepared executable.
struct DesktopContext {
  std::string current_desktop;  // XDG_CURRENT_DESKTOP, "" when unset or not UTF-8
};

// The part that differs between operations. It runs on a pool thread after the starting call has
// returned, so it must own what it captures.
template <class T>
using RegistrationOp = std::function<Result<T>(const PreparedExecutable&, const DesktopContext&)>;

Result<void> check_protocol_name(std::string_view protocol) {
  if (associations::is_supported_protocol(protocol)) return {};
  return fail(AppError::protocol("Unsupported protocol"));
}

// GLib takes the desktop's directories from this process's environment. When
// the shell runs the program with other ones (a shell rooted in a test's
// directory), registering would change a desktop the program does not live
// in: refused.
Result<void> check_same_desktop(const EnvLookup& env) {
  // One difference is enough to refuse. If HOME is "/home/a" in the process and "/tmp/t" for the
  // program, the operation ends here, before the executable is looked up.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    const char* process = std::getenv(name);
    const auto program = env(name);
    // Unset on both sides counts as equal. Set on one side only is a difference, even when the
    // value is empty.
    const bool same =
        process == nullptr ? !program.has_value() : program.has_value() && *program == process;
    if (!same) {
      return fail(AppError::protocol(fmt::format(
          "desktop directories: {} of the process differs from the program's environment", name)));
    }
  }
  return {};
}

std::string current_desktop(const EnvLookup& env) {
  auto value = env("XDG_CURRENT_DESKTOP");
  // Text that is not valid UTF-8 is treated like an unset variable, so operations need to handle
  // only one special case, the empty string.
  if (!value || config::utf8_error(*value)) return {};
  return *value;
}

// The program's executable found here, then on the blocking pool: the
// registration lock, the prepared executable and `op`. An exception inside
// poisons the lock and comes back as a Protocol error.
template <class T>
awaitable<Result<T>> run_registration_frame(App& app, RegistrationOp<T> op) {
  // Everything that needs the app is read before the move to the pool; the task itself carries
  // only its own copies.
  const EnvLookup env = app.shell().environment();
  if (auto same = check_same_desktop(env); !same) co_return fail(same.error());
  auto path = associations::program_executable_path(env);
  if (!path) co_return fail(path.error());
  DesktopContext context{current_desktop(env)};
  auto task = [op = std::move(op), executable = std::move(*path),
               context = std::move(context)]() -> Result<T> {
    // The try block encloses the lock call, so an exception first passes through
    // with_registration_lock and only then becomes an error value. Caught further in, it would
    // never reach the lock.
    try {
      return associations::with_registration_lock([&]() -> Result<T> {
        // The executable is prepared under the same lock as the operation, so no other
        // registration task can run between the two steps.
        auto prepared = associations::resolve_app_executable(executable);
        if (!prepared) return fail(prepared.error());
        return op(*prepared, context);
      });
    } catch (const std::exception& e) {
      return fail(AppError::protocol(fmt::format("registration task failed: {}", e.what())));
    } catch (...) {
      return fail(AppError::protocol("registration task failed"));
    }
  };
  Result<T> result = co_await app.runtime().run_blocking(std::move(task));
  co_return result;
}

awaitable<Result<json>> set_default_protocol_client(App& app, Args args) {
  auto protocol = args.required<std::string>("protocol");
  Result<void> registered = co_await register_protocol_handlers(app, std::move(protocol));
  if (!registered) co_return fail(registered.error());
  co_return json(nullptr);
}

awaitable<Result<json>> get_association_status(App& app, Args args) {
  const auto protocol = args.required<std::string>("protocol");
  if (auto named = check_protocol_name(protocol); !named) co_return fail(named.error());
  // The protocol is captured by copy because the operation is run later, on another thread.
  RegistrationOp<associations::AssociationStatus> op = [protocol](const PreparedExecutable& exe,
                                                                  const DesktopContext&) {
    return associations::association_status(protocol, exe);
  };
  auto status = co_await run_registration_frame(app, std::move(op));
  // A failed query is still a successful command: the page gets state "error" with the text in
  // "error". Only an unsupported protocol name makes the command itself fail. All four keys are
  // present in both cases.
  json reply = json::object();
  if (status) {
    reply["state"] = status->state;
    reply["handler"] = status->handler ? json(*status->handler) : json(nullptr);
    reply["error"] = nullptr;
  } else {
    reply["state"] = "error";
    reply["handler"] = nullptr;
    reply["error"] = status.error().to_string();
  }
  reply["canChange"] = true;
  co_return reply;
}

// Answers with the same error every time, without looking at the arguments.
Result<json> open_default_apps_settings(App&, const Args&) {
  return fail(AppError::protocol("Default Apps settings are only available on Windows"));
}

}  // namespace

awaitable<Result<void>> register_protocol_handlers(App& app, std::string protocol) {
  // The name is checked here and not in the command handler, because start-up calls this function
  // directly.
  if (auto named = check_protocol_name(protocol); !named) co_return fail(named.error());
  RegistrationOp<void> op = [protocol](const PreparedExecutable& exe,
                                       const DesktopContext& context) {
    return associations::write_managed_desktop_entry(protocol, exe, context.current_desktop);
  };
  Result<void> result = co_await run_registration_frame(app, std::move(op));
  co_return result;
}

awaitable<void> protocol_activation_check(App& app) {
  constexpr std::string_view kScheme = "kestrune";
  RegistrationOp<bool> op = [](const PreparedExecutable& exe, const DesktopContext&) {
    return associations::is_default_handler(kScheme, exe);
  };
  Result<bool> is_default = co_await run_registration_frame(app, std::move(op));
  // A failed query is not read as "not the default". Nothing is registered then, so an unknown
  // state is never overwritten.
  if (!is_default) {
    log::warn(kProtocolTarget, fmt::format("protocol:activation-query-failed error={}",
                                           is_default.error().to_string()));
    co_return;
  }
  if (*is_default) co_return;
  std::string scheme(kScheme);
  // The query's frame has ended and released the lock; registration takes it again in a frame of
  // its own. Calling it from inside the query's operation would ask for the lock while it is held.
  Result<void> repaired = co_await register_protocol_handlers(app, std::move(scheme));
  if (repaired) {
    log::info(kProtocolTarget, "protocol:activation-repaired");
  } else {
    log::warn(kProtocolTarget, fmt::format("protocol:activation-repair-failed error={}",
                                           repaired.error().to_string()));
  }
}

// The report uses the same frame as the writing operations, so it waits for a registration in
// progress instead of reading it half done.
awaitable<Result<json>> inspect_registration(App& app) {
  RegistrationOp<json> op = [](const PreparedExecutable& exe,
                               const DesktopContext& context) -> Result<json> {
    return associations::inspect_registration(exe, context.current_desktop);
  };
  Result<json> report = co_await run_registration_frame(app, std::move(op));
  co_return report;
}

void register_handler_commands(CommandTable& table) {
  table.add_async("set_default_protocol_client", set_default_protocol_client);
  table.add_async("get_association_status", get_association_status);
  table.add_sync("open_default_apps_settings", open_default_apps_settings);
}

}  // namespace kestrune::commands
