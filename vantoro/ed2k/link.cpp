/*
 * Reads ED2K file links into a name, a size and a hash, or gives the reason in words when a link
 * cannot be used. The text is trimmed, the scheme checked, the rest split at its bars, and the
 * fields are then tested in order, so the first bad one decides the message. Nothing is kept
 * between calls.
 */
#include "link.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "net/text.h"

namespace vantoro::ed2k {
namespace {

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on raw bytes and keeps a malformed escape as it stands: "a%20b" becomes "a b", while "50%"
// and "%zz" come back unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

bool is_ed2k_uri(std::string_view uri) {
  return kestrune::net::ascii_lowercase(skip_blanks(uri).substr(0, 7)) == "ed2k://";
}

std::expected<Ed2kFileLink, std::string> parse_ed2k_file_link(std::string_view uri) {
  const std::string_view text = skip_blanks(uri);
  if (!is_ed2k_uri(text)) return std::unexpected(std::string("not an ED2K link"));
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(7);
  if (rest.empty() || rest.front() != '|')
    return std::unexpected(std::string("the ED2K link is malformed"));
  rest.remove_prefix(1);
  // Empty fields between two bars are kept, so positions stay fixed. For "|file|a.bin|42|HASH|/"
  // the fields are "file", "a.bin", "42", "HASH" and "/"; those after the hash are ignored.
  while (!rest.empty()) {
    const auto bar = rest.find('|');
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (fields.empty() || kestrune::net::ascii_lowercase(fields[0]) != "file")
    return std::unexpected(std::string("only ED2K file links can be downloaded"));
  if (fields.size() < 4) return std::unexpected(std::string("the ED2K file link is incomplete"));
  Ed2kFileLink link;
  link.name = percent_decode(fields[1]);
  // Tested after decoding, so that "..%2Fx" is refused for its slash just like "../x".
  if (link.name.empty() || link.name == "." || link.name == ".." ||
      link.name.find('/') != std::string::npos || link.name.find('\0') != std::string::npos)
    return std::unexpected(std::string("the ED2K link names no usable file name"));
  const std::string_view size = fields[2];
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), link.size);
  // The end check refuses trailing text such as "42kb". A sign, or a number too large for 64 bits,
  // already fails in from_chars.
  if (ec != std::errc{} || end != size.data() + size.size() || link.size == 0)
    return std::unexpected(std::string("the ED2K link has no valid file size"));
  const std::string_view hash = fields[3];
  if (hash.size() != 32)
    return std::unexpected(std::string("the ED2K link has no valid file hash"));
  for (char c : hash) {
    if (hex_value(c) < 0)
      return std::unexpected(std::string("the ED2K link has no valid file hash"));
  }
  link.hash = kestrune::net::ascii_lowercase(hash);
  return link;
}

}  // namespace vantoro::ed2k
