#pragma once
// The rendering guard: before the web engine starts, settle the environment
// variables WebKitGTK reads (NVIDIA explicit sync under Wayland, the software
// rendering fallback) and drop the ones a relaunch inherited from us.
//
// It runs first thing in the process, before any other thread exists, and
// works over an injected environment so tests never touch the real one.

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/paths.h"
#include "services/config/config_json.h"

namespace kestrune::gpu_guard {

inline constexpr std::string_view kGdkBackend = "GDK_BACKEND";
inline constexpr std::string_view kSessionType = "XDG_SESSION_TYPE";
inline constexpr std::string_view kNvDisableExplicitSync = "__NV_DISABLE_EXPLICIT_SYNC";
inline constexpr std::string_view kDisableDmabufRenderer = "WEBKIT_DISABLE_DMABUF_RENDERER";
inline constexpr std::string_view kDisableCompositingMode = "WEBKIT_DISABLE_COMPOSITING_MODE";
inline constexpr std::string_view kSelfSetMarker = "_DESKTOP_WEBKIT_RENDERING_SELF_SET";
inline constexpr std::string_view kNvidiaModulePath = "/sys/module/nvidia";

// The process environment and the probes the guard uses.
struct GuardEnvironment {
  EnvLookup get;  // nullopt when unset; the raw bytes otherwise
  std::function<void(const std::string& name, const std::string& value)> set;
  std::function<void(const std::string& name)> unset;
  std::function<bool(const fs::path&)> path_exists;
  config::TextReader read_text;
  std::function<void(std::string_view message)> early_log;
};
// The real process environment, /sys and write_early_log_line.
[[nodiscard]] GuardEnvironment process_guard_environment();

// Steps in order: Wayland decision, NVIDIA explicit sync, marker and inherited
// overrides, software-rendering preference. Never fails.
void apply_rendering_guard(const GuardEnvironment& env);

// How an override variable is shown in the external-overrides line: None or Some("value").
[[nodiscard]] std::string describe_env_value(const std::optional<std::string>& value);

}  // namespace kestrune::gpu_guard
