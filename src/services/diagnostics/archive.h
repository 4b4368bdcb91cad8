#pragma once
// The diagnostics archive: the joined application and engine logs and the
// report, written as a ZIP file with fixed member times and modes.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "app/error.h"

namespace kestrune::diagnostics {

namespace fs = std::filesystem;

// Each copied log keeps at most its newest this many bytes.
inline constexpr std::size_t kMaxCopiedLogBytes = 16U * 1024U * 1024U;

// 0 for an application log (kestrune.log, kestrune_*.log), 1 for an engine
// log (vantoro.log, vantoro.<digits>.log), 2 for anything else.
[[nodiscard]] int classify_log_file_name(std::string_view name);

// Appends one log file to `buffer`, joined with a line feed when the buffer
// does not end with one. Invalid UTF-8 is replaced and secrets are redacted.
// Error: Io "Failed to read {path}: {reason}".
[[nodiscard]] Result<void> append_log_file(std::string& buffer, const fs::path& file);

// (application text, engine text) of the log directory, oldest file first;
// each text capped to its newest kMaxCopiedLogBytes (at a line start).
[[nodiscard]] Result<std::pair<std::string, std::string>> collect_log_files(const fs::path& dir);

// Writes diagnostics.json, logs/kestrune.log and logs/vantoro.log.
[[nodiscard]] Result<void> write_diagnostics_zip(const fs::path& archive,
                                                 const std::string& app_log,
                                                 const std::string& engine_log,
                                                 const nlohmann::json& report);

}  // namespace kestrune::diagnostics
