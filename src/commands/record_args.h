#pragma once
// Command arguments described for the record reader (json/reader.h): records,
// enumerations and types with several JSON forms decode through the reader, so
// their errors read like every other record's ("missing field `url`",
// "invalid value: integer `256`, expected u8").

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/dispatcher.h"
#include "record_io/reader.h"

namespace kestrune::commands {

template <class T>
concept DescribedArgument =
    kestrune::record_io::detail::HasRecord<T> || kestrune::record_io::detail::HasEnum<T> ||
    kestrune::record_io::detail::HasText<T> || kestrune::record_io::detail::HasCustom<T>;

template <DescribedArgument T>
struct ArgDecoder<T> {
  static std::expected<T, std::string> decode(const nlohmann::json& v) {
    // A parsed value carries no text position: the reason is the message alone.
    auto read = kestrune::record_io::read_value<T>(nlohmann::json(v));
    if (!read) return std::unexpected(std::move(read.error().message));
    return std::move(*read);
  }
};

}  // namespace kestrune::commands
