/*
 * Walks a value through its TypeDesc, with one recursive switch that appends compact JSON text and
 * a second that builds a nlohmann::json tree. The two public text entries differ only in a flag
 * passed down the recursion, which says whether strings keep invalid UTF-8 bytes or get them
 * replaced. Both string writers collect unchanged bytes as a run and flush it when an escape or a
 * replacement has to come in between. The switches share the field accessor and the absence test,
 * so text and tree leave out the same members. A new Kind needs a case in both.
 */
#include "record_io/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "record_io/byte_scan.h"
#include "record_io/valid_utf8_writer.h"

namespace kestrune::record_io {

namespace {

using nlohmann::json;

// 0: as is; 'u': \u00XX; else the letter after the backslash.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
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

// Only the two optional kinds can be absent. A field marked omit_when_absent whose type is, say, a
// string or a list is still written when it is empty.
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

// The length of the well-formed UTF-8 sequence at s[i] (a byte of 0x80 or more),
// or 0 when it is ill-formed; `bad` is then the length of its maximal ill-formed
// subpart, which one U+FFFD replaces (Unicode 15, table 3-7 and 3.9 U+FFFD substitution).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  // The lead byte fixes how many bytes follow and, for a few leads, a narrower range for the first
  // of them. E2 82 41 fails at k = 2, so bad is 2 and the 41 is read again as a character of its
  // own. ED A0 80 fails at k = 1, so bad is 1, and the A0 and 80 then fail as leads, which gives
  // three replacements in all.
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t trailing = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead == 0xE0) {
    trailing = 2;
    low = 0xA0;  // no overlong forms
  } else if (lead == 0xED) {
    trailing = 2;
    high = 0x9F;  // no surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trailing = 2;
  } else if (lead == 0xF0) {
    trailing = 3;
    low = 0x90;
  } else if (lead == 0xF4) {
    trailing = 3;
    high = 0x8F;  // nothing above U+10FFFF
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
  } else {
    // A stray continuation byte, C0, C1 or anything above F4 cannot start a sequence, so it is
    // ill-formed alone.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= trailing; ++k) {
    // The text ends inside the sequence: the k bytes seen so far are one ill-formed part, and the
    // caller then stands exactly at the end.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < low || c > high) {
      bad = k;
      return 0;
    }
    // The narrowed range holds for the second byte only; later bytes may be anything from 80 to
    // BF.
    low = 0x80;
    high = 0xBF;
  }
  return trailing + 1;
}

void write_escape(std::string& out, char e, unsigned char c) {
  out.push_back('\\');
  if (e == 'u') {
    fmt::format_to(std::back_inserter(out), "u{:04x}", c);
  } else {
    out.push_back(e);
  }
}

}  // namespace

// `run` is the start of the bytes not yet copied. For a"b the quote at index 1 flushes a, moves
// run to 2 and writes \", and the append after the loop brings the b. `s` must not point into
// `out`, which may reallocate while it grows.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char e = kEscapes[static_cast<unsigned char>(s[i])];
    if (e == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    write_escape(out, e, static_cast<unsigned char>(s[i]));
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

// Room for `n` more characters, growing as append would (never to the exact size).
void make_room(std::string& out, std::size_t n) {
  // A plain reserve may allocate just what is asked, and a reply of many short strings would then
  // reallocate over and over. With size 100, capacity 120 and n = 30 this asks for 240, not 130.
  if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, out.capacity() * 2));
}

// `s` between quotes in one step: most strings of a reply need nothing escaped.
bool write_plain_string(std::string& out, std::string_view s) {
  if (!is_plain_string(s)) return false;
  make_room(out, s.size() + 2);
  const std::size_t at = out.size();
  // The first `at` characters are kept by the resize, so only the new tail is filled. Here n is
  // the full new size, which puts the closing quote at n - 1, and every new character is set
  // before it is returned.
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
  // The loop begins where skip_plain_words stops and tests each byte from there on. The bytes
  // before that point are not looked at again, so the result relies on the helper passing over
  // plain bytes only.
  for (const char* p = detail::skip_plain_words<detail::string_stops>(s.data(), end); p != end;
       ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || kEscapes[c] != 0) return false;
  }
  return true;
}

void write_valid_utf8_string(std::string& out, std::string_view s) {
  // Nothing has been appended when this returns false, so the slow path can start from the opening
  // quote.
  if (write_plain_string(out, s)) return;
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char e = kEscapes[c];
      ++i;
      if (e == 0) continue;
      // i has already moved past the escaped byte, hence the i - 1 as the end of the run.
      out.append(s.data() + run, i - 1 - run);
      run = i;
      write_escape(out, e, c);
      continue;
    }
    std::size_t bad = 0;
    // A well-formed sequence stays in the run and is copied with its neighbours later.
    if (const std::size_t n = utf8_sequence(s, i, bad); n != 0) {
      i += n;
      continue;
    }
    // Flushes the good bytes before the bad part, writes U+FFFD in its UTF-8 form and goes on
    // after the bad part. `bad` is at least 1 here, so the loop always advances.
    out.append(s.data() + run, i - run);
    out += "\xEF\xBF\xBD";
    i += bad;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace detail {

namespace {

enum class InvalidUtf8 { Keep, Replace };

void write_string(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  if (invalid == InvalidUtf8::Replace) {
    write_valid_utf8_string(out, s);
  } else {
    // The qualification is needed: the three-argument overload in this namespace hides the public
    // function from an unqualified call.
    kestrune::record_io::write_string(out, s);
  }
}

// `value` must point to exactly the C++ type the kind stands for, since the casts are unchecked.
// `invalid` is handed on unchanged to nested values.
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
      // Compact, with non-ASCII characters left unescaped. The replace handler is used in both
      // modes, because the default one throws on invalid UTF-8; so Keep does not keep bad bytes
      // inside Custom and Value.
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
      // Not sent through append_u64, where -1 would turn into 18446744073709551615.
      fmt::format_to(std::back_inserter(out), "{}", *static_cast<const std::int64_t*>(value));
      return;
    case Kind::F64:
      // The library's number format keeps a double recognisable (1.0 stays 1.0) and writes NaN and
      // infinities as null, which JSON has no numbers for.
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
      // A null pointer from get means no value. Inside a list or at the top level that becomes
      // null; a record may have skipped the member before coming here.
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
        // The four extra bytes are the comma, two quotes and the colon, so keys of up to 68
        // characters fit in `piece`. For a longer key it carries only the comma, if there is one,
        // and the rest is appended directly.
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
      // Names are escaped but not checked for UTF-8 in either mode, so they must be valid UTF-8
      // themselves.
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

// Mirrors write_text kind by kind. Strings are copied with their bytes unchecked, so the handling
// of invalid UTF-8 is left to whoever dumps the tree.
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
      // Works on the underlying vector so that room for all n elements is reserved once.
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
        // A key that occurs twice in a record would keep its last value here, while the text
        // writer would write both members.
        object[std::string(f.key)] = to_value(*f.type, member);
      }
      return object;
    }
    case Kind::Enum: {
      const EnumDesc& e = *t.enumeration;
      return std::string(e.names.at(e.get(value)));
    }
  }
  // Reached only when `kind` holds none of the values above; the text writer appends nothing in
  // that case.
  return nullptr;
}

}  // namespace detail
}  // namespace kestrune::record_io
