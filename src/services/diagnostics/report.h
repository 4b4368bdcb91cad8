#pragma once
// The diagnostics report: one JSON document describing the running program
// for a support request. Every source that cannot be read contributes null or
// an error text; building the report never fails.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestrune::diagnostics {

// What the caller gathered from the running program; anything left empty is
// written as null.
struct ReportSources {
  std::string run_id;
  std::string product_name;
  std::string version;
  std::string log_level;  // "ERROR", "WARN", "INFO" or "DEBUG"
  std::optional<std::uint32_t> engine_pid;
  nlohmann::json engine_version;  // null when unknown
  nlohmann::json global_stat;
  nlohmann::json bt_session;
  nlohmann::json supervisor;
  nlohmann::json native_messaging = nlohmann::json::object();
  nlohmann::json protocol_handlers = nlohmann::json::object();
  std::optional<std::string> webkitgtk_version;
  std::optional<std::string> hardware_acceleration_policy;
  std::optional<std::string> policy_error = "The main WebView is not available";
  const nlohmann::json* configuration = nullptr;  // the parsed config.json, or none
};

// RFC 3339 local time with a numeric offset (+00:00 for UTC), fractional
// seconds only when not zero, as 3, 6 or 9 digits.
[[nodiscard]] std::string rfc3339_local(std::chrono::system_clock::time_point at);

// LANGUAGE, LC_ALL, LC_MESSAGES, LANG: the first set one, cut before "." or
// "@", with "_" turned into "-"; empty when none is set.
[[nodiscard]] std::string user_locale();

// The distribution's version from /etc/os-release; "Unknown" when absent.
[[nodiscard]] std::string os_version();

// The rendering block: version, policy and the rendering environment.
[[nodiscard]] nlohmann::json rendering_report(const ReportSources& sources);

[[nodiscard]] nlohmann::json build_diagnostics_report(const ReportSources& sources);

}  // namespace kestrune::diagnostics
