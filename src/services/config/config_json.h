#pragma once
// config.json read straight from its file, before the stores, the shell or the
// run time exist: the rendering guard and the start-up log level need two of
// its preferences that early. Works over an injected environment and file
// reader, so tests never touch the real ones.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "app/paths.h"

namespace kestrune::config {

// Reads a whole file; nullopt when it cannot be read.
using TextReader = std::function<std::optional<std::string>(const fs::path&)>;
[[nodiscard]] TextReader file_text_reader();

// Where the start-up reads of config.json come from.
struct ConfigSource {
  EnvLookup env;
  TextReader read_text;
};
[[nodiscard]] ConfigSource process_config_source();

// <data dir>/dev.morrowvale.kestrune/config.json parsed as JSON, or nullopt
// on any failure (no data directory, unreadable, not JSON). Logs nothing.
[[nodiscard]] std::optional<nlohmann::json> read_config_json_directly(const ConfigSource& source);

}  // namespace kestrune::config
