/*
 * Words what a JSON reader met for its error messages: invalid_type joins describe_unexpected's
 * name for the value with the caller's expected text, and float_text spells the doubles.
 */
#include "record_io/describe.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace kestrune::record_io {

std::string float_text(double v) {
  // NaN and infinities return early because their to_chars text has neither "." nor "e" and would
  // be given a ".0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  // Keeps a double from reading like an integer: 3.0 comes out of to_chars as "3" and becomes
  // "3.0", while "1e+20" stays.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string describe_unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case nlohmann::json::value_t::string:
      // Dumping through json adds the quotes and escapes.
      return fmt::format("string {}", nlohmann::json(value.get<std::string>()).dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

}  // namespace kestrune::record_io
