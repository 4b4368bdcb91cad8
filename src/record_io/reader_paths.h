#pragma once
// The two ways json/reader.h reads text, apart, for tests and benchmarks.
// read_text_into() tries the direct reader first and, only when the text is
// not one it accepts, reads it again with the reference reader for the error
// text and position.

#include <optional>
#include <string_view>

#include "record_io/reader.h"

namespace kestrune::record_io::detail {

// Reads well-formed text that fits `type` straight from the bytes. False when
// the text is malformed or does not fit; `target` is then partly written.
[[nodiscard]] bool read_text_direct(std::string_view text, const TypeDesc& type, void* target);

// The reference reader (nlohmann-json's SAX parser under the record rules),
// which words every error.
[[nodiscard]] std::optional<ReadError> read_text_reference(std::string_view text,
                                                           const TypeDesc& type, void* target);

}  // namespace kestrune::record_io::detail
