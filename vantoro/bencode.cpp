/*
 * Turns bencoded text into a tree of Bencode nodes in one forward pass, by recursive descent. A
 * single cursor moves through the input: the first byte of a value picks its form, and lists and
 * dictionaries call back into the same routine for their children. Errors travel up as
 * std::unexpected and end the decode at the first problem, so a caller gets a whole tree or none.
 * Strings, keys and raw extents are slices of the input, not copies.
 */
#include "bencode.h"

#include <limits>
#include <unordered_set>

namespace vantoro {
namespace {

class Decoder {
 public:
  Decoder(std::string_view data, BencodeLimits limits) : data_(data), limits_(limits) {}

  std::expected<Bencode, BencodeError> value(std::size_t depth) {
    // The root has depth 0, so a max_depth of 64 admits 65 levels. The bound also caps the
    // recursion, and with it stack use on deeply nested input.
    if (depth > limits_.max_depth)
      return too_large("nesting is deeper than " + std::to_string(limits_.max_depth));
    // The count runs across the whole tree, containers included. Dictionary keys are read by
    // byte_string() directly and don't count.
    if (++values_ > limits_.max_values)
      return too_large("more than " + std::to_string(limits_.max_values) + " values");
    if (pos_ >= data_.size()) return malformed("unexpected end of data");
    const std::size_t start = pos_;
    const char c = data_[pos_];
    Bencode v;
    if (c == 'i') {
      ++pos_;
      auto n = integer('e');
      if (!n) return std::unexpected(n.error());
      v.kind = Bencode::Kind::Integer;
      v.integer = *n;
    } else if (c >= '0' && c <= '9') {
      auto s = byte_string();
      if (!s) return std::unexpected(s.error());
      v.kind = Bencode::Kind::Bytes;
      v.bytes = *s;
    } else if (c == 'l') {
      ++pos_;
      v.kind = Bencode::Kind::List;
      while (true) {
        if (pos_ >= data_.size()) return malformed("unterminated list");
        if (data_[pos_] == 'e') break;
        auto item = value(depth + 1);
        if (!item) return item;
        v.list.push_back(std::move(*item));
      }
      ++pos_;
    } else if (c == 'd') {
      ++pos_;
      v.kind = Bencode::Kind::Dict;
      // Keys should come sorted (BEP 3); while they do, no duplicate is possible.
      // Out-of-order dictionaries exist in the wild and fall back to a set.
      std::unordered_set<std::string_view> seen;
      bool sorted = true;
      while (true) {
        if (pos_ >= data_.size()) return malformed("unterminated dictionary");
        if (data_[pos_] == 'e') break;
        if (data_[pos_] < '0' || data_[pos_] > '9')
          return malformed("dictionary key is not a string");
        auto key = byte_string();
        if (!key) return std::unexpected(key.error());
        // Strict less-than makes an equal neighbour leave the sorted path too. With keys a, c, b,
        // the b triggers the switch: a and c are put in the set, then b is added. With a, a, the
        // second a fails to insert and is reported as a duplicate.
        if (sorted && !v.dict.empty() && !(v.dict.back().first < *key)) {
          sorted = false;
          for (const auto& entry : v.dict) seen.insert(entry.first);
        }
        if (!sorted && !seen.insert(*key).second) return malformed("duplicate dictionary key");
        auto item = value(depth + 1);
        if (!item) return item;
        v.dict.emplace_back(*key, std::move(*item));
      }
      ++pos_;
    } else {
      return malformed("unexpected byte at offset " + std::to_string(pos_));
    }
    // The extent includes the framing: for 4:spam, raw is all six bytes while bytes is only spam.
    v.raw = data_.substr(start, pos_ - start);
    return v;
  }

 private:
  static std::unexpected<BencodeError> malformed(std::string text) {
    return std::unexpected(BencodeError{BencodeError::Kind::Malformed, std::move(text)});
  }
  static std::unexpected<BencodeError> too_large(std::string text) {
    return std::unexpected(BencodeError{BencodeError::Kind::TooLarge, std::move(text)});
  }

  // Decimal digits up to `end`; no leading zeros, no "-0" (BEP 3).
  std::expected<std::int64_t, BencodeError> integer(char end) {
    const std::size_t start = pos_;
    bool negative = false;
    if (pos_ < data_.size() && data_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    const std::size_t digits_start = pos_;
    std::uint64_t value = 0;
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(data_[pos_] - '0');
      // Tested before multiplying, so value never exceeds limit. For a positive number,
      // 922337203685477580 may still take a 7 but not an 8.
      if (value > (limit - digit) / 10) return malformed("integer out of range");
      value = value * 10 + digit;
      ++pos_;
    }
    const std::size_t n = pos_ - digits_start;
    if (n == 0) return malformed("integer without digits at offset " + std::to_string(start));
    if (n > 1 && data_[digits_start] == '0') return malformed("integer with a leading zero");
    if (negative && value == 0) return malformed("negative zero");
    if (pos_ >= data_.size() || data_[pos_] != end) return malformed("unterminated integer");
    ++pos_;
    // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
    // directly.
    if (negative)
      return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
  }

  std::expected<std::string_view, BencodeError> byte_string() {
    auto len = integer(':');
    if (!len) return std::unexpected(len.error());
    if (*len < 0) return malformed("negative string length");
    const auto n = static_cast<std::uint64_t>(*len);
    // Comparing with the bytes left, rather than adding n to pos_, can't overflow on a huge
    // length.
    if (n > data_.size() - pos_) return malformed("string runs past the end of data");
    const auto s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  std::string_view data_;
  BencodeLimits limits_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

// A linear scan in encoded order. It gives null for a missing key and for nodes that aren't
// dictionaries, whose dict stays empty. The pointer refers into this node and lasts only while
// dict is unchanged.
const Bencode* Bencode::find(std::string_view key) const {
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::expected<Bencode, BencodeError> decode_bencode(std::string_view data, BencodeLimits limits) {
  return Decoder(data, limits).value(0);
}

}  // namespace vantoro
