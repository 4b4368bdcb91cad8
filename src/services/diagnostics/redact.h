#pragma once
// Texts made safe for a support archive: secrets removed from configuration
// values and log lines, bytes that are not UTF-8 replaced.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace kestrune::diagnostics {

// The environment variable as lossy UTF-8 text; nothing when unset.
[[nodiscard]] std::optional<std::string> read_env_var_lossy(const char* name);

// A redacted copy of `value`, judged by the key it is stored under: values of
// secret-like keys become "[REDACTED]", URLs lose user info, query and
// fragment, and paths under dir/path keys have the home directory shown as "~".
// `home` is the user's home directory (none: nothing is rewritten).
[[nodiscard]] nlohmann::json redact_secrets(std::string_view key, const nlohmann::json& value,
                                            const std::optional<std::string>& home);
// The same with the process's home directory.
[[nodiscard]] nlohmann::json redact_secrets(std::string_view key, const nlohmann::json& value);

// One log line with its secrets removed: URL user info, query and fragment,
// bearer and basic credentials, and values of secret-like "key=value" or
// "key": "value" pairs.
[[nodiscard]] std::string redact_log_text(std::string_view text);

}  // namespace kestrune::diagnostics
