#pragma once
// The strict record reader: engine replies, notifications and other JSON read
// straight into typed records, from text or from an already parsed value.
//
// A record type declares its fields once, in declaration order, through an ADL
// hook in its own namespace; that one table drives reading (object or
// positional-array form), writing (json/writer.h) and the error texts:
//
//   struct Peer {
//     std::string gid;                          // required (the default)
//     std::optional<std::string> note;          // absent when missing or null
//     std::vector<std::string> tags;            // defaulted: empty when missing
//   };
//   const record_io::RecordDesc& json_record(const Peer*);   // in Peer's namespace
//
//   // .cpp
//   const record_io::RecordDesc& json_record(const Peer*) {
//     static const record_io::RecordDesc desc{"Peer", {
//         record_io::field<&Peer::gid>("gid"),
//         record_io::field<&Peer::note>("note"),
//         record_io::field<&Peer::tags>("tags", record_io::defaulted),
//     }};
//     return desc;
//   }
//
//   record_io::ReadResult<Peer> p = record_io::read_text<Peer>(R"({"gid":"2089b05ecca3d829"})");
//   record_io::ReadResult<std::vector<Peer>> l =
//   record_io::read_value<std::vector<Peer>>(std::move(value)); if (!p) log(p.error().display());
//   // "missing field `gid` at line 1 column 2"
//
// Supported member types: std::string, bool, std::uint64_t, std::uint32_t,
// std::uint8_t, std::int64_t, double, nlohmann::json (any value, kept whole),
// std::map<std::string, std::string>, std::optional<T>, std::vector<T>, records,
// enumerations declared with `json_enum` (see EnumDesc), and types written as a
// JSON string declared with `json_text` (see text_type), and types whose JSON
// takes several forms declared with `json_custom` (see custom_type). An enumeration reads
// from its variant name or from an object whose one member is that name with the
// value null ({"manual": null}). Errors are the first one met, in text order.
//
// A record skips object members it does not know, unless its description is
// built with UnknownKeys::Refuse ("unknown field `x`, expected ...").

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrune::record_io {

// Containers nested deeper than this are refused ("recursion limit exceeded").
inline constexpr std::size_t kMaxDepth = 128;

struct TextPosition {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes consumed on that line
};

// One reading error. Errors made while reading text carry where they were detected.
struct ReadError {
  std::string message;
  std::optional<TextPosition> position;

  // The message, followed by " at line L column C" when there is a position.
  [[nodiscard]] std::string display() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// ---- type descriptions -------------------------------------------------------

enum class Kind : std::uint8_t {
  String,
  Bool,
  U64,
  I64,
  F64,
  Value,      // nlohmann::json, any value
  StringMap,  // std::map<std::string, std::string>
  Optional,   // std::optional<inner>: null gives absent
  List,       // std::vector<inner>
  Record,
  Enum,
  U64OrAbsentWhenNegative,  // std::optional<std::uint64_t>; a negative integer reads as absent
  U32,                      // std::uint32_t: an integer from 0 to 4,294,967,295
  Text,                     // a type of its own, written as a JSON string (text_type)
  U8,                       // std::uint8_t: an integer from 0 to 255
  Custom,                   // a type of its own read from the parsed value (custom_type)
};

struct RecordDesc;
struct EnumDesc;

// How one C++ type reads and writes. Instances are static and never change.
struct TypeDesc {
  Kind kind;
  std::string_view expecting;  // the invalid-type expectation ("a string", "struct X")
  const TypeDesc* inner = nullptr;
  const RecordDesc* record = nullptr;
  const EnumDesc* enumeration = nullptr;
  // Optional: emplace() and give the value; List: emplace_back() and give it.
  void* (*emplace)(void*) = nullptr;
  // Optional: reset(). List: clear().
  void (*reset)(void*) = nullptr;
  // Optional: the value or nullptr. List: element i.
  const void* (*get)(const void*, std::size_t) = nullptr;
  // List: size(); Optional: 1 or 0.
  std::size_t (*size)(const void*) = nullptr;
  // List: reserve(n).
  void (*reserve)(void*, std::size_t) = nullptr;
  // Text: sets the value from the string, false when the string is not one.
  bool (*parse_text)(std::string_view, void*) = nullptr;
  // Text: appends the value's text (unquoted, unescaped).
  void (*format_text)(std::string&, const void*) = nullptr;
  // Custom: sets the value from the parsed JSON (whose parts it may take over),
  // or gives the error text when the JSON fits none of its forms.
  std::optional<std::string> (*read_value)(nlohmann::json&, void*) = nullptr;
  // Custom: sets `out` to the value as JSON.
  void (*write_value)(nlohmann::json& out, const void*) = nullptr;
};

enum class Presence : std::uint8_t {
  Auto,       // Required, or Defaulted for std::optional members
  Required,   // missing-field / invalid-length error when not given
  Defaulted,  // keeps the member's initial value when not given
  // May be missing from the object form, but the array form must hold it.
  ObjectOptional,
};

struct FieldOptions {
  Presence presence = Presence::Auto;
  // Writers leave the member out (instead of writing null) when it is absent.
  bool omit_when_absent = false;
  // Overrides the member type's own description (e.g. u64_or_absent_when_negative()).
  const TypeDesc* type = nullptr;
};

inline constexpr FieldOptions defaulted{.presence = Presence::Defaulted};
inline constexpr FieldOptions omit_when_absent{.omit_when_absent = true};

struct FieldDesc {
  std::string_view key;
  const TypeDesc* type;
  void* (*access)(void* record);
  Presence presence;
  bool omit_when_absent;

  [[nodiscard]] bool required_in_object() const { return presence == Presence::Required; }
  [[nodiscard]] bool required_in_array() const {
    return presence == Presence::Required || presence == Presence::ObjectOptional;
  }
};

// What a record does with an object member whose key is none of its fields.
enum class UnknownKeys : std::uint8_t { Skip, Refuse };

// The field table of one record type.
struct RecordDesc {
  RecordDesc(std::string_view name, std::initializer_list<FieldDesc> fields,
             UnknownKeys unknown = UnknownKeys::Skip);
  RecordDesc(const RecordDesc&) = delete;
  RecordDesc& operator=(const RecordDesc&) = delete;

  // The field number of an object key (exact, case-sensitive), or fields.size() to skip.
  [[nodiscard]] std::size_t field_index(std::string_view key) const;

  std::string name;
  std::string expecting;    // "struct Name"
  std::string length_text;  // "struct Name with N elements"
  std::vector<FieldDesc> fields;
  UnknownKeys unknown_keys;
  TypeDesc type;

 private:
  std::vector<std::uint8_t> slots_;  // open-addressing key index, 0xff = empty
  std::size_t mask_ = 0;
};

// Enumerations read from their variant names.
struct EnumDesc {
  EnumDesc(std::initializer_list<std::string_view> names, void (*set)(void*, std::size_t),
           std::size_t (*get)(const void*));
  EnumDesc(const EnumDesc&) = delete;
  EnumDesc& operator=(const EnumDesc&) = delete;

  std::vector<std::string_view> names;
  void (*set)(void*, std::size_t);
  std::size_t (*get)(const void*);
  TypeDesc type;
};

// An enumeration whose values are 0..N-1 in the order of `names`:
//   const record_io::EnumDesc& json_enum(const Policy*) {
//     static const record_io::EnumDesc desc = record_io::enumeration<Policy>({"prompt", "manual"});
//     return desc;
//   }
template <class E>
EnumDesc enumeration(std::initializer_list<std::string_view> names) {
  return EnumDesc(
      names, +[](void* p, std::size_t i) { *static_cast<E*>(p) = static_cast<E>(i); },
      +[](const void* p) { return static_cast<std::size_t>(*static_cast<const E*>(p)); });
}

// A type of its own written as a JSON string, such as an identifier that has
// several written forms. `Parse` is `bool(std::string_view, T&)` and refuses a
// string by returning false; `Format` is `void(std::string&, const T&)`:
//
//   const record_io::TypeDesc& json_text(const Uuid*) {
//     static const record_io::TypeDesc desc = record_io::text_type<Uuid, &parse_into,
//     &format_into>("a UUID"); return desc;
//   }
template <class T, auto Parse, auto Format>
TypeDesc text_type(std::string_view expecting) {
  return TypeDesc{
      .kind = Kind::Text,
      .expecting = expecting,
      .parse_text = +[](std::string_view s, void* p) { return Parse(s, *static_cast<T*>(p)); },
      .format_text =
          +[](std::string& out, const void* p) { Format(out, *static_cast<const T*>(p)); }};
}

// A type whose JSON takes several forms that no description above covers (a
// text or an object naming the same choice; a result or a fault), read by a
// function of its own from the parsed value. `Read` is
// `std::optional<std::string>(nlohmann::json&, T&)` and returns the error text
// when the value fits none of the forms; `Write` is `nlohmann::json(const T&)`.
// Read from text, the value is parsed whole first, and its error is placed at
// the value's end:
//
//   const record_io::TypeDesc& json_custom(const Mode*) {
//     static const record_io::TypeDesc desc =
//         record_io::custom_type<Mode, &read_mode, &write_mode>("a mode");
//     return desc;
//   }
template <class T, auto Read, auto Write>
TypeDesc custom_type(std::string_view expecting) {
  return TypeDesc{.kind = Kind::Custom,
                  .expecting = expecting,
                  .read_value = +[](nlohmann::json& v, void* p) -> std::optional<std::string> {
                    return Read(v, *static_cast<T*>(p));
                  },
                  // Only a reference to the JSON type here: this header sees no more than
                  // its forward declaration.
                  .write_value = +[](nlohmann::json& out,
                                     const void* p) { out = Write(*static_cast<const T*>(p)); }};
}

// The creation date of a torrent: an unsigned number, null for none, and a
// negative number (which the engine sends for some torrents) also for none.
[[nodiscard]] const TypeDesc* u64_or_absent_when_negative();

namespace detail {
const TypeDesc& string_desc();
const TypeDesc& bool_desc();
const TypeDesc& u64_desc();
const TypeDesc& u32_desc();
const TypeDesc& u8_desc();
const TypeDesc& i64_desc();
const TypeDesc& f64_desc();
const TypeDesc& value_desc();
const TypeDesc& string_map_desc();
TypeDesc make_optional(const TypeDesc& inner, void* (*emplace)(void*), void (*reset)(void*),
                       const void* (*get)(const void*, std::size_t),
                       std::size_t (*size)(const void*));
TypeDesc make_list(const TypeDesc& inner, void* (*emplace)(void*), void (*reset)(void*),
                   const void* (*get)(const void*, std::size_t), std::size_t (*size)(const void*),
                   void (*reserve)(void*, std::size_t));

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct Describe;

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Owner = C;
  using Type = T;
};
}  // namespace detail

// The description of T.
template <class T>
const TypeDesc& type_desc() {
  return detail::Describe<T>::get();
}

// One field of a record: `record_io::field<&Record::member>("key")`.
template <auto Member>
FieldDesc field(std::string_view key, FieldOptions options = {}) {
  using Owner = typename detail::MemberTraits<decltype(Member)>::Owner;
  using MemberType = typename detail::MemberTraits<decltype(Member)>::Type;
  Presence presence = options.presence;
  if (presence == Presence::Auto) {
    presence = detail::is_optional<MemberType>::value ? Presence::Defaulted : Presence::Required;
  }
  return FieldDesc{
      key,
      options.type != nullptr ? options.type : &type_desc<MemberType>(),
      +[](void* record) -> void* { return &(static_cast<Owner*>(record)->*Member); },
      presence,
      options.omit_when_absent,
  };
}

// ---- reading ------------------------------------------------------------------

namespace detail {
// Reads exactly one JSON value (then only whitespace) into `target`.
[[nodiscard]] std::optional<ReadError> read_text_into(std::string_view text, const TypeDesc& type,
                                                      void* target);
// Reads a parsed value into `target`, taking its strings over.
[[nodiscard]] std::optional<ReadError> read_value_into(nlohmann::json&& value, const TypeDesc& type,
                                                       void* target);
}  // namespace detail

// Reads one T from JSON text: exactly one value, then only whitespace.
template <class T>
[[nodiscard]] ReadResult<T> read_text(std::string_view text) {
  T out{};
  if (auto error = detail::read_text_into(text, type_desc<T>(), &out)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

// Reads one T from a parsed value, which it takes over.
template <class T>
[[nodiscard]] ReadResult<T> read_value(nlohmann::json&& value) {
  T out{};
  if (auto error = detail::read_value_into(std::move(value), type_desc<T>(), &out)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

// ---- descriptions of the supported types ------------------------------------------

namespace detail {

template <>
struct Describe<std::string> {
  static const TypeDesc& get() { return string_desc(); }
};
template <>
struct Describe<bool> {
  static const TypeDesc& get() { return bool_desc(); }
};
template <>
struct Describe<std::uint64_t> {
  static const TypeDesc& get() { return u64_desc(); }
};
template <>
struct Describe<std::uint32_t> {
  static const TypeDesc& get() { return u32_desc(); }
};
template <>
struct Describe<std::uint8_t> {
  static const TypeDesc& get() { return u8_desc(); }
};
template <>
struct Describe<std::int64_t> {
  static const TypeDesc& get() { return i64_desc(); }
};
template <>
struct Describe<double> {
  static const TypeDesc& get() { return f64_desc(); }
};
template <>
struct Describe<nlohmann::json> {
  static const TypeDesc& get() { return value_desc(); }
};
template <>
struct Describe<std::map<std::string, std::string>> {
  static const TypeDesc& get() { return string_map_desc(); }
};

template <class T>
struct Describe<std::optional<T>> {
  static const TypeDesc& get() {
    static const TypeDesc desc = make_optional(
        type_desc<T>(),
        +[](void* p) -> void* { return &static_cast<std::optional<T>*>(p)->emplace(); },
        +[](void* p) { static_cast<std::optional<T>*>(p)->reset(); },
        +[](const void* p, std::size_t) -> const void* {
          const auto& o = *static_cast<const std::optional<T>*>(p);
          return o ? &*o : nullptr;
        },
        +[](const void* p) -> std::size_t {
          return static_cast<const std::optional<T>*>(p)->has_value() ? 1 : 0;
        });
    return desc;
  }
};

template <class T>
struct Describe<std::vector<T>> {
  static const TypeDesc& get() {
    static const TypeDesc desc = make_list(
        type_desc<T>(),
        +[](void* p) -> void* { return &static_cast<std::vector<T>*>(p)->emplace_back(); },
        +[](void* p) { static_cast<std::vector<T>*>(p)->clear(); },
        +[](const void* p, std::size_t i) -> const void* {
          return &(*static_cast<const std::vector<T>*>(p))[i];
        },
        +[](const void* p) -> std::size_t { return static_cast<const std::vector<T>*>(p)->size(); },
        +[](void* p, std::size_t n) { static_cast<std::vector<T>*>(p)->reserve(n); });
    return desc;
  }
};

// Records and enumerations, found through their ADL hooks.
template <class T>
concept HasRecord = requires(const T* p) {
  { json_record(p) } -> std::same_as<const RecordDesc&>;
};
template <class T>
concept HasEnum = requires(const T* p) {
  { json_enum(p) } -> std::same_as<const EnumDesc&>;
};

template <class T>
concept HasText = requires(const T* p) {
  { json_text(p) } -> std::same_as<const TypeDesc&>;
};

template <class T>
concept HasCustom = requires(const T* p) {
  { json_custom(p) } -> std::same_as<const TypeDesc&>;
};

template <class T>
requires HasRecord<T>
struct Describe<T> {
  static const TypeDesc& get() { return json_record(static_cast<const T*>(nullptr)).type; }
};
template <class T>
requires HasEnum<T>
struct Describe<T> {
  static const TypeDesc& get() { return json_enum(static_cast<const T*>(nullptr)).type; }
};
template <class T>
requires HasText<T>
struct Describe<T> {
  static const TypeDesc& get() { return json_text(static_cast<const T*>(nullptr)); }
};
template <class T>
requires HasCustom<T>
struct Describe<T> {
  static const TypeDesc& get() { return json_custom(static_cast<const T*>(nullptr)); }
};

}  // namespace detail
}  // namespace kestrune::record_io
