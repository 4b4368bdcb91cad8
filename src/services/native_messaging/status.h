#pragma once
// The native-messaging status report of the diagnostics: what the start-up
// registration recorded and what is on disk now. It only reads.
//
//   auto report = native_messaging::native_messaging_status_task(state, env);  // blocking pool

#include <nlohmann/json_fwd.hpp>

#include "services/native_messaging/registration.h"

namespace kestrune::native_messaging {

// { "host", "startup": {status[, report]}, "current": {launcher, manifests} | {error} }.
// Never fails: every failure is reported inside the JSON. `state` may be null
// (not registered), which reads as "pending".
[[nodiscard]] nlohmann::json native_messaging_status_task(const RegistrationState* state,
                                                          const RegistrationEnvironment& env);

[[nodiscard]] nlohmann::json failure_json(const RegistrationFailure& failure);
[[nodiscard]] nlohmann::json report_json(const RegistrationReport& report);
[[nodiscard]] nlohmann::json launcher_status(const fs::path& launcher,
                                             const std::optional<fs::path>& home);
[[nodiscard]] nlohmann::json parse_manifest(const HostRegistration& registration,
                                            const fs::path& launcher,
                                            const std::optional<fs::path>& home);

}  // namespace kestrune::native_messaging
