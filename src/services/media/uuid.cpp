/*
 * Converts UUIDs between text and sixteen raw bytes. Parsing strips a wrapper, checks the hyphens
 * and decodes the remaining digits; writing always gives lower case. The JSON description uses the
 * same two conversions, so JSON accepts what parse accepts.
 */
#include "services/media/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace kestrune::media {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, no separators.
bool from_digits(std::string_view digits, std::array<std::uint8_t, 16>& bytes) {
  if (digits.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    // Earlier bytes may already be written when this fails; parse then drops its local Uuid, so no
    // partial value gets out.
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "6f" gives 6 << 4 | 15, which is 111.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_into(std::string_view text, Uuid& out) {
  auto parsed = Uuid::parse(text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

void format_into(std::string& out, const Uuid& id) {
  out += id.to_string();
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // 38 is the 36-character grouped form plus two braces.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    // 45 is 36 plus the nine characters of the prefix, which must be in lower case.
    text = text.substr(9);
  } else if (text.size() != 36 && text.size() != 32) {
    return std::nullopt;
  }
  // The braced and URN forms hold the grouped form only.
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison catches both faults: a missing hyphen at a group boundary and a stray one
      // elsewhere.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  Uuid id;
  if (!from_digits(digits, id.bytes_)) return std::nullopt;
  return id;
}

Uuid Uuid::random_v4() {
  uuid_t raw;
  // libuuid sets the version and variant bits itself.
  uuid_generate_random(raw);
  Uuid id;
  std::memcpy(id.bytes_.data(), raw, 16);
  return id;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 lands at characters 8, 13, 18 and 23, the places parse
    // checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0f]);
  }
  return out;
}

std::string Uuid::to_simple_string() const {
  std::string out;
  out.reserve(32);
  for (const std::uint8_t b : bytes_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

const kestrune::record_io::TypeDesc& json_text(const Uuid*) {
  static const kestrune::record_io::TypeDesc desc =
      kestrune::record_io::text_type<Uuid, &parse_into, &format_into>("a UUID");
  return desc;
}

}  // namespace kestrune::media

std::size_t std::hash<kestrune::media::Uuid>::operator()(
    const kestrune::media::Uuid& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // Multiplying one half keeps two equal halves from cancelling to zero in the XOR.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
