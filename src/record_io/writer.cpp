#include "record_io/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/json_string.h"
#include "record_io/byte_scan.h"
#include "record_io/valid_utf8_writer.h"

namespace kestrune::record_io {

namespace {

using nlohmann::json;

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

void write_string(std::string& out, std::string_view s) {
  append_json_string(out, s, JsonUtf8::Keep);
}

namespace {

// Room for `n` more characters, growing as append would (never to the exact size).
void make_room(std::string& out, std::size_t n) {
  if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, out.capacity() * 2));
}

// `s` between quotes in one step: most strings of a reply need nothing escaped.
bool write_plain_string(std::string& out, std::string_view s) {
  if (!is_plain_string(s)) return false;
  make_room(out, s.size() + 2);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + s.size() + 2, [&](char* p, std::size_t n) {
    p[at] = '"';
    std::memcpy(p + at + 1, s.data(), s.size());
    p[n - 1] = '"';
    return n;
  });
  return true;
}

}  // namespace

bool is_plain_string(std::string_view s) {
  const char* const end = s.data() + s.size();
  for (const char* p = detail::skip_plain_words<detail::string_stops>(s.data(), end); p != end;
       ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

void write_valid_utf8_string(std::string& out, std::string_view s) {
  if (write_plain_string(out, s)) return;
  append_json_string(out, s, JsonUtf8::ReplaceEachSubpart);
}

namespace detail {

namespace {

enum class InvalidUtf8 { Keep, Replace };

void write_string(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  if (invalid == InvalidUtf8::Replace) {
    write_valid_utf8_string(out, s);
  } else {
    kestrune::record_io::write_string(out, s);
  }
}

void write_text(std::string& out, const TypeDesc& t, const void* value, InvalidUtf8 invalid) {
  switch (t.kind) {
    case Kind::String:
      write_string(out, *static_cast<const std::string*>(value), invalid);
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
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
    case Kind::Text: {
      std::string text;
      t.format_text(text, value);
      write_string(out, text, invalid);
      return;
    }
    case Kind::I64:
      fmt::format_to(std::back_inserter(out), "{}", *static_cast<const std::int64_t*>(value));
      return;
    case Kind::F64:
      out += json(*static_cast<const double*>(value)).dump();
      return;
    case Kind::Value:
      out += static_cast<const json*>(value)->dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    case Kind::StringMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : *static_cast<const std::map<std::string, std::string>*>(value)) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k, invalid);
        out.push_back(':');
        write_string(out, v, invalid);
      }
      out.push_back('}');
      return;
    }
    case Kind::Optional:
      if (const void* inner = t.get(value, 0)) {
        write_text(out, *t.inner, inner, invalid);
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
        write_text(out, *t.inner, t.get(value, i), invalid);
      }
      out.push_back(']');
      return;
    }
    case Kind::Record: {
      out.push_back('{');
      bool first = true;
      for (const FieldDesc& f : t.record->fields) {
        const void* member = field_of(f, value);
        if (f.omit_when_absent && is_absent(*f.type, member)) continue;
        // Record keys are plain identifiers: written as they stand, with the
        // separator before and the colon after in one step.
        std::array<char, 72> piece;  // NOLINT(cppcoreguidelines-pro-type-member-init)
        std::size_t n = 0;
        if (!first) piece[n++] = ',';
        first = false;
        if (f.key.size() + 4 <= piece.size()) {
          piece[n++] = '"';
          std::memcpy(piece.data() + n, f.key.data(), f.key.size());
          n += f.key.size();
          piece[n++] = '"';
          piece[n++] = ':';
          out.append(piece.data(), n);
        } else {
          out.append(piece.data(), n);
          out.push_back('"');
          out += f.key;
          out.append("\":", 2);
        }
        write_text(out, *f.type, member, invalid);
      }
      out.push_back('}');
      return;
    }
    case Kind::Enum: {
      const EnumDesc& e = *t.enumeration;
      kestrune::record_io::write_string(out, e.names.at(e.get(value)));
      return;
    }
  }
}

}  // namespace

void write_text(std::string& out, const TypeDesc& type, const void* value) {
  write_text(out, type, value, InvalidUtf8::Keep);
}

void write_valid_utf8_text(std::string& out, const TypeDesc& type, const void* value) {
  write_text(out, type, value, InvalidUtf8::Replace);
}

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
        object[std::string(f.key)] = to_value(*f.type, member);
      }
      return object;
    }
    case Kind::Enum: {
      const EnumDesc& e = *t.enumeration;
      return std::string(e.names.at(e.get(value)));
    }
  }
  return nullptr;
}

}  // namespace detail
}  // namespace kestrune::record_io
