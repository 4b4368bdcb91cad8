#pragma once
// A string as JSON text (RFC 8259 section 7) for the hand-written writers of
// the program, the engine and the browser launcher: '"', '\' and the C0
// controls are escaped (the short forms where JSON has them, else \u00xx),
// everything else is written as it stands. What happens to bytes that are not
// UTF-8 is the caller's choice.
//
//   append_json_string(out, name, JsonUtf8::ReplaceEachSubpart);

#include <string>
#include <string_view>

namespace kestrune {

enum class JsonUtf8 {
  Keep,                // bytes of 0x80 and above pass unchecked
  ReplaceEachSubpart,  // one U+FFFD per maximal ill-formed subpart (as nlohmann::json's replace)
  ReplaceEachByte,     // one U+FFFD per byte that starts no well-formed sequence
};

// Appends `s` between double quotes.
void append_json_string(std::string& out, std::string_view s, JsonUtf8 invalid);

[[nodiscard]] std::string json_string(std::string_view s, JsonUtf8 invalid);

}  // namespace kestrune
