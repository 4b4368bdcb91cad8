/*
 * Turns C++ values into JSON by walking runtime type descriptions, with the value itself passed as
 * an untyped pointer. One walker appends text straight to a string, the other builds a JSON tree;
 * both recurse through optionals, lists and records and must treat a kind alike, so a new kind
 * needs a case in each. The pointer must refer to exactly the type that the description's kind
 * stands for, since the casts are unchecked.
 */
#include "json/writer.h"

#include <fmt/format.h>

#include <array>

namespace kestrune::json {

namespace {

using nlohmann::json;

// 0: as is; 'u': \u00XX; else the letter after the backslash.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  // All control characters first get the numeric form; the assignments below then replace it for
  // those with a short escape, so this loop has to come first.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Tells whether a field may be left out of its record. Only the two optional-like kinds can be
// absent; an empty string, list or map still counts as present.
bool is_absent(const TypeDesc& t, const void* value) {
  if (t.kind == Kind::Optional) return t.size(value) == 0;
  if (t.kind == Kind::U64OrAbsentWhenNegative) {
    return !static_cast<const std::optional<std::uint64_t>*>(value)->has_value();
  }
  return false;
}

const void* field_of(const FieldDesc& f, const void* record) {
  // Read-only use of the reader's accessor.
  return f.access(const_cast<void*>(record));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

void append_u64(std::string& out, std::uint64_t n) {
  fmt::format_to(std::back_inserter(out), "{}", n);
}

}  // namespace

// Copies unescaped stretches in one go and breaks only at bytes that need an escape. For a"b the
// loop flushes a, writes \" and moves run to 2, and the final append adds b. Bytes from 0x80 up
// pass through without a UTF-8 check.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast keeps the index within 0 to 255; where char is signed, a byte above 0x7f would
    // otherwise index before the table.
    const char e = kEscapes[static_cast<unsigned char>(s[i])];
    if (e == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (e == 'u') {
      fmt::format_to(std::back_inserter(out), "u{:04x}", static_cast<unsigned char>(s[i]));
    } else {
      out.push_back(e);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace detail {

void write_text(std::string& out, const TypeDesc& t, const void* value) {
  switch (t.kind) {
    case Kind::String:
      write_string(out, *static_cast<const std::string*>(value));
      return;
    case Kind::Bool:
      out += *static_cast<const bool*>(value) ? "true" : "false";
      return;
    case Kind::U64:
      append_u64(out, *static_cast<const std::uint64_t*>(value));
      return;
    case Kind::U32:
      append_u64(out, *static_cast<const std::uint32_t*>(value));
      return;
    case Kind::U8:
      append_u64(out, *static_cast<const std::uint8_t*>(value));
      return;
    case Kind::Custom: {
      json v;
      t.write_value(v, value);
      // Compact output; invalid UTF-8 is replaced by U+FFFD, where the default handler would
      // throw.
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
    case Kind::Text: {
      std::string text;
      t.format_text(text, value);
      write_string(out, text);
      return;
    }
    case Kind::I64:
      fmt::format_to(std::back_inserter(out), "{}", *static_cast<const std::int64_t*>(value));
      return;
    case Kind::F64:
      // Going through the JSON library gives a number that reads back as the same double, and null
      // for NaN and the infinities, which JSON cannot express.
      out += json(*static_cast<const double*>(value)).dump();
      return;
    case Kind::Value:
      out += static_cast<const json*>(value)->dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    case Kind::StringMap: {
      ObjectWriter obj(out);
      for (const auto& [k, v] : *static_cast<const std::map<std::string, std::string>*>(value)) {
        write_string(obj.key(k), v);
      }
      obj.close();
      return;
    }
    case Kind::Optional:
      // An empty optional becomes null here; leaving the whole member out is decided earlier, by
      // the enclosing record.
      if (const void* inner = t.get(value, 0)) {
        write_text(out, *t.inner, inner);
      } else {
        out += "null";
      }
      return;
    case Kind::U64OrAbsentWhenNegative:
      if (const auto& v = *static_cast<const std::optional<std::uint64_t>*>(value)) {
        append_u64(out, *v);
      } else {
        out += "null";
      }
      return;
    case Kind::List: {
      out.push_back('[');
      const std::size_t n = t.size(value);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(',');
        write_text(out, *t.inner, t.get(value, i));
      }
      out.push_back(']');
      return;
    }
    case Kind::Record: {
      out.push_back('{');
      bool first = true;
      for (const FieldDesc& f : t.record->fields) {
        const void* member = field_of(f, value);
        // Skipping before the comma logic keeps the separators right: with a absent and b equal to
        // 1 the result is {"b":1}, with no leading comma.
        if (f.omit_when_absent && is_absent(*f.type, member)) continue;
        if (!first) out.push_back(',');
        first = false;
        // Record keys are plain identifiers: written as they stand.
        out.push_back('"');
        out += f.key;
        out += "\":";
        write_text(out, *f.type, member);
      }
      out.push_back('}');
      return;
    }
    case Kind::Enum: {
      const EnumDesc& e = *t.enumeration;
      // The enum's accessor yields an index into names, and at() throws when that index has no
      // entry.
      write_string(out, e.names.at(e.get(value)));
      return;
    }
  }
}

// Builds the tree form of what write_text prints. Object keys come out sorted here because the
// JSON library stores them in an ordered map, whereas the text form keeps the order of the field
// list.
json to_value(const TypeDesc& t, const void* value) {
  switch (t.kind) {
    case Kind::String:
      return *static_cast<const std::string*>(value);
    case Kind::Bool:
      return *static_cast<const bool*>(value);
    case Kind::U64:
      return *static_cast<const std::uint64_t*>(value);
    case Kind::U32:
      return *static_cast<const std::uint32_t*>(value);
    case Kind::U8:
      return *static_cast<const std::uint8_t*>(value);
    case Kind::Custom: {
      json v;
      t.write_value(v, value);
      return v;
    }
    case Kind::Text: {
      std::string text;
      t.format_text(text, value);
      return text;
    }
    case Kind::I64:
      return *static_cast<const std::int64_t*>(value);
    case Kind::F64:
      return *static_cast<const double*>(value);
    case Kind::Value:
      return *static_cast<const json*>(value);
    case Kind::StringMap:
      return *static_cast<const std::map<std::string, std::string>*>(value);
    case Kind::Optional:
      if (const void* inner = t.get(value, 0)) return to_value(*t.inner, inner);
      return nullptr;
    case Kind::U64OrAbsentWhenNegative:
      if (const auto& v = *static_cast<const std::optional<std::uint64_t>*>(value)) return *v;
      return nullptr;
    case Kind::List: {
      json array = json::array();
      const std::size_t n = t.size(value);
      // The underlying vector is fetched because the JSON type itself offers no reserve.
      auto& elements = array.get_ref<json::array_t&>();
      elements.reserve(n);
      for (std::size_t i = 0; i < n; ++i) elements.push_back(to_value(*t.inner, t.get(value, i)));
      return array;
    }
    case Kind::Record: {
      json object = json::object();
      for (const FieldDesc& f : t.record->fields) {
        const void* member = field_of(f, value);
        if (f.omit_when_absent && is_absent(*f.type, member)) continue;
        // Assigning by key means a repeated key would overwrite the earlier member, while the text
        // form would print both.
        object[std::string(f.key)] = to_value(*f.type, member);
      }
      return object;
    }
    case Kind::Enum: {
      const EnumDesc& e = *t.enumeration;
      return std::string(e.names.at(e.get(value)));
    }
  }
  // Reached only when kind holds a value outside the cases above.
  return nullptr;
}

}  // namespace detail
}  // namespace kestrune::json
