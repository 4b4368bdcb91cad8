#pragma once
// The desktop's proxy, for the network settings to take over: the proxy
// environment variables first, then the GNOME proxy settings read through the
// `gsettings` program, last `all_proxy`. Nothing is changed.

#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::proxy {

inline constexpr std::string_view kSystemProxyLogTarget = "kestrune_lib::commands::proxy";
// A stuck dconf must not hold the command: each gsettings child gets this long.
inline constexpr std::chrono::milliseconds kGsettingsTimeout{2000};

struct SystemProxyInfo {
  std::string server;  // as found, user information included
  std::string bypass;  // supported entries, normalised, joined by ","
  bool is_socks = false;
  std::vector<std::string> unsupported_bypass;

  friend bool operator==(const SystemProxyInfo&, const SystemProxyInfo&) = default;
};

// {"server", "bypass", "isSocks", "unsupportedBypass"}.
[[nodiscard]] nlohmann::json to_json(const SystemProxyInfo& info);

// Where the detection reads from; production reads the process environment
// and runs `gsettings` from PATH.
struct SystemProxySources {
  // Returns a variable's value, or nothing when unset or not UTF-8.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::string gsettings_program = "gsettings";
  std::chrono::milliseconds gsettings_timeout = kGsettingsTimeout;

  [[nodiscard]] static SystemProxySources process();
};

// The lower-case name first, then the upper-case one; set only when non-blank.
[[nodiscard]] std::optional<std::string> read_proxy_env_var(const SystemProxySources& sources,
                                                            std::string_view lower_name);

// `gsettings get SCHEMA KEY`: its standard output, or nothing when it cannot
// start, fails, or outlives the time-out (it is then killed).
[[nodiscard]] std::optional<std::string> read_gsettings_value(const SystemProxySources& sources,
                                                              std::string_view schema,
                                                              std::string_view key);

// The whole detection; nothing when no proxy is found. Blocking (runs children).
[[nodiscard]] std::optional<SystemProxyInfo> get_system_proxy(const SystemProxySources& sources);

// A proxy URL without its user information, for log lines.
[[nodiscard]] std::string strip_proxy_userinfo(std::string_view proxy);

}  // namespace kestrune::proxy
