/*
 * Sets or clears the rendering variables through the callbacks of a GuardEnvironment before
 * WebKitGTK reads them. The explicit-sync step stands alone; after it, the marker and the two
 * override variables decide whether the softwareRendering preference is looked up at all. The
 * marker links one run to the next: it is set together with the overrides and tells a relaunched
 * process that the values it inherited were not the user's. Messages go through early_log, as the
 * app logger is installed only after the guard has run.
 */
#include "startup/gpu_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/logging.h"
#include "base/utf8.h"

namespace kestrune::gpu_guard {

namespace {

// The variable's value when it is set to valid text.
std::optional<std::string> text_var(const GuardEnvironment& env, std::string_view name) {
  auto value = env.get(std::string(name));
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// Being set is what counts, whatever the value: a variable set to 0 is present too.
bool present(const GuardEnvironment& env, std::string_view name) {
  return env.get(std::string(name)).has_value();
}

// --- steps -------------------------------------------------------------------

bool is_wayland(const GuardEnvironment& env) {
  // GDK_BACKEND outranks the session type: with x11 there, a wayland session still gives false.
  // Only when it is unset or not valid text does XDG_SESSION_TYPE decide.
  if (auto backend = text_var(env, kGdkBackend)) return *backend == "wayland";
  auto session = text_var(env, kSessionType);
  return session && *session == "wayland";
}

void guard_nvidia_explicit_sync(const GuardEnvironment& env) {
  if (!is_wayland(env)) return;
  if (!env.path_exists(fs::path(kNvidiaModulePath))) return;
  // A value already there is kept, whether the user chose it or an earlier run left it.
  if (present(env, kNvDisableExplicitSync)) return;
  env.set(std::string(kNvDisableExplicitSync), "1");
  env.early_log("gpu_guard: disabled NVIDIA Wayland explicit sync (WebKit #324551)");
}

// False when the user's own overrides are in force and the preference must not be applied.
bool clear_inherited_or_respect_overrides(const GuardEnvironment& env) {
  if (present(env, kSelfSetMarker)) {
    // All three go, so the preference is judged afresh: if it was switched off before the
    // relaunch, the overrides stay unset.
    env.unset(std::string(kSelfSetMarker));
    env.unset(std::string(kDisableDmabufRenderer));
    env.unset(std::string(kDisableCompositingMode));
    env.early_log("gpu_guard: cleared inherited env vars from relaunch");
    return true;
  }
  if (present(env, kDisableDmabufRenderer) || present(env, kDisableCompositingMode)) {
    const auto dmabuf = env.get(std::string(kDisableDmabufRenderer));
    const auto compositing = env.get(std::string(kDisableCompositingMode));
    env.early_log("gpu_guard: external rendering overrides " + std::string(kDisableDmabufRenderer) +
                  "=" + describe_env_value(dmabuf) + " " + std::string(kDisableCompositingMode) +
                  "=" + describe_env_value(compositing));
    return false;
  }
  return true;
}

bool software_rendering_requested(const GuardEnvironment& env) {
  const auto config =
      config::read_config_json_directly(config::ConfigSource{env.get, env.read_text});
  if (!config || !config->is_object()) return false;
  const auto prefs = config->find("preferences");
  if (prefs == config->end() || !prefs->is_object()) return false;
  const auto flag = prefs->find("softwareRendering");
  // get<bool>() throws on another JSON type, so the type is tested first; a string "true" counts
  // as not requested.
  return flag != prefs->end() && flag->is_boolean() && flag->get<bool>();
}

void apply_software_rendering_preference(const GuardEnvironment& env) {
  if (software_rendering_requested(env)) {
    env.set(std::string(kDisableDmabufRenderer), "1");
    env.set(std::string(kDisableCompositingMode), "1");
    // Without the marker a relaunch would take the two variables above for the user's own and stop
    // applying the preference.
    env.set(std::string(kSelfSetMarker), "1");
    env.early_log("gpu_guard: explicit software rendering fallback");
  } else {
    env.early_log("gpu_guard: using WebKitGTK rendering defaults");
  }
}

}  // namespace

GuardEnvironment process_guard_environment() {
  GuardEnvironment env;
  env.get = process_env();
  env.set = [](const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  };
  env.unset = [](const std::string& name) { ::unsetenv(name.c_str()); };
  env.path_exists = [](const fs::path& path) {
    struct stat st {};
    // A failed stat of whatever cause counts as an absent path.
    return ::stat(path.c_str(), &st) == 0;
  };
  env.read_text = config::file_text_reader();
  env.early_log = [](std::string_view message) { logging::write_early_log_line(message); };
  return env;
}

void apply_rendering_guard(const GuardEnvironment& env) {
  guard_nvidia_explicit_sync(env);
  if (clear_inherited_or_respect_overrides(env)) apply_software_rendering_preference(env);
}

std::string describe_env_value(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  const std::string_view s = *value;
  for (std::size_t i = 0; i < s.size();) {
    // A length of 0 means no valid sequence starts here; stepping on by a single byte lets the
    // text after it be read normally.
    const std::size_t len = utf8::sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not text
      ++i;
      continue;
    }
    const char c = s[i];
    if (len > 1) {
      out.append(s.substr(i, len));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      // Keep the line one line: other control characters are written as escapes.
      char esc[12];
      std::snprintf(esc, sizeof esc, "\\u{%x}",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += esc;
    } else {
      out += c;
    }
    i += len;
  }
  out += "\")";
  return out;
}

}  // namespace kestrune::gpu_guard
