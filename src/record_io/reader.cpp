/*
 * Reads JSON into C++ objects by following type descriptions, and words the error when the input
 * does not fit. Text goes first to DirectReader, a recursive reader that answers yes or no; after
 * a no, TextReader reads the same text again through nlohmann's SAX parser to produce the message
 * with its line and column. A value that is already parsed takes from_value instead, which has no
 * positions to report. The three share apply_scalar, the required-field checks and the wording
 * helpers, so a rule changed in one path has to be changed in the others too. Descriptions are
 * held by pointer and must outlive the read.
 */
#include "record_io/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "record_io/byte_scan.h"
#include "record_io/describe.h"
#include "record_io/reader_paths.h"

namespace kestrune::record_io {

std::string ReadError::display() const {
  // Errors from already parsed values carry no position, so their message stands alone.
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// ---- descriptions ------------------------------------------------------------------

namespace {

// Marks a free slot in the hash table. Field numbers stay below 64, so none of them can be
// mistaken for it.
constexpr std::uint8_t kEmptySlot = 0xff;

std::uint32_t hash_key(std::string_view key) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (const char c : key) {
    // The cast keeps bytes of 0x80 and above from being sign-extended before they are mixed in.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// Builds the description with its open-addressing table from key to field number. The member type
// stores the address of this object, so the description is usable only while it stays where it was
// constructed. The order of the fields matters: it is the order of elements when the record is
// written as an array.
RecordDesc::RecordDesc(std::string_view record_name, std::initializer_list<FieldDesc> record_fields,
                       UnknownKeys unknown)
    : name(record_name),
      expecting(fmt::format("struct {}", record_name)),
      length_text(fmt::format("struct {} with {} element{}", record_name, record_fields.size(),
                              record_fields.size() == 1 ? "" : "s")),
      fields(record_fields),
      unknown_keys(unknown),
      type{.kind = Kind::Record, .expecting = expecting, .record = this} {
  // The reader keeps one bit per field to catch duplicates.
  assert(fields.size() <= 64);
  // The capacity is a power of two so that the mask can stand in for a modulo, and at least twice
  // the field count so that free slots remain to end a probe. Five fields give max(8, 10) = 10,
  // rounded up to 16 slots and a mask of 15.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(8, fields.size() * 2));
  slots_.assign(capacity, kEmptySlot);
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // On a collision the field goes to the next free slot, wrapping at the end. field_index has to
    // walk in the same way, or it would miss displaced keys.
    std::size_t h = hash_key(fields[i].key) & mask_;
    while (slots_[h] != kEmptySlot) h = (h + 1) & mask_;
    slots_[h] = static_cast<std::uint8_t>(i);
  }
}

// Looks a key up by linear probing and returns fields.size() when the record has no such field;
// callers compare against that value. The stored key is compared in full, as different keys may
// share a slot.
std::size_t RecordDesc::field_index(std::string_view key) const {
  std::size_t h = hash_key(key) & mask_;
  while (slots_[h] != kEmptySlot) {
    if (fields[slots_[h]].key == key) return slots_[h];
    h = (h + 1) & mask_;
  }
  return fields.size();
}

// The position of a name in the list is the number handed to set, so the names must stay in the
// order that the set and get functions count in.
EnumDesc::EnumDesc(std::initializer_list<std::string_view> variant_names,
                   void (*set_fn)(void*, std::size_t), std::size_t (*get_fn)(const void*))
    : names(variant_names),
      set(set_fn),
      get(get_fn),
      type{.kind = Kind::Enum, .expecting = "variant identifier", .enumeration = this} {}

// Describes a target that is itself a std::optional<std::uint64_t>. It differs from an Optional
// around U64 in that a negative integer clears the target instead of being an error.
const TypeDesc* u64_or_absent_when_negative() {
  static const TypeDesc desc{.kind = Kind::U64OrAbsentWhenNegative, .expecting = "u64"};
  return &desc;
}

namespace detail {

// This and the descriptions below are function-local statics: built on first use, whatever the
// initialisation order of other files, and at a fixed address that other descriptions can point
// to.
const TypeDesc& string_desc() {
  static const TypeDesc desc{.kind = Kind::String, .expecting = "a string"};
  return desc;
}
const TypeDesc& bool_desc() {
  static const TypeDesc desc{.kind = Kind::Bool, .expecting = "a boolean"};
  return desc;
}
const TypeDesc& u64_desc() {
  static const TypeDesc desc{.kind = Kind::U64, .expecting = "u64"};
  return desc;
}
const TypeDesc& u32_desc() {
  static const TypeDesc desc{.kind = Kind::U32, .expecting = "u32"};
  return desc;
}
const TypeDesc& u8_desc() {
  static const TypeDesc desc{.kind = Kind::U8, .expecting = "u8"};
  return desc;
}
const TypeDesc& i64_desc() {
  static const TypeDesc desc{.kind = Kind::I64, .expecting = "i64"};
  return desc;
}
const TypeDesc& f64_desc() {
  static const TypeDesc desc{.kind = Kind::F64, .expecting = "f64"};
  return desc;
}
const TypeDesc& value_desc() {
  static const TypeDesc desc{.kind = Kind::Value, .expecting = "any valid JSON value"};
  return desc;
}
const TypeDesc& string_map_desc() {
  static const TypeDesc desc{.kind = Kind::StringMap, .expecting = "a map"};
  return desc;
}

// Wraps a type that may be null. The expected text is the inner type's, so a wrong value is
// reported as if the wrapper were not there. The address of inner is kept, so it must outlive the
// result.
TypeDesc make_optional(const TypeDesc& inner, void* (*emplace)(void*), void (*reset)(void*),
                       const void* (*get)(const void*, std::size_t),
                       std::size_t (*size)(const void*)) {
  return TypeDesc{.kind = Kind::Optional,
                  .expecting = inner.expecting,
                  .inner = &inner,
                  .emplace = emplace,
                  .reset = reset,
                  .get = get,
                  .size = size};
}

// Describes a sequence whose elements are read into whatever emplace returns. reserve may be null,
// and the readers test it before calling. As with make_optional, inner is kept by address.
TypeDesc make_list(const TypeDesc& inner, void* (*emplace)(void*), void (*reset)(void*),
                   const void* (*get)(const void*, std::size_t), std::size_t (*size)(const void*),
                   void (*reserve)(void*, std::size_t)) {
  return TypeDesc{.kind = Kind::List,
                  .expecting = "a sequence",
                  .inner = &inner,
                  .emplace = emplace,
                  .reset = reset,
                  .get = get,
                  .size = size,
                  .reserve = reserve};
}

}  // namespace detail

// ---- shared wording ----------------------------------------------------------------

namespace {

using nlohmann::json;

// What a reader found, in the words of its error texts.
struct Found {
  // Selects which of the members below is meaningful. Int and Uint are separate because neither
  // 64-bit type covers the other's range: -1 needs the signed one and 18446744073709551615 the
  // unsigned one.
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Seq, Map };
  Type type;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  // Points at a string owned by the reader and is not const, because apply_scalar moves the text
  // out instead of copying it.
  std::string* s = nullptr;
};

// The replace handler substitutes U+FFFD for invalid UTF-8; with the default handler dump would
// throw while an error is being worded.
std::string describe_string(const std::string& s) {
  return "string " + json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string describe(const Found& v) {
  switch (v.type) {
    case Found::Type::Null:
      return "null";
    case Found::Type::Bool:
      return fmt::format("boolean `{}`", v.b ? "true" : "false");
    case Found::Type::Int:
      return fmt::format("integer `{}`", v.i);
    case Found::Type::Uint:
      return fmt::format("integer `{}`", v.u);
    case Found::Type::Float:
      return fmt::format("floating point `{}`", float_text(v.f));
    case Found::Type::String:
      return describe_string(*v.s);
    case Found::Type::Seq:
      return "sequence";
    case Found::Type::Map:
      return "map";
  }
  return "unknown value";
}

std::string invalid_type_text(const Found& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Used where the JSON type fits but the value does not, such as -1 for an unsigned field;
// invalid_type_text covers the wrong JSON type.
std::string invalid_value_text(const Found& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string missing_field_text(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string unknown_field_text(std::string_view key, const RecordDesc& r) {
  std::string expected;
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += fmt::format("`{}`", r.fields[i].key);
  }
  return fmt::format("unknown field `{}`, expected one of {}", key, expected);
}

// The wording depends on how many variants exist. With names a and b the text ends in "expected
// `a` or `b`"; with a third name c it ends in "expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view value, const EnumDesc& e) {
  std::string expected;
  switch (e.names.size()) {
    case 0:
      expected = "there are no variants";
      break;
    case 1:
      expected = fmt::format("expected `{}`", e.names[0]);
      break;
    case 2:
      expected = fmt::format("expected `{}` or `{}`", e.names[0], e.names[1]);
      break;
    default:
      expected = "expected one of ";
      for (std::size_t i = 0; i < e.names.size(); ++i) {
        if (i > 0) expected += ", ";
        expected += fmt::format("`{}`", e.names[i]);
      }
  }
  return fmt::format("unknown variant `{}`, {}", value, expected);
}

// An enumeration may also be written as an object whose one member is the
// variant name with the value null ({"browser": null}).
constexpr std::string_view kEnumObjectExpecting = "map with a single key";
// What the single member of an enumeration object must hold: null, as the variants carry no data.
constexpr std::string_view kUnitExpecting = "unit";

std::optional<std::size_t> variant_index(const EnumDesc& e, std::string_view name) {
  for (std::size_t i = 0; i < e.names.size(); ++i) {
    if (e.names[i] == name) return i;
  }
  return std::nullopt;
}

// The first required field from `from` on, as the array form reports it; npos when none.
std::size_t first_required_in_array(const RecordDesc& r, std::size_t from) {
  for (std::size_t i = from; i < r.fields.size(); ++i) {
    if (r.fields[i].required_in_array()) return i;
  }
  return std::string::npos;
}

// Reports the first required field, in declaration order, whose bit in seen is not set. Bit i
// stands for field i, which is why a record may have no more than 64 fields.
std::optional<std::string> check_required_in_object(const RecordDesc& r, std::uint64_t seen) {
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    if (r.fields[i].required_in_object() && (seen & (std::uint64_t{1} << i)) == 0) {
      return missing_field_text(r.fields[i].key);
    }
  }
  return std::nullopt;
}

// Checks an array that ended after given elements. The length reported is the index of the first
// required field left out, not the number given: with fields a, b and c, where b may be missing,
// the array [1] gives "invalid length 2", since c at index 2 is the one lacking.
std::optional<std::string> check_short_array(const RecordDesc& r, std::size_t given) {
  const std::size_t missing = first_required_in_array(r, given);
  if (missing == std::string::npos) return std::nullopt;
  return fmt::format("invalid length {}, expected {}", missing, r.length_text);
}

// An unsigned integer of at most U's range: a negative or larger integer is an
// invalid value, anything else an invalid type.
template <class U>
std::optional<std::string> apply_bounded_unsigned(const TypeDesc& t, void* target, const Found& v) {
  // For U = uint8_t, 300 passes the type test and then exceeds 255, giving "invalid value: integer
  // `300`, expected u8". A value of 1.5 is a Float and gives an invalid type instead.
  std::uint64_t n = 0;
  if (v.type == Found::Type::Uint) {
    n = v.u;
  } else if (v.type == Found::Type::Int) {
    if (v.i < 0) return invalid_value_text(v, t.expecting);
    n = static_cast<std::uint64_t>(v.i);
  } else {
    return invalid_type_text(v, t.expecting);
  }
  if (n > std::numeric_limits<U>::max()) return invalid_value_text(v, t.expecting);
  *static_cast<U*>(target) = static_cast<U>(n);
  return std::nullopt;
}

// Scalars shared by both paths: sets `target` of kind `t` from a scalar, or explains why not.
// Optional wrappers are unwrapped by the caller.
std::optional<std::string> apply_scalar(const TypeDesc& t, void* target, const Found& v) {
  // A case that returns has settled the value. A case that breaks falls through to the shared
  // invalid-type error at the end, so break here means that the JSON type does not fit.
  switch (t.kind) {
    case Kind::String:
      if (v.type == Found::Type::String) {
        *static_cast<std::string*>(target) = std::move(*v.s);
        return std::nullopt;
      }
      break;
    case Kind::Bool:
      if (v.type == Found::Type::Bool) {
        *static_cast<bool*>(target) = v.b;
        return std::nullopt;
      }
      break;
    case Kind::U64:
      if (v.type == Found::Type::Uint) {
        *static_cast<std::uint64_t*>(target) = v.u;
        return std::nullopt;
      }
      // Text yields Int for numbers with a minus sign, but a json value built in code may hold a
      // non-negative number as signed, so the sign is tested instead of assumed.
      if (v.type == Found::Type::Int) {
        if (v.i >= 0) {
          *static_cast<std::uint64_t*>(target) = static_cast<std::uint64_t>(v.i);
          return std::nullopt;
        }
        return invalid_value_text(v, t.expecting);
      }
      break;
    case Kind::U32:
      return apply_bounded_unsigned<std::uint32_t>(t, target, v);
    case Kind::U8:
      return apply_bounded_unsigned<std::uint8_t>(t, target, v);
    case Kind::Custom: {
      // A custom type has a single entry point that takes a json value, so the scalar is wrapped
      // in one first. Null is passed on as well, leaving read_value to decide about it.
      json value;
      (void)apply_scalar(detail::value_desc(), &value, v);  // a scalar always fits a value
      return t.read_value(value, target);
    }
    case Kind::Text:
      if (v.type == Found::Type::String) {
        if (t.parse_text(*v.s, target)) return std::nullopt;
        return invalid_value_text(v, t.expecting);
      }
      break;
    case Kind::I64:
      if (v.type == Found::Type::Int) {
        *static_cast<std::int64_t*>(target) = v.i;
        return std::nullopt;
      }
      if (v.type == Found::Type::Uint) {
        // The comparison is made unsigned, before the cast: 9223372036854775808 is one above the
        // signed maximum and would otherwise turn negative.
        if (v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          *static_cast<std::int64_t*>(target) = static_cast<std::int64_t>(v.u);
          return std::nullopt;
        }
        return invalid_value_text(v, t.expecting);
      }
      break;
    case Kind::F64:
      if (v.type == Found::Type::Float) {
        *static_cast<double*>(target) = v.f;
        return std::nullopt;
      }
      // Whole numbers are accepted for a double, so 5 reads as 5.0. Integers beyond 2^53 may be
      // rounded by the conversion.
      if (v.type == Found::Type::Int) {
        *static_cast<double*>(target) = static_cast<double>(v.i);
        return std::nullopt;
      }
      if (v.type == Found::Type::Uint) {
        *static_cast<double*>(target) = static_cast<double>(v.u);
        return std::nullopt;
      }
      break;
    case Kind::U64OrAbsentWhenNegative: {
      auto& out = *static_cast<std::optional<std::uint64_t>*>(target);
      if (v.type == Found::Type::Null) {
        out.reset();
        return std::nullopt;
      }
      if (v.type == Found::Type::Uint) {
        out = v.u;
        return std::nullopt;
      }
      if (v.type == Found::Type::Int) {
        if (v.i >= 0) {
          out = static_cast<std::uint64_t>(v.i);
        } else {
          // A negative number counts as absent and clears what an earlier value left in the
          // target.
          out.reset();
        }
        return std::nullopt;
      }
      break;
    }
    case Kind::Enum:
      if (v.type == Found::Type::String) {
        const EnumDesc& e = *t.enumeration;
        for (std::size_t i = 0; i < e.names.size(); ++i) {
          if (e.names[i] == *v.s) {
            e.set(target, i);
            return std::nullopt;
          }
        }
        // A string that names no variant gets the list of names, not the general invalid-type
        // text.
        return unknown_variant_text(*v.s, e);
      }
      break;
    case Kind::Value:
      switch (v.type) {
        case Found::Type::Null:
          *static_cast<json*>(target) = nullptr;
          break;
        case Found::Type::Bool:
          *static_cast<json*>(target) = v.b;
          break;
        case Found::Type::Int:
          *static_cast<json*>(target) = v.i;
          break;
        case Found::Type::Uint:
          *static_cast<json*>(target) = v.u;
          break;
        case Found::Type::Float:
          *static_cast<json*>(target) = v.f;
          break;
        case Found::Type::String:
          *static_cast<json*>(target) = std::move(*v.s);
          break;
        case Found::Type::Seq:
        case Found::Type::Map:
          break;  // containers are not scalars
      }
      return std::nullopt;
    case Kind::StringMap:
    case Kind::Optional:
    case Kind::List:
    case Kind::Record:
      break;
  }
  // Reached by the kinds that need a container and by scalars of the wrong JSON type.
  return invalid_type_text(v, t.expecting);
}

// Position of the text reader: the iterator marks every byte the parser looks at, so
// a callback knows how far the text has been read.
class MarkingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  MarkingIterator() = default;
  // Copies of the iterator share one mark through the pointer, so the reader sees the latest byte
  // looked at, whichever copy the parser used.
  MarkingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const {
    *mark_ = p_;
    return *p_;
  }
  MarkingIterator& operator++() {
    ++p_;
    return *this;
  }
  MarkingIterator operator++(int) {
    MarkingIterator old = *this;
    ++p_;
    return old;
  }
  // The mark plays no part in equality; reaching the end is decided by position alone. The end
  // iterator is not dereferenced, so at the end of the text the mark stays on the last byte.
  bool operator==(const MarkingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** mark_ = nullptr;
};

// ---- reading text ------------------------------------------------------------------

class TextReader {
 public:
  // Receives SAX events and keeps a stack of frames, one for each open container that is being
  // read and one for a whole skipped subtree. A value asks next_slot where it belongs, a container
  // then pushes its own frame, and the end events check and pop it. The first error stops the
  // parse. The text is not copied and must outlive the reader.
  TextReader(std::string_view text, const TypeDesc& root, void* target)
      : text_(text), root_{&root, target} {
    frames_.reserve(16);
  }

  std::optional<ReadError> run() {
    const char* begin = text_.data();
    // The returned bool is not needed: the callbacks return false only after error_ has been set,
    // so an empty error_ means that the text was read completely.
    json::sax_parse(MarkingIterator(begin, &mark_), MarkingIterator(begin + text_.size(), &mark_),
                    this);
    return std::move(error_);
  }

  // ---- the SAX interface of nlohmann-json
  bool null() {
    // number_ is set before the event is handled, because a failure in there computes its position
    // through consumed(), which depends on it.
    number_ = false;
    return scalar(Found{.type = Found::Type::Null});
  }
  bool boolean(bool b) {
    number_ = false;
    return scalar(Found{.type = Found::Type::Bool, .b = b});
  }
  bool number_integer(std::int64_t i) {
    number_ = true;
    return scalar(Found{.type = Found::Type::Int, .i = i});
  }
  bool number_unsigned(std::uint64_t u) {
    number_ = true;
    return scalar(Found{.type = Found::Type::Uint, .u = u});
  }
  bool number_float(double f, const std::string&) {
    number_ = true;
    return scalar(Found{.type = Found::Type::Float, .f = f});
  }
  bool string(std::string& s) {
    number_ = false;
    return scalar(Found{.type = Found::Type::String, .s = &s});
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) {
    number_ = false;
    return start_container(true);
  }
  bool start_array(std::size_t) {
    number_ = false;
    return start_container(false);
  }
  bool key(std::string& k);
  bool end_object();
  bool end_array();
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex);

 private:
  // Where the next value goes and what it has to be.
  struct Slot {
    const TypeDesc* type;  // nullptr: skip the value
    void* target;
  };

  // What the innermost open container is being read as. The same bracket can mean several of
  // these: an object may be a record, a string map, a plain value or an enumeration.
  enum class FrameType : std::uint8_t {
    RecordObject,
    RecordArray,
    List,
    StringMap,
    ValueObject,
    ValueArray,
    EnumObject,
    Skip,
    // A custom type's value, collected whole by the Value frame above it.
    Custom,
  };

  // Stands in index while the pending member of a record object is unknown and its value is to be
  // skipped.
  static constexpr std::uint32_t kNoField = 0xffffffffu;

  struct Frame {
    FrameType type;
    const TypeDesc* desc;
    void* target;
    // Stays valid while the member is read, since both maps are node-based and the value is the
    // only thing written until the next key.
    void* pending = nullptr;  // StringMap, ValueObject: where the next value goes
    std::uint32_t index = 0;  // RecordObject: pending field; RecordArray: next field;
                              // EnumObject: members met; Skip: open containers
    std::uint64_t seen = 0;   // record fields met so far
  };

  bool scalar(const Found& v);
  bool start_container(bool object);
  bool finish_custom();
  bool next_slot(Slot& slot);
  bool fail(std::string message);
  bool fail_at(std::string message, std::size_t consumed);
  [[nodiscard]] std::size_t consumed() const;
  [[nodiscard]] TextPosition position_of(std::size_t consumed) const;
  [[nodiscard]] char last_significant_before(std::size_t end) const;
  std::string syntax_message(std::size_t position, const std::string& what, int id) const;

  std::string_view text_;
  Slot root_;
  bool root_taken_ = false;
  std::vector<Frame> frames_;
  // The container a Custom frame collects; custom values never nest, since
  // everything inside one is read as a plain value.
  json custom_value_;
  std::size_t depth_ = 0;
  const char* mark_ = nullptr;
  bool number_ = false;
  std::optional<ReadError> error_;
};

std::size_t TextReader::consumed() const {
  // The parser looks one byte past a number and then puts it back; every other token
  // ends on the last byte looked at.
  if (mark_ == nullptr) return 0;
  // The mark is on the last byte looked at, so the count is one more than its offset. For {"a":-1}
  // the parser has looked at the closing brace, offset 7, when it reports the number. That gives
  // 8, and as the brace is no digit the count drops to 7, the end of -1. A number that ends the
  // text leaves a digit there and nothing is taken off.
  std::size_t n = static_cast<std::size_t>(mark_ - text_.data()) + 1;
  if (number_ && n > 0 && n <= text_.size()) {
    const char c = text_[n - 1];
    if (c < '0' || c > '9') --n;
  }
  return std::min(n, text_.size());
}

TextPosition TextReader::position_of(std::size_t consumed) const {
  TextPosition pos{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = consumed - line_start;
  return pos;
}

// Looks backwards over JSON whitespace for the byte before end; a NUL result means that there is
// none.
char TextReader::last_significant_before(std::size_t end) const {
  while (end > 0) {
    const char c = text_[--end];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return '\0';
}

bool TextReader::fail(std::string message) {
  return fail_at(std::move(message), consumed());
}

// Records the error and returns false, which tells the SAX parser to stop. Callers return the
// result directly.
bool TextReader::fail_at(std::string message, std::size_t consumed) {
  error_ = ReadError{std::move(message), position_of(consumed)};
  return false;
}

// Finds the place for the next value from the innermost frame and moves that frame on. It is
// called once per value, since for arrays it has side effects: it appends an element or steps to
// the next field. A slot without a type means that the value is to be skipped.
bool TextReader::next_slot(Slot& slot) {
  if (frames_.empty()) {
    // No frame is open, so this value is the root.
    slot = root_;
    root_taken_ = true;
    return true;
  }
  Frame& f = frames_.back();
  switch (f.type) {
    case FrameType::RecordObject:
      if (f.index == kNoField) {
        slot = {nullptr, nullptr};
      } else {
        const FieldDesc& fd = f.desc->record->fields[f.index];
        slot = {fd.type, fd.access(f.target)};
      }
      return true;
    case FrameType::RecordArray: {
      const RecordDesc& r = *f.desc->record;
      // More elements than the record has fields. The text is refused at the first surplus
      // element, whereas from_value knows the whole array and reports its length.
      if (f.index >= r.fields.size()) return fail("trailing characters");
      const FieldDesc& fd = r.fields[f.index];
      // An array names its fields by position, so the counter alone decides the field and
      // end_array later takes it as the number of elements given.
      f.seen |= std::uint64_t{1} << f.index;
      ++f.index;
      slot = {fd.type, fd.access(f.target)};
      return true;
    }
    case FrameType::List:
      slot = {f.desc->inner, f.desc->emplace(f.target)};
      return true;
    case FrameType::StringMap:
      slot = {&detail::string_desc(), f.pending};
      return true;
    case FrameType::ValueObject:
      slot = {&detail::value_desc(), f.pending};
      return true;
    case FrameType::ValueArray:
      // The new element's address stays good while a container inside it is open, as the parent
      // array does not grow until that container has closed.
      slot = {&detail::value_desc(), &static_cast<json*>(f.target)->emplace_back()};
      return true;
    case FrameType::EnumObject:
    case FrameType::Skip:
    case FrameType::Custom:
      slot = {nullptr, nullptr};
      return true;
  }
  return true;
}

bool TextReader::scalar(const Found& v) {
  if (!frames_.empty() && frames_.back().type == FrameType::EnumObject) {
    // The key has already chosen the variant, so its member accepts nothing but null.
    if (v.type != Found::Type::Null) return fail(invalid_type_text(v, kUnitExpecting));
    return true;
  }
  Slot slot;
  if (!next_slot(slot)) return false;
  const TypeDesc* t = slot.type;
  if (t == nullptr) return true;
  void* target = slot.target;
  // Unwraps from the outside in. Null clears the outermost optional; any other scalar makes the
  // wrapper hold a value and goes on with what is inside. For an optional u64, 5 first creates the
  // number and then sets it.
  while (t->kind == Kind::Optional) {
    if (v.type == Found::Type::Null) {
      t->reset(target);
      return true;
    }
    target = t->emplace(target);
    t = t->inner;
  }
  if (auto message = apply_scalar(*t, target, v)) return fail(std::move(*message));
  return true;
}

bool TextReader::start_container(bool object) {
  // Counted before anything else, so skipped containers are held to the same limit as those that
  // are read.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  if (!frames_.empty() && frames_.back().type == FrameType::Skip) {
    // A skipped subtree needs a single frame: index counts its open brackets, and the frame goes
    // when the count returns to zero.
    ++frames_.back().index;
    return true;
  }
  if (!frames_.empty() && frames_.back().type == FrameType::EnumObject) {
    return fail(invalid_type_text(Found{.type = object ? Found::Type::Map : Found::Type::Seq},
                                  kUnitExpecting));
  }
  Slot slot;
  if (!next_slot(slot)) return false;
  const TypeDesc* t = slot.type;
  // An unknown member that is a container. The count starts at 1 for the bracket just opened.
  if (t == nullptr) {
    frames_.push_back(
        Frame{.type = FrameType::Skip, .desc = nullptr, .target = nullptr, .index = 1});
    return true;
  }
  void* target = slot.target;
  // Null arrives as a scalar, so a container can only mean that the optional has a value.
  while (t->kind == Kind::Optional) {
    target = t->emplace(target);
    t = t->inner;
  }
  const Found found{.type = object ? Found::Type::Map : Found::Type::Seq};
  switch (t->kind) {
    case Kind::Record:
      frames_.push_back(Frame{.type = object ? FrameType::RecordObject : FrameType::RecordArray,
                              .desc = t,
                              .target = target,
                              .index = object ? kNoField : 0});
      return true;
    case Kind::List:
      if (object) break;
      frames_.push_back(Frame{.type = FrameType::List, .desc = t, .target = target});
      return true;
    case Kind::StringMap:
      if (!object) break;
      frames_.push_back(Frame{.type = FrameType::StringMap, .desc = t, .target = target});
      return true;
    case Kind::Enum:
      if (!object) break;
      frames_.push_back(Frame{.type = FrameType::EnumObject, .desc = t, .target = target});
      return true;
    case Kind::Value:
      *static_cast<json*>(target) = object ? json::object() : json::array();
      frames_.push_back(Frame{.type = object ? FrameType::ValueObject : FrameType::ValueArray,
                              .desc = t,
                              .target = target});
      return true;
    case Kind::Custom:
      // Two frames are pushed: the Custom frame remembers the real target, and the value frame
      // above it collects the container into custom_value_. When the upper one is popped,
      // finish_custom finds the Custom frame on top.
      custom_value_ = object ? json::object() : json::array();
      frames_.push_back(Frame{.type = FrameType::Custom, .desc = t, .target = target});
      frames_.push_back(Frame{.type = object ? FrameType::ValueObject : FrameType::ValueArray,
                              .desc = &detail::value_desc(),
                              .target = &custom_value_});
      return true;
    default:
      break;
  }
  // The container does not suit the type, such as an object for a list or either bracket for a
  // number.
  return fail(invalid_type_text(found, t->expecting));
}

// After a container closed: a custom value collected below it is read now, its
// error placed at the closing bracket.
bool TextReader::finish_custom() {
  if (frames_.empty() || frames_.back().type != FrameType::Custom) return true;
  // Copied, since popping destroys the frame and its description and target are still needed.
  const Frame f = frames_.back();
  frames_.pop_back();
  if (auto message = f.desc->read_value(custom_value_, f.target)) return fail(std::move(*message));
  return true;
}

bool TextReader::key(std::string& k) {
  number_ = false;
  // A key arrives only inside an open object, so there is a frame to look at.
  Frame& f = frames_.back();
  switch (f.type) {
    case FrameType::RecordObject: {
      const RecordDesc& r = *f.desc->record;
      const std::size_t i = r.field_index(k);
      // Unknown keys are either refused or marked for skipping. They leave no bit in seen, so an
      // unknown key may be repeated.
      if (i == r.fields.size()) {
        if (r.unknown_keys == UnknownKeys::Refuse) return fail(unknown_field_text(k, r));
        f.index = kNoField;
        return true;
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((f.seen & bit) != 0) return fail(fmt::format("duplicate field `{}`", k));
      f.seen |= bit;
      f.index = static_cast<std::uint32_t>(i);
      return true;
    }
    case FrameType::StringMap:
      // A repeated key keeps the value of its last occurrence.
      f.pending = &(*static_cast<std::map<std::string, std::string>*>(f.target))[k];
      return true;
    case FrameType::ValueObject:
      f.pending = &(*static_cast<json*>(f.target))[k];
      return true;
    case FrameType::EnumObject: {
      // An enumeration object has exactly one member. A second key fails here, and an empty object
      // is caught in end_object, where index is still 0.
      if (f.index > 0) {
        return fail(invalid_value_text(Found{.type = Found::Type::Map}, kEnumObjectExpecting));
      }
      const EnumDesc& e = *f.desc->enumeration;
      const auto i = variant_index(e, k);
      if (!i) return fail(unknown_variant_text(k, e));
      e.set(f.target, *i);
      f.index = 1;
      return true;
    }
    default:
      return true;  // Skip
  }
}

bool TextReader::end_object() {
  number_ = false;
  --depth_;
  Frame& f = frames_.back();
  if (f.type == FrameType::Skip) {
    if (--f.index == 0) frames_.pop_back();
    return true;
  }
  // Missing fields can be known only now that the object is complete, so the error is placed at
  // its closing brace.
  if (f.type == FrameType::RecordObject) {
    if (auto message = check_required_in_object(*f.desc->record, f.seen)) {
      return fail(std::move(*message));
    }
  }
  // Still 0 when the object had no member at all.
  if (f.type == FrameType::EnumObject && f.index != 1) {
    return fail(invalid_value_text(Found{.type = Found::Type::Map}, kEnumObjectExpecting));
  }
  frames_.pop_back();
  return finish_custom();
}

bool TextReader::end_array() {
  number_ = false;
  --depth_;
  Frame& f = frames_.back();
  if (f.type == FrameType::Skip) {
    if (--f.index == 0) frames_.pop_back();
    return true;
  }
  if (f.type == FrameType::RecordArray) {
    // For an array, index is the number of elements met.
    if (auto message = check_short_array(*f.desc->record, f.index)) {
      return fail(std::move(*message));
    }
  }
  frames_.pop_back();
  return finish_custom();
}

// nlohmann-json's syntax errors, in the wording the rest of our error texts use.
std::string TextReader::syntax_message(std::size_t position, const std::string& what,
                                       int id) const {
  // nlohmann's error for a number too large for a double, such as 1e400.
  if (id == 406) return "number out of range";
  // The cases below are told apart by fragments of nlohmann's message text, so an upgrade of that
  // library needs this function checked against its new wording.
  const bool eof_token = what.find("unexpected end of input") != std::string::npos;
  const bool lexer_error = what.find("; last read: '") != std::string::npos;
  // The lexer also counts its read at the end of the input, so a position beyond the size means
  // that a token was cut off there.
  const bool past_end = position > text_.size();
  // The offending token's first byte: the lexer reports its token text after "last read:".
  char token_start = '\0';
  if (lexer_error) {
    // 14 is the length of the fragment searched for, which leaves at on the first byte of the
    // token.
    const std::size_t at = what.find("; last read: '") + 14;
    if (at < what.size()) token_start = what[at];
  }
  auto string_error = [&]() -> std::string {
    // Tested first: a string cut off inside an escape is reported as an early end and not as a bad
    // escape.
    if (past_end || what.find("missing closing quote") != std::string::npos) {
      return "EOF while parsing a string";
    }
    if (what.find("control character") != std::string::npos) {
      return "control character (\\u0000-\\u001F) found while parsing a string";
    }
    if (what.find("must follow U+D800") != std::string::npos) {
      return "lone leading surrogate in hex escape";
    }
    if (what.find("must be followed by U+DC00") != std::string::npos) {
      return "unexpected end of hex escape";
    }
    if (what.find("ill-formed UTF-8") != std::string::npos) return "invalid unicode code point";
    return "invalid escape";
  };
  auto context_is = [&](std::string_view ctx) {
    // The trailing " -" keeps "object" from matching the messages for "object key" and "object
    // separator".
    return what.find(fmt::format("while parsing {} -", ctx)) != std::string::npos;
  };
  // The byte before the offending token (its position counts the token's first byte).
  const std::size_t token_at = position > 0 ? position - 1 : 0;
  // Tells apart cases that share a message. In [1,] the bracket is at position 4, so the search
  // covers the first three bytes and finds the comma, which makes the error a trailing comma.
  const char before = last_significant_before(eof_token ? text_.size() : token_at);

  // The leading "; " matters: without it the end-of-input messages that begin with "unexpected"
  // would match as well.
  if (what.find("; expected end of input") != std::string::npos) return "trailing characters";
  if (context_is("array")) {
    return eof_token ? "EOF while parsing a list" : "expected `,` or `]`";
  }
  if (context_is("object")) {
    return eof_token ? "EOF while parsing an object" : "expected `,` or `}`";
  }
  if (context_is("object separator")) {
    return eof_token ? "EOF while parsing an object" : "expected `:`";
  }
  if (context_is("object key")) {
    if (eof_token)
      return before == '{' ? "EOF while parsing an object" : "EOF while parsing a value";
    if (lexer_error && token_start == '"') return string_error();
    if (what.find("unexpected '}'") != std::string::npos) return "trailing comma";
    return "key must be a string";
  }
  // A value was expected.
  if (eof_token) return before == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
  if (lexer_error) {
    if (token_start == '"') return string_error();
    // A number or literal that runs into the end of the text is an early end; one that goes wrong
    // before it is malformed.
    if (token_start == '-' || (token_start >= '0' && token_start <= '9')) {
      return past_end ? "EOF while parsing a value" : "invalid number";
    }
    if (token_start == 't' || token_start == 'f' || token_start == 'n') {
      return past_end ? "EOF while parsing a value" : "expected ident";
    }
    return "expected value";
  }
  if (what.find("unexpected ']'") != std::string::npos && before == ',') return "trailing comma";
  return "expected value";
}

bool TextReader::parse_error(std::size_t position, const std::string& last_token,
                             const nlohmann::detail::exception& ex) {
  // An error already recorded by a callback is more specific and is kept.
  if (error_) return false;
  const std::string what = ex.what();
  // Limits the end-of-input position, which lies one past the text, to what position_of can walk.
  std::size_t at = std::min(position, text_.size());
  // A well-formed token in the wrong place is reported at its first byte; a malformed
  // one where it went wrong.
  const bool whole_token = what.find("; last read: '") == std::string::npos &&
                           what.find("unexpected end of input") == std::string::npos;
  // The lexer restarts its token text for strings, numbers and literals only; a
  // structural token is appended to what came before it.
  const bool value_token = !last_token.empty() && std::string_view("[]{},:").find(
                                                      last_token.back()) == std::string_view::npos;
  if (whole_token && value_token && ex.id == 101 && last_token.size() <= at) {
    // Moves from the token's last byte to its first. In [1 true] the parser stops at 7 with a
    // four-byte token, so the error is placed at 7 - 4 + 1 = 4, the "t". The size test above keeps
    // the subtraction from wrapping.
    at = at - last_token.size() + 1;
  }
  error_ = ReadError{syntax_message(position, what, ex.id), position_of(at)};
  return false;
}

// ---- reading parsed values -----------------------------------------------------------

Found found_of(json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return Found{.type = Found::Type::Null};
    case json::value_t::boolean:
      return Found{.type = Found::Type::Bool, .b = v.get<bool>()};
    case json::value_t::number_integer:
      return Found{.type = Found::Type::Int, .i = v.get<std::int64_t>()};
    case json::value_t::number_unsigned:
      return Found{.type = Found::Type::Uint, .u = v.get<std::uint64_t>()};
    case json::value_t::number_float:
      return Found{.type = Found::Type::Float, .f = v.get<double>()};
    case json::value_t::string:
      return Found{.type = Found::Type::String, .s = v.get_ptr<std::string*>()};
    case json::value_t::array:
      return Found{.type = Found::Type::Seq};
    case json::value_t::object:
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return Found{.type = Found::Type::Map};
}

// Recursion here follows the nesting of the record types, never that of the value:
// unknown members are not visited and whole values are moved, not walked.
std::optional<std::string> from_value(const TypeDesc* t, void* target, json& v) {
  while (t->kind == Kind::Optional) {
    if (v.is_null()) {
      t->reset(target);
      return std::nullopt;
    }
    target = t->emplace(target);
    t = t->inner;
  }
  switch (t->kind) {
    case Kind::Value:
      *static_cast<json*>(target) = std::move(v);
      return std::nullopt;
    case Kind::Custom:
      return t->read_value(v, target);
    case Kind::List: {
      if (!v.is_array()) break;
      auto& array = v.get_ref<json::array_t&>();
      // The length is known here, so the list can make room once before its elements are appended.
      if (t->reserve != nullptr) t->reserve(target, array.size());
      for (json& element : array) {
        if (auto message = from_value(t->inner, t->emplace(target), element)) return message;
      }
      return std::nullopt;
    }
    case Kind::StringMap: {
      if (!v.is_object()) break;
      auto& out = *static_cast<std::map<std::string, std::string>*>(target);
      for (auto& [k, member] : v.get_ref<json::object_t&>()) {
        if (auto message = from_value(&detail::string_desc(), &out[k], member)) return message;
      }
      return std::nullopt;
    }
    case Kind::Record: {
      const RecordDesc& r = *t->record;
      if (v.is_object()) {
        std::uint64_t seen = 0;
        // std::map: members come in byte order of their keys.
        for (auto& [k, member] : v.get_ref<json::object_t&>()) {
          // The first error in key order is returned, which need not be the first in the text the
          // value came from. Duplicates need no check, as a parsed object holds a key once.
          const std::size_t i = r.field_index(k);
          if (i == r.fields.size()) {
            if (r.unknown_keys == UnknownKeys::Refuse) return unknown_field_text(k, r);
            continue;
          }
          seen |= std::uint64_t{1} << i;
          const FieldDesc& fd = r.fields[i];
          if (auto message = from_value(fd.type, fd.access(target), member)) return message;
        }
        return check_required_in_object(r, seen);
      }
      if (v.is_array()) {
        auto& array = v.get_ref<json::array_t&>();
        // Reads the elements that have a field, and judges the length afterwards. Five elements
        // for a record of three fields read three and then give "invalid length 5, expected fewer
        // elements in array"; an error inside one of the first three is reported before that.
        const std::size_t n = std::min(array.size(), r.fields.size());
        for (std::size_t i = 0; i < n; ++i) {
          const FieldDesc& fd = r.fields[i];
          if (auto message = from_value(fd.type, fd.access(target), array[i])) return message;
        }
        if (auto message = check_short_array(r, n)) return message;
        if (array.size() > r.fields.size()) {
          return fmt::format("invalid length {}, expected fewer elements in array", array.size());
        }
        return std::nullopt;
      }
      break;
    }
    case Kind::Enum: {
      // The usual form is a plain string, which apply_scalar matches against the names.
      if (!v.is_object()) {
        if (v.is_array()) break;
        return apply_scalar(*t, target, found_of(v));
      }
      auto& members = v.get_ref<json::object_t&>();
      // Checked in the same order as the text path: the number of members, then the name, then the
      // null. The target is set after all of them have passed.
      if (members.size() != 1) return invalid_value_text(found_of(v), kEnumObjectExpecting);
      auto& [name, unit] = *members.begin();
      const EnumDesc& e = *t->enumeration;
      const auto i = variant_index(e, name);
      if (!i) return unknown_variant_text(name, e);
      if (!unit.is_null()) return invalid_type_text(found_of(unit), kUnitExpecting);
      e.set(target, *i);
      return std::nullopt;
    }
    default:
      if (v.is_array() || v.is_object()) break;
      return apply_scalar(*t, target, found_of(v));
  }
  return invalid_type_text(found_of(v), t->expecting);
}

// ---- reading text directly -------------------------------------------------------------
//
// A recursive reader over the bytes that accepts exactly the texts the SAX path
// accepts (RFC 8259 JSON, well-formed UTF-8, a leading byte-order mark) under the
// same record rules, without a string per key. It gives up at the first thing
// wrong; the SAX path then reads the text again to word the error.

// Lists of records read from text reserve room for at most this many at once.
constexpr std::size_t kMaxReservedRecords = 16384;
// Lists of records are counted ahead only once they reach this many: a
// task's files and a file's sources are a few, and growing those costs less
// than scanning them first.
constexpr std::size_t kCountRecordsFrom = 8;

// Reads text without wording errors: methods return false at the first problem, and the partly
// filled target is then of no use. p_ moves forward through the text, and value() is the hub that
// chooses a method by the description and is called back for nested values. The limits and checks
// have to match TextReader's, since a text refused here but accepted there costs a second read.
class DirectReader {
 public:
  explicit DirectReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool run(const TypeDesc& type, void* target) {
    if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF &&
        static_cast<unsigned char>(p_[1]) == 0xBB && static_cast<unsigned char>(p_[2]) == 0xBF) {
      p_ += 3;
    }
    if (!value(&type, target)) return false;
    skip_ws();
    // Nothing but whitespace may follow the root value.
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool expect(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    // The length is tested first, so the comparison stays inside the text. What follows the word
    // is not looked at: in [truex] the next separator check meets the "x" and refuses it.
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // After the opening bracket: true at the closing one (consumed).
  bool closes(char close) {
    skip_ws();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    return false;
  }

  // After a member or element: 0 when the container goes on, 1 when it closed,
  // -1 when the text is wrong. A separator must be followed by another entry.
  int next(char close) {
    skip_ws();
    if (p_ == end_) return -1;
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ == end_ || *p_ == close) return -1;
      return 0;
    }
    if (*p_ == close) {
      ++p_;
      return 1;
    }
    return -1;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    // Needs all four digits in the text. p_ moves only when they are valid, and "20AC" gives
    // 0x20AC.
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      out = out << 4 | static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // Appends a code point as UTF-8. The caller has already refused lone surrogates and combined
  // pairs. U+20AC takes the three-byte form: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, which is E2 82
  // AC.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes (RFC 3629 table); p_ at its lead byte.
  bool utf8_sequence() {
    const auto byte = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const unsigned char lead = byte(0);
    std::ptrdiff_t n = 0;
    // Limits for the second byte. They are narrowed for four lead bytes: E0 and F0 would otherwise
    // allow overlong forms, ED surrogates, and F4 code points above U+10FFFF. C0, C1 and F5
    // upwards fall outside the lead ranges altogether.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Checked before the following bytes are touched, since the sequence may be cut off by the end
    // of the text.
    if (end_ - p_ < n) return false;
    if (byte(1) < lo || byte(1) > hi) return false;
    for (std::ptrdiff_t i = 2; i < n; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
    }
    p_ += n;
    return true;
  }

  // A string from its opening quote. Without escapes `view` points into the
  // text and `out` is untouched; with them the decoded text is in `out` and
  // `view` points at it.
  bool string(std::string& out, std::string_view& view) {
    ++p_;
    const char* start = p_;
    bool decoded = false;
    for (;;) {
      // Start of the current plain run. While nothing has been decoded the runs are not copied;
      // afterwards each one is appended, so out stays complete up to p_.
      const char* run = p_;
      p_ = detail::skip_plain_words<detail::string_stops>(p_, end_);
      // skip_plain_words may stop within the last seven bytes without having found anything, so
      // the rest is checked singly.
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      if (decoded) out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        view = decoded ? std::string_view(out) : std::string_view(start, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const char* seq = p_;
        if (!utf8_sequence()) return false;
        if (decoded) out.append(seq, p_);
        continue;
      }
      // A backslash: from here on the text is copied into `out`.
      if (!decoded) {
        // Everything since the opening quote is carried over. In the text a\nb the first run "a"
        // is assigned, the escape adds a newline, and the next round appends "b". Assigning also
        // clears what an earlier string left in out.
        out.assign(start, p_);
        decoded = true;
      }
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          // A trailing surrogate cannot come first, and a leading one must be followed at once by
          // an escaped trailing one.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // A number as the SAX path types it: integers that fit as such, everything
  // else as a finite double.
  bool number(Found& found) {
    const char* start = p_;
    bool integral = true;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    // A leading zero stands alone. In 01 the number ends after the 0, and the caller then refuses
    // the 1 as a separator.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // An integer that does not fit its 64-bit type falls through and is read as a double:
    // 18446744073709551616 is one too large for the unsigned type and becomes a Float.
    if (integral) {
      if (*start == '-') {
        std::int64_t i = 0;
        if (std::from_chars(start, p_, i).ec == std::errc{}) {
          found = Found{.type = Found::Type::Int, .i = i};
          return true;
        }
      } else {
        std::uint64_t u = 0;
        if (std::from_chars(start, p_, u).ec == std::errc{}) {
          found = Found{.type = Found::Type::Uint, .u = u};
          return true;
        }
      }
    }
    // strtod in the C locale, like the SAX path; only an infinite result is refused.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminated string and the text need not be one, so the token is copied.
    const std::string token(start, p_);
    const double f = ::strtod_l(token.c_str(), nullptr, c_locale);
    if (!std::isfinite(f)) return false;
    found = Found{.type = Found::Type::Float, .f = f};
    return true;
  }

  bool scalar(const TypeDesc& t, void* target) {
    Found found{.type = Found::Type::Null};
    // value() has made sure that p_ is not at the end. Null is the starting value of found, so
    // that case has nothing to assign.
    switch (*p_) {
      case '"': {
        std::string_view view;
        if (t.kind == Kind::String) {
          auto& s = *static_cast<std::string*>(target);
          if (!string(s, view)) return false;
          // With escapes the text was decoded straight into the target and view points at it.
          // Otherwise view points into the input and is copied once.
          if (view.data() != s.data()) s.assign(view);
          return true;
        }
        if (!string(scratch_, view)) return false;
        // apply_scalar wants a string it may move from, so the text goes through scratch_ unless
        // it was decoded there already.
        if (view.data() != scratch_.data()) scratch_.assign(view);
        found = Found{.type = Found::Type::String, .s = &scratch_};
        break;
      }
      case 't':
        if (!literal("true")) return false;
        found = Found{.type = Found::Type::Bool, .b = true};
        break;
      case 'f':
        if (!literal("false")) return false;
        found = Found{.type = Found::Type::Bool, .b = false};
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return false;
        if (!number(found)) return false;
    }
    return !apply_scalar(t, target, found).has_value();
  }

  // An object key; `key` may point into the text or into `key_buffer_`.
  bool key(std::string_view& key) {
    skip_ws();
    if (p_ == end_ || *p_ != '"') return false;
    // The key may live in a buffer that the next key overwrites, so callers look it up or copy it
    // before reading the member's value.
    if (!string(key_buffer_, key)) return false;
    return expect(':');
  }

  bool value(const TypeDesc* t, void* target) {
    skip_ws();
    if (p_ == end_) return false;
    if (t == nullptr) return skip();
    while (t->kind == Kind::Optional) {
      // No other JSON value starts with "n", so one byte tells null from a value.
      if (*p_ == 'n') {
        if (!literal("null")) return false;
        t->reset(target);
        return true;
      }
      target = t->emplace(target);
      t = t->inner;
    }
    if (t->kind == Kind::Custom) {
      // A custom type always gets a complete json value. The inner call handles brackets and depth
      // as for a plain value.
      json whole;
      if (!value(&detail::value_desc(), &whole)) return false;
      return !t->read_value(whole, target).has_value();
    }
    if (*p_ == '{' || *p_ == '[') {
      const bool object = *p_ == '{';
      // Besides matching the other path, the limit bounds this reader's own recursion. A failure
      // returns without counting down, which does no harm because the whole read is given up.
      if (++depth_ > kMaxDepth) return false;
      ++p_;
      bool ok = false;
      switch (t->kind) {
        case Kind::Record:
          ok = object ? record_object(*t->record, target) : record_array(*t->record, target);
          break;
        case Kind::List:
          ok = !object && list(*t, target);
          break;
        case Kind::StringMap:
          ok = object && string_map(*static_cast<std::map<std::string, std::string>*>(target));
          break;
        case Kind::Enum:
          ok = object && enum_object(*t->enumeration, target);
          break;
        case Kind::Value:
          ok = object ? value_object(*static_cast<json*>(target))
                      : value_array(*static_cast<json*>(target));
          break;
        // Kinds that are not containers leave ok false and so refuse the bracket.
        default:
          break;
      }
      --depth_;
      return ok;
    }
    return scalar(*t, target);
  }

  // Engines write the members of a record in the same order every time, so
  // the key that followed the same one in the last object of that record is
  // tried first: one comparison in place of reading the key and looking it up.
  struct KeyOrder {
    // Field numbers take the entries 0 to 63. These two extra positions stand for the start of an
    // object and for the place after an unknown key, which makes 66 entries in all.
    static constexpr std::size_t kStart = 64;
    static constexpr std::size_t kAfterUnknown = 65;
    static constexpr std::uint8_t kNone = 0xff;
    const RecordDesc* record = nullptr;
    std::uint64_t plain_keys = 0;  // keys that read as they are written
    std::uint64_t required = 0;    // fields an object must give
    // By the previous member's field number: the field that came next.
    std::array<std::uint8_t, 66> next{};
  };

  // Finds or creates the entry for a record by its address. It returns a number and not a
  // reference, because orders_ may be reallocated when a nested record adds its own entry.
  std::size_t key_order(const RecordDesc& r) {
    for (std::size_t i = 0; i < orders_.size(); ++i) {
      if (orders_[i].record == &r) return i;
    }
    KeyOrder& o = orders_.emplace_back();
    o.record = &r;
    o.next.fill(KeyOrder::kNone);
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      // Only a key free of escapes and non-ASCII bytes is compared directly with the text. Others
      // take the normal route through key().
      const bool plain = std::ranges::all_of(
          r.fields[i].key, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
      if (plain) o.plain_keys |= std::uint64_t{1} << i;
      if (r.fields[i].required_in_object()) o.required |= std::uint64_t{1} << i;
    }
    return orders_.size() - 1;
  }

  // Keys are short: compared inline, a word at a time, not through a call.
  static bool same_bytes(const char* a, const char* b, std::size_t n) {
    for (; n >= 8; n -= 8, a += 8, b += 8) {
      if (detail::load_word(a) != detail::load_word(b)) return false;
    }
    for (; n > 0; --n) {
      if (*a++ != *b++) return false;
    }
    return true;
  }

  // The guessed field when its key stands at p_ (consumed up to the colon),
  // or npos.
  std::size_t guessed_key(const RecordDesc& r, const KeyOrder& o, std::size_t previous) {
    const std::size_t guess = o.next[previous];
    // An unlearned entry holds 0xff and an unknown key was stored as fields.size(), so both end
    // here, before the shift.
    if (guess >= r.fields.size() || (o.plain_keys & (std::uint64_t{1} << guess)) == 0) {
      return std::string::npos;
    }
    skip_ws();
    const std::string_view k = r.fields[guess].key;
    // The length test comes first so that both quotes are inside the text. For the key id, four
    // bytes are needed, with quotes at 0 and 3; the second quote keeps idx from passing as id. On
    // a mismatch only whitespace has been consumed, so key() can start afresh.
    if (static_cast<std::size_t>(end_ - p_) < k.size() + 2 || p_[0] != '"' ||
        p_[k.size() + 1] != '"' || !same_bytes(p_ + 1, k.data(), k.size())) {
      return std::string::npos;
    }
    p_ += k.size() + 2;
    return guess;
  }

  bool record_object(const RecordDesc& r, void* target) {
    std::uint64_t seen = 0;
    if (!closes('}')) {
      const std::size_t order = key_order(r);
      // For two fields, id and name, the first object stores next[64] = 0 and next[0] = 1. The
      // second object then finds both keys by guess, without a hash lookup.
      std::size_t previous = KeyOrder::kStart;
      for (;;) {
        // Nested records may add orders: the entry is looked up by number.
        std::size_t i = guessed_key(r, orders_[order], previous);
        if (i == std::string::npos) {
          std::string_view k;
          if (!key(k)) return false;
          i = r.field_index(k);
        } else if (!expect(':')) {
          return false;
        }
        // The latest order replaces the older one, so a change in the member order costs one
        // missed guess per changed place.
        orders_[order].next[previous] = static_cast<std::uint8_t>(i);
        previous = i < r.fields.size() ? i : KeyOrder::kAfterUnknown;
        if (i == r.fields.size()) {
          if (r.unknown_keys == UnknownKeys::Refuse) return false;
          // An unknown member is still parsed in full, as an error inside it makes the text
          // invalid.
          if (!value(nullptr, nullptr)) return false;
        } else {
          const std::uint64_t bit = std::uint64_t{1} << i;
          if ((seen & bit) != 0) return false;
          seen |= bit;
          const FieldDesc& fd = r.fields[i];
          if (!value(fd.type, fd.access(target))) return false;
        }
        const int step = next('}');
        if (step < 0) return false;
        if (step > 0) break;
      }
      // The required fields were gathered into one mask in key_order, so the check is a single
      // comparison instead of a walk over the fields.
      const std::uint64_t required = orders_[order].required;
      return (seen & required) == required;
    }
    // An empty object fails only when the record has a required field.
    return !check_required_in_object(r, seen).has_value();
  }

  bool record_array(const RecordDesc& r, void* target) {
    std::size_t given = 0;
    if (!closes(']')) {
      for (;;) {
        // A surplus element is refused before it is read, as there is no field to take it.
        if (given >= r.fields.size()) return false;
        const FieldDesc& fd = r.fields[given++];
        if (!value(fd.type, fd.access(target))) return false;
        const int step = next(']');
        if (step < 0) return false;
        if (step > 0) break;
      }
    }
    return !check_short_array(r, given).has_value();
  }

  // The elements of the array that starts at p_, counted without reading
  // them: strings are stepped over, brackets only counted. Wrong text gives a
  // wrong count, which only sizes a reservation.
  [[nodiscard]] std::size_t count_elements() const {
    // Starts at 1 because p_ is already at an element; commas at depth 0 then add one each.
    std::size_t count = 1;
    std::size_t depth = 0;
    for (const char* q = p_; q != end_; ++q) {
      switch (*q) {
        case '"':
          for (++q;; ++q) {
            q = detail::skip_plain_words<detail::quotes_or_backslashes>(q, end_);
            while (q != end_ && *q != '"' && *q != '\\') ++q;
            if (q == end_ || *q == '"') break;
            // Steps over the escaped byte, so that \" does not end the string. The test keeps q
            // from passing the end when the text stops at a backslash.
            if (q + 1 != end_) ++q;
          }
          if (q == end_) return count;
          break;
        case '[':
        case '{':
          ++depth;
          break;
        case ']':
        case '}':
          // The bracket that closes the list itself.
          if (depth == 0) return count;
          --depth;
          break;
        case ',':
          if (depth == 0) ++count;
          break;
        default:
          break;
      }
    }
    return count;
  }

  bool list(const TypeDesc& t, void* target) {
    if (closes(']')) return true;
    // Records are large: growing a long list would move every one read so
    // far, several times over, so the rest of it is counted once it is long.
    // Reserving is bounded, whatever the text claims.
    const bool count_ahead = t.inner->kind == Kind::Record && t.reserve != nullptr;
    for (std::size_t read = 0;; ++read) {
      // Eight elements are in by now and p_ is at the ninth. In a list of twenty the count finds
      // 12 more, so room for 8 + 12 = 20 is reserved. Beyond 16384 further records the list grows
      // as usual.
      if (count_ahead && read == kCountRecordsFrom) {
        t.reserve(target, t.size(target) + std::min(count_elements(), kMaxReservedRecords));
      }
      // The element is created first and then read in place, so nothing is moved after it is
      // complete.
      if (!value(t.inner, t.emplace(target))) return false;
      const int step = next(']');
      if (step < 0) return false;
      if (step > 0) return true;
    }
  }

  bool string_map(std::map<std::string, std::string>& out) {
    if (closes('}')) return true;
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      // A repeated key keeps the value of its last occurrence.
      if (!value(&detail::string_desc(), &out[std::string(k)])) return false;
      const int step = next('}');
      if (step < 0) return false;
      if (step > 0) return true;
    }
  }

  // {"variant": null}, with exactly one member.
  bool enum_object(const EnumDesc& e, void* target) {
    std::string_view k;
    if (!key(k)) return false;
    const auto i = variant_index(e, k);
    if (!i) return false;
    skip_ws();
    if (!literal("null")) return false;
    // A comma here means a second member, which is refused along with any other text. The target
    // is set only after the object has closed.
    if (!closes('}')) return false;
    e.set(target, *i);
    return true;
  }

  bool value_object(json& out) {
    // Starting from an empty object makes a repeated key replace the earlier member, as in the SAX
    // path.
    out = json::object();
    if (closes('}')) return true;
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      if (!value(&detail::value_desc(), &out[std::string(k)])) return false;
      const int step = next('}');
      if (step < 0) return false;
      if (step > 0) return true;
    }
  }

  bool value_array(json& out) {
    out = json::array();
    if (closes(']')) return true;
    for (;;) {
      // The reference to the new element stays valid during the call, since this array grows only
      // on the next round.
      if (!value(&detail::value_desc(), &out.emplace_back())) return false;
      const int step = next(']');
      if (step < 0) return false;
      if (step > 0) return true;
    }
  }

  // A value nobody reads, checked as strictly as one that is read.
  bool skip() {
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        const char close = object ? '}' : ']';
        // Skipped containers count towards the same depth, and the recursion through value() is
        // bounded by it.
        if (++depth_ > kMaxDepth) return false;
        ++p_;
        if (!closes(close)) {
          for (;;) {
            if (object) {
              std::string_view k;
              if (!key(k)) return false;
            }
            if (!value(nullptr, nullptr)) return false;
            const int step = next(close);
            if (step < 0) return false;
            if (step > 0) break;
          }
        }
        --depth_;
        return true;
      }
      case '"': {
        std::string_view view;
        // Read through string() and not just stepped over, so bad escapes and malformed UTF-8 are
        // refused here too.
        return string(scratch_, view);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return false;
        Found found{.type = Found::Type::Null};
        return number(found);
      }
    }
  }

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::string scratch_;
  std::string key_buffer_;
  std::vector<KeyOrder> orders_;
};

}  // namespace

namespace detail {

// Returns true when the whole text fitted the type. After false the target may hold part of the
// data and no reason is available.
bool read_text_direct(std::string_view text, const TypeDesc& type, void* target) {
  return DirectReader(text).run(type, target);
}

// The slower path, which decides the wording and position of errors; none means success.
std::optional<ReadError> read_text_reference(std::string_view text, const TypeDesc& type,
                                             void* target) {
  return TextReader(text, type, target).run();
}

std::optional<ReadError> read_text_into(std::string_view text, const TypeDesc& type, void* target) {
  // Text the direct reader refuses is wrong somewhere; only the SAX path words
  // the error, so it reads the text again (the target is dropped with the error).
  if (read_text_direct(text, type, target)) return std::nullopt;
  return read_text_reference(text, type, target);
}

std::optional<ReadError> read_value_into(nlohmann::json&& value, const TypeDesc& type,
                                         void* target) {
  // Takes ownership because from_value empties the value as it goes. The error has no position, as
  // a parsed value no longer knows its place in a text.
  json owned = std::move(value);
  if (auto message = from_value(&type, target, owned)) return ReadError{std::move(*message), {}};
  return std::nullopt;
}

}  // namespace detail
}  // namespace kestrune::record_io
