#pragma once
// The compact writers of json/writer.h for text that leaves the program as a
// reply (the page, the HTTP API): a string that is not valid UTF-8 gets U+FFFD
// for each maximal ill-formed subsequence (Unicode 15, 3.9), as nlohmann::json's
// dump with error_handler_t::replace does. So a record written here is valid
// UTF-8 and the same JSON value as its `to_value` tree written that way.

#include <string>
#include <string_view>

#include "record_io/reader.h"

namespace kestrune::record_io {

void write_valid_utf8_string(std::string& out, std::string_view s);

// True when `s` is written between its quotes as it stands: no byte to escape
// and none of 0x80 and above (which the writers above check or replace).
[[nodiscard]] bool is_plain_string(std::string_view s);

namespace detail {
void write_valid_utf8_text(std::string& out, const TypeDesc& type, const void* value);
}  // namespace detail

template <class T>
void write_valid_utf8_text(std::string& out, const T& value) {
  detail::write_valid_utf8_text(out, type_desc<T>(), &value);
}

}  // namespace kestrune::record_io
