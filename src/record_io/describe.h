#pragma once
// How a JSON reader names what it found and what it wanted, in the wording our
// error texts use everywhere ("invalid type: integer `5`, expected a string").

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kestrune::record_io {

// "integer `5`", "string \"x\"", "boolean `true`", "floating point `1.5`",
// "null", "sequence", "map".
[[nodiscard]] std::string describe_unexpected(const nlohmann::json& value);

// "invalid type: {found}, expected {expected}"
[[nodiscard]] std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// Shortest round-trip text of a double, always with "." or an exponent ("1.0", "1e+20").
[[nodiscard]] std::string float_text(double v);

}  // namespace kestrune::record_io
