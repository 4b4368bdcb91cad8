/*
 * Picks a file name for a download from a Content-Disposition header or, failing that, from the
 * URL. The header is split into parameters, the name is decoded to UTF-8 and then cleaned; the
 * URL's last path segment goes through the same cleaning. An empty result from the cleaning means
 * "no usable name" and sends control on to the next source, ending at a fixed default.
 */
#include "filename.h"

#include <vector>

#include "base/utf8.h"
#include "net/text.h"
#include "net/url.h"

namespace vantoro {
namespace {

using kestrune::net::percent_decode;

constexpr std::size_t kMaxNameBytes = 255;

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// Latin-1 byte values equal their Unicode code points, so each byte is appended as one code point
// of at most two UTF-8 bytes, hence the doubled reserve. The unsigned cast keeps bytes from 0x80
// up from turning negative.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    kestrune::utf8::append(out, c);
  }
  return out;
}

// RFC 8187 ext-value: charset "'" [ language ] "'" value-chars.
std::optional<std::string> decode_ext_value(std::string_view v) {
  // The first two quotes delimit the language, which is skipped: "UTF-8'en'%e2%82%ac.txt" gives
  // the euro sign followed by ".txt". A missing quote, invalid UTF-8 or another charset yields
  // nothing, which lets the caller fall back to the plain name.
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = kestrune::net::ascii_lowercase(v.substr(0, q1));
  const std::string bytes = percent_decode(v.substr(q2 + 1));
  if (charset == "utf-8") {
    if (!kestrune::utf8::is_valid(bytes)) return std::nullopt;
    return bytes;
  }
  if (charset == "iso-8859-1") return latin1_to_utf8(bytes);
  return std::nullopt;
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// disposition-type *( ";" disposition-parm ); a missing type is tolerated.
std::vector<Param> parse_params(std::string_view s) {
  std::vector<Param> params;
  std::size_t i = 0;
  const auto first_semicolon = s.find(';');
  const auto first_equals = s.find('=');
  // An "=" ahead of the first ";" means the value starts directly with a parameter, as in
  // "filename=a.txt", so parsing begins at 0. Otherwise everything up to the first ";" is the type
  // and is skipped.
  if (first_equals == std::string_view::npos ||
      (first_semicolon != std::string_view::npos && first_semicolon < first_equals)) {
    if (first_semicolon == std::string_view::npos) return params;
    i = first_semicolon + 1;
  }
  while (i < s.size()) {
    while (i < s.size() && (is_ows(s[i]) || s[i] == ';')) ++i;
    const std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';' && !is_ows(s[i])) ++i;
    std::string name = kestrune::net::ascii_lowercase(s.substr(name_start, i - name_start));
    while (i < s.size() && is_ows(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') {
      // A parameter without a value; skip to the next one.
      while (i < s.size() && s[i] != ';') ++i;
      continue;
    }
    ++i;
    while (i < s.size() && is_ows(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      // quoted-string (RFC 9110): backslash quotes the next octet.
      ++i;
      // A ";" inside the quotes belongs to the value, and an escaped quote does not end it. An
      // unterminated string runs to the end of the header.
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i]);
        ++i;
      }
      if (i < s.size()) ++i;
      while (i < s.size() && s[i] != ';') ++i;
    } else {
      // Servers send unquoted names with spaces; take everything up to ";".
      const std::size_t start = i;
      while (i < s.size() && s[i] != ';') ++i;
      value = std::string(trim_ows(s.substr(start, i - start)));
    }
    if (!name.empty()) params.push_back({std::move(name), std::move(value)});
  }
  return params;
}

std::string last_url_segment(std::string_view url) {
  std::string_view path = url;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const auto rest = url.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?#");
    path = path_start == std::string_view::npos || rest[path_start] != '/'
               ? std::string_view{}
               : rest.substr(path_start);
  }
  // The query goes before the search for the last slash, so "/a/b.zip?u=/x" gives "b.zip" and not
  // "x".
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) {
    path = path.substr(0, end);
  }
  const auto slash = path.rfind('/');
  const auto segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Decoding comes after the split. An escaped slash can therefore still appear in the result, and
  // sanitize_file_name cuts there.
  return kestrune::net::percent_decode_utf8_lossy(segment);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) continue;
    out.push_back(ch);
  }
  // Trimming and the dot check follow the removal of control characters, since that removal can
  // expose a blank at the edge or join two dots into "..".
  const auto trimmed = trim_ows(out);
  out = std::string(trimmed);
  if (out == "." || out == "..") return {};
  if (out.size() > kMaxNameBytes) {
    // Never cut a UTF-8 sequence in two.
    out.resize(kestrune::utf8::boundary_before(out, kMaxNameBytes));
  }
  return kestrune::utf8::make_valid(out);
}

std::optional<std::string> content_disposition_filename(std::string_view header) {
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  for (auto& p : parse_params(header)) {
    // The first usable value wins among duplicates. A filename* that cannot be decoded leaves the
    // slot empty, so a later one may still fill it.
    if (p.name == "filename*" && !extended) {
      extended = decode_ext_value(p.value);
    } else if (p.name == "filename" && !plain) {
      // Bytes that are not valid UTF-8 are read as Latin-1, which can represent every byte.
      plain = kestrune::utf8::is_valid(p.value) ? p.value : latin1_to_utf8(p.value);
    }
  }
  // RFC 6266 section 4.3: filename* wins when the recipient understands it.
  if (extended) {
    // A name that cleans down to nothing, such as "..", does not end the search; the plain
    // filename gets its turn.
    auto name = sanitize_file_name(*extended);
    if (!name.empty()) return name;
  }
  if (plain) {
    auto name = sanitize_file_name(*plain);
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

std::string resolve_filename(std::string_view url, std::string_view disposition) {
  if (auto name = content_disposition_filename(disposition)) return *name;
  auto name = sanitize_file_name(last_url_segment(url));
  return name.empty() ? "index.html" : name;
}

}  // namespace vantoro
