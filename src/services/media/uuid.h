#pragma once
// Identifiers of media capture (operations, submissions, captures): UUIDs read
// in four written forms and compared by value.
//
//   auto id = media::Uuid::parse("{6FA459EA-EE8A-3CA4-894E-DB77E160355E}");
//   id->to_string();   // "6fa459ea-ee8a-3ca4-894e-db77e160355e"
//   media::Uuid::random_v4();

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "record_io/reader.h"

namespace kestrune::media {

class Uuid {
 public:
  Uuid() = default;

  // 32 hexadecimal digits in either case, plain or grouped 8-4-4-4-12 by
  // hyphens; the grouped form also inside braces or after "urn:uuid:".
  [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
  // A random (version 4) UUID.
  [[nodiscard]] static Uuid random_v4();

  // 36 characters: lower-case digits grouped 8-4-4-4-12.
  [[nodiscard]] std::string to_string() const;
  // 32 lower-case digits without hyphens.
  [[nodiscard]] std::string to_simple_string() const;
  [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// JSON: a string in any of the forms parse() reads; written in the 36-character form.
const record_io::TypeDesc& json_text(const Uuid*);

}  // namespace kestrune::media

template <>
struct std::hash<kestrune::media::Uuid> {
  std::size_t operator()(const kestrune::media::Uuid& id) const noexcept;
};
