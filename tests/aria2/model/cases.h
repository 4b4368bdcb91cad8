#pragma once
// Table runner for the engine record tests: every row is read from its text and from
// its parsed value, and the outcome rendered as the compact record or "ERR <message>".

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2::model_test {

struct Case {
  std::string_view input;
  // The record written back compactly, or "ERR " and the error message.
  std::string_view expected;
  // The parsed-value outcome when it differs (a repeated key, an over-long array).
  std::string_view from_value = {};
};

template <class T>
std::string render(const record_io::ReadResult<T>& result, bool from_text) {
  if (!result) {
    // Text errors say where they were found; value errors cannot.
    if (from_text && !result.error().position) return "ERR (no position) " + result.error().message;
    if (!from_text && result.error().position) return "ERR (position) " + result.error().message;
    return "ERR " + result.error().message;
  }
  return record_io::to_text(*result);
}

// Runs every row through `read_text` (text path) and `read_value` (value path).
template <class T, class TextReader, class ValueReader>
void check_cases(const std::vector<Case>& cases, TextReader read_text, ValueReader read_value) {
  for (const auto& [input, expected, from_value] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(render<T>(read_text(input), true), expected);
    const std::string_view value_expected = from_value.empty() ? expected : from_value;
    EXPECT_EQ(render<T>(read_value(nlohmann::json::parse(input)), false), value_expected);
  }
}

// For records whose value path is the generic one.
template <class T>
void check_cases(const std::vector<Case>& cases) {
  check_cases<T>(
      cases, [](std::string_view text) { return record_io::read_text<T>(text); },
      [](nlohmann::json&& value) { return record_io::read_value<T>(std::move(value)); });
}

}  // namespace kestrune::aria2::model_test
