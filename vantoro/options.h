#pragma once
// Option names: which ones aria2c 1.36 understands, and how the engine's own
// names are spelled for it. Used for the configuration file and for the option
// objects of RPC calls alike.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantoro {

using OptionList = std::vector<std::pair<std::string, std::string>>;

// True for every option name aria2c 1.36 accepts (`aria2c --help=#all`).
[[nodiscard]] bool is_aria2c_option(std::string_view name);

// aria2c refuses "trace"; its most verbose level is "debug".
[[nodiscard]] std::string aria2c_log_level(std::string_view level);

// Appends what `name=value` becomes for aria2c to `out`: nothing (the option is
// engine-only; its name is added to `dropped`), the same option, or the
// option(s) aria2c spells differently.
void translate_option(std::string_view name, std::string_view value, OptionList& out,
                      std::vector<std::string>& dropped);

}  // namespace vantoro
