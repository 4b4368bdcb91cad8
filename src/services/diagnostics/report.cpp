/*
 * Builds the JSON document that describes the running program. build_diagnostics_report joins what
 * the caller put into ReportSources with facts read at that moment from the environment,
 * /etc/os-release and the clock. The configuration passes through redact_secrets, while the other
 * source values are copied as supplied. Environment texts and the system version are turned into
 * valid UTF-8, which the later JSON dump in write_zip_members requires.
 */
#include "services/diagnostics/report.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/build_arch.h"
#include "base/utf8.h"
#include "services/diagnostics/redact.h"

namespace kestrune::diagnostics {

namespace {

// An absent text becomes null instead of a missing key, so the report keeps the same shape.
nlohmann::json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string rfc3339_local(std::chrono::system_clock::time_point at) {
  // Rounding down, not towards zero, keeps the fraction non-negative before 1970: -0.25 s gives
  // second -1 and 750000000 ns, written ".750".
  const auto secs = std::chrono::floor<std::chrono::seconds>(at);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    // The shortest exact form wins: 120000000 gives ".120", 250000 gives ".000250" and 1500 gives
    // ".000001500".
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  // The offset is in seconds east of UTC. The sign is taken off first so that the divisions work
  // on a positive number: -12600 becomes "-", 3 and 30, written "-03:30".
  long offset = local.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  return out;
}

std::string user_locale() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset and the next name is tried.
    if (v == nullptr || *v == '\0') continue;
    std::string text = utf8::make_valid(v);
    // "de_DE.UTF-8" is cut to "de_DE" and then becomes "de-DE".
    if (auto cut = text.find_first_of(".@"); cut != std::string::npos) text.resize(cut);
    for (auto& c : text) {
      if (c == '_') c = '-';
    }
    return text;
  }
  return {};
}

std::string os_version() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string v = line.substr(11);
    // The length check keeps a lone quote from serving as both ends. Matching quotes are dropped,
    // so "24.04" in quotes is reported as 24.04.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    // An empty value does not end the search; if no later line supplies one, or the file cannot be
    // opened, the result is "Unknown".
    if (!v.empty()) return utf8::make_valid(v);
  }
  return "Unknown";
}

nlohmann::json rendering_report(const ReportSources& sources) {
  nlohmann::json r = nlohmann::json::object();
  const auto dmabuf = read_env_var_lossy("WEBKIT_DISABLE_DMABUF_RENDERER");
  const auto compositing = read_env_var_lossy("WEBKIT_DISABLE_COMPOSITING_MODE");
  // This marker is tested first, so it decides the source even when the two variables below are
  // set as well. For those, being set is enough, whatever the value.
  if (std::getenv("_DESKTOP_WEBKIT_RENDERING_SELF_SET") != nullptr) {
    r["disable_override_source"] = "software_rendering_preference";
  } else if (dmabuf || compositing) {
    r["disable_override_source"] = "environment";
  } else {
    r["disable_override_source"] = "none";
  }
  r["webkitgtk_version"] = opt_text(sources.webkitgtk_version);
  r["version_error"] = nullptr;
  // A known policy forces the error to null, so the two are never both filled.
  if (sources.hardware_acceleration_policy) {
    r["hardware_acceleration_policy"] = *sources.hardware_acceleration_policy;
    r["policy_error"] = nullptr;
  } else {
    r["hardware_acceleration_policy"] = nullptr;
    r["policy_error"] = opt_text(sources.policy_error);
  }
  nlohmann::json env = nlohmann::json::object();
  env["WEBKIT_DISABLE_DMABUF_RENDERER"] = opt_text(dmabuf);
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = opt_text(compositing);
  for (const char* name : {"WEBKIT_USE_SKIA_FOR_COMPOSITION", "__NV_DISABLE_EXPLICIT_SYNC",
                           "GDK_BACKEND", "XDG_SESSION_TYPE"}) {
    env[name] = opt_text(read_env_var_lossy(name));
  }
  r["environment"] = std::move(env);
  return r;
}

nlohmann::json build_diagnostics_report(const ReportSources& sources) {
  nlohmann::json application = {
      {"name", sources.product_name},
      {"version", sources.version},
      {"os", "linux"},
      {"os_version", os_version()},
      {"arch", std::string(build_arch())},
      {"locale", user_locale()},
      {"log_level", sources.log_level},
  };

  // Stays null unless every level on the way has the expected type, so an odd configuration cannot
  // make the lookup throw.
  nlohmann::json engine_log_level = nullptr;
  if (sources.configuration != nullptr && sources.configuration->is_object()) {
    if (auto p = sources.configuration->find("preferences");
        p != sources.configuration->end() && p->is_object()) {
      if (auto l = p->find("aria2LogLevel"); l != p->end() && l->is_string()) {
        engine_log_level = *l;
      }
    }
  }
  nlohmann::json engine = {
      {"pid", sources.engine_pid ? nlohmann::json(*sources.engine_pid) : nlohmann::json(nullptr)},
      {"log_level", engine_log_level},
      {"version", sources.engine_version},
      {"global_stat", sources.global_stat},
      {"bt_session", sources.bt_session},
      {"supervisor", sources.supervisor},
  };

  nlohmann::json report = nlohmann::json::object();
  report["schema_version"] = 1;
  report["run_id"] = sources.run_id;
  report["application"] = std::move(application);
  report["engine"] = std::move(engine);
  report["rendering"] = rendering_report(sources);
  // The starting key "config" contains no secret word, so the object is walked member by member
  // instead of being masked whole.
  report["configuration"] = sources.configuration != nullptr
                                ? redact_secrets("config", *sources.configuration)
                                : nlohmann::json(nullptr);
  report["native_messaging"] = sources.native_messaging;
  report["protocol_handlers"] = sources.protocol_handlers;
  report["exported_at"] = rfc3339_local(std::chrono::system_clock::now());
  return report;
}

}  // namespace kestrune::diagnostics
