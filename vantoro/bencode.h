#pragma once
// A strict bencode decoder (BEP 3). Byte strings are views into the input,
// which must outlive the tree; every value remembers its raw extent so the info
// dictionary can be hashed exactly as it was encoded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantoro {

struct Bencode {
  enum class Kind : std::uint8_t { Integer, Bytes, List, Dict };

  Kind kind = Kind::Integer;
  std::int64_t integer = 0;
  std::string_view bytes;
  std::vector<Bencode> list;
  std::vector<std::pair<std::string_view, Bencode>> dict;
  std::string_view raw;  // the whole encoded value

  [[nodiscard]] const Bencode* find(std::string_view key) const;
  [[nodiscard]] bool is_int() const { return kind == Kind::Integer; }
  [[nodiscard]] bool is_bytes() const { return kind == Kind::Bytes; }
  [[nodiscard]] bool is_list() const { return kind == Kind::List; }
  [[nodiscard]] bool is_dict() const { return kind == Kind::Dict; }
};

struct BencodeLimits {
  std::size_t max_depth = 64;
  std::size_t max_values = 1'000'000;
};

struct BencodeError {
  enum class Kind : std::uint8_t { Malformed, TooLarge };
  Kind kind = Kind::Malformed;
  std::string message;
};

// Decodes the first value of `data`; bytes after it are ignored, as torrent
// readers commonly do.
[[nodiscard]] std::expected<Bencode, BencodeError> decode_bencode(std::string_view data,
                                                                  BencodeLimits limits = {});

}  // namespace vantoro
