/*
 * Parses URL text into a Url, optionally resolving it against a base, and writes a Url back out as
 * text, following the WHATWG URL algorithm. Input is cleaned by preprocess and then walked byte by
 * byte by UrlParser, a state machine whose handlers share one position and one scratch buffer and
 * fill in the Url as they go. Host text goes to parse_host, which picks the IPv6, opaque, IPv4 or
 * domain form and runs domains through libidn2 label by label. Credentials, path, query and
 * fragment are stored already percent-encoded, and a port equal to the scheme's default is
 * dropped, so serialize and origin mostly concatenate; the setters keep both rules.
 */
#include "net/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/utf8.h"
#include "net/ip.h"
#include "net/text.h"

namespace kestrune::net {

namespace {

// --- character classes ----------------------------------------------------------------

constexpr int kEof = -1;

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(int c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
// Precondition: c has passed is_ascii_hex. The last line takes whatever is left as 'A' to 'F', so
// another character would give a meaningless value instead of an error.
int hex_digit(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains are stricter than opaque hosts. '%' is refused because parse_host has already decoded
// once, so one that remains came from double encoding: "%2541" decodes to "%41" and is rejected
// here.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// The sets are built as nested lambdas, each adding characters to the one before: query, path,
// userinfo, component. '%' enters only at component, so the path and userinfo sets leave existing
// escapes such as "%20" untouched, while component encoding turns them into "%2520".
bool in_encode_set(unsigned char c, PercentEncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;  // C0 controls, DEL and every non-ASCII byte
  auto query = [&] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
  auto userinfo = [&] {
    return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
  };
  auto component = [&] { return userinfo() || (c >= '$' && c <= '&') || c == '+' || c == ','; };
  switch (set) {
    case PercentEncodeSet::C0Control:
      // The range check at the top has already claimed every byte this set covers, so printable
      // ASCII passes through.
      return false;
    case PercentEncodeSet::Fragment:
      // Written out separately because it does not extend the query set: it includes the backtick
      // but leaves '#' alone.
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case PercentEncodeSet::Query:
      return query();
    case PercentEncodeSet::SpecialQuery:
      return query() || c == '\'';
    case PercentEncodeSet::Path:
      return path();
    case PercentEncodeSet::Userinfo:
      return userinfo();
    case PercentEncodeSet::Component:
      return component();
    case PercentEncodeSet::FormUrlencoded:
      return component() || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return false;
}

// Works on single bytes, so a multi-byte UTF-8 character becomes one escape per byte: U+00E9 is C3
// A9 and comes out as "%C3%A9".
void append_encoded(std::string& out, unsigned char c, PercentEncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else {
    out += static_cast<char>(c);
  }
}

// --- hosts -----------------------------------------------------------------------------

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}

bool is_double_dot(std::string_view s) {
  const std::string lower = ascii_lowercase(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Accepts both "C:" and "C|". The path handler rewrites the second form to the first, which is why
// a separate normalized check exists for paths that are already stored.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// The letter pair must be the whole rest of the input or be followed by a delimiter, so "C:/x"
// matches but "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The IPv4 number parser; nullopt on failure. Values beyond 32 bits saturate.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // A bare prefix counts as zero: "0x" has nothing left after the prefix is removed. A plain "0"
  // takes the octal branch and reaches this line the same way.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    const int c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_digit(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Capping at 2^32 after each digit keeps this from overflowing however long the input is: the
    // largest intermediate value is 2^32 * 16 + 15, which fits easily in 64 bits.
    value = value * radix + digit;
    if (value > 0xffffffffull) value = 0x100000000ull;  // too big either way
  }
  return value;
}

// Decides whether a domain must be treated as IPv4, looking only at its last label and ignoring
// one trailing dot. A yes is binding: "foo.1" then fails as an address and does not fall back to a
// domain.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = input.find('.', start);
    parts.push_back(
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Tested apart from the number parser because a label like "09" is all digits yet invalid octal.
  // It still has to count as a number, so that the host is rejected and not accepted as a name.
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last part fills all the bytes the earlier ones leave.
// "0x7f.1" gives 127 and 1, and so 1 + (127 << 24) = 0x7f000001, which is 127.0.0.1.
std::expected<std::uint32_t, UrlError> parse_ipv4_host(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = input.find('.', start);
    parts.push_back(
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so "1.2.3.4." has four parts. A second one leaves an empty part,
  // which the number parser refuses.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
  }
  // Upper bound for the last part: with four parts it is 1 << 8 = 256, with two it is 1 << 24, and
  // with one it is 1 << 32. The saturated value 2^32 from the number parser fails even the widest
  // of these.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlError::InvalidIpv4Address);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Earlier parts are placed from the top byte down, with shifts of 24, 16 and 8. They were
    // checked to be at most 255 and the last part to be below the limit, so the sums cannot
    // overlap.
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

// Hosts of non-special schemes are neither decoded nor passed through IDNA. Forbidden characters
// are an error, and controls and non-ASCII bytes are escaped. Empty input is valid here and gives
// Kind::Empty, unlike in the domain branch of parse_host.
std::expected<Host, UrlError> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(UrlError::InvalidDomainCharacter);
    }
  }
  Host host;
  host.kind = input.empty() ? Host::Kind::Empty : Host::Kind::Opaque;
  host.text = percent_encode(input, PercentEncodeSet::C0Control);
  return host;
}

// UTS #46 label separators that map to "." (U+002E, U+3002, U+FF0E, U+FF61).
std::vector<std::string_view> split_labels(std::string_view domain) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < domain.size()) {
    std::size_t sep = 0;
    if (domain[i] == '.') {
      sep = 1;
    } else if (domain.substr(i, 3) == "\xE3\x80\x82" || domain.substr(i, 3) == "\xEF\xBC\x8E" ||
               domain.substr(i, 3) == "\xEF\xBD\xA1") {
      sep = 3;
    }
    if (sep != 0) {
      labels.push_back(domain.substr(start, i - start));
      i += sep;
      start = i;
    } else {
      ++i;
    }
  }
  // The tail is pushed even when empty, so the result has at least one label and "a." yields "a"
  // and "". Rejoining with '.' therefore preserves a trailing dot.
  labels.push_back(domain.substr(start));
  return labels;
}

// Strings returned by libidn2 belong to the caller and must be released with idn2_free, so the
// owning pointer needs this deleter.
struct IdnFree {
  void operator()(char* p) const { idn2_free(p); }
};
using IdnString = std::unique_ptr<char, IdnFree>;

std::optional<std::string> idn_to_ascii(const std::string& label) {
  char* out = nullptr;
  // Non-transitional processing keeps characters such as U+00DF as themselves and encodes them,
  // where the transitional mode would map that one to "ss".
  const int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
  // Takes ownership before the result is checked, so the failure return releases the buffer as
  // well. A unique_ptr holding null does not call its deleter.
  IdnString holder(out);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

// One label of domain to ASCII. ASCII labels are only lower-cased (UTS #46
// with CheckHyphens and VerifyDnsLength off leaves them alone), except that an
// A-label must decode to a valid label that encodes back to itself.
std::optional<std::string> label_to_ascii(std::string_view label) {
  const bool ascii =
      std::ranges::all_of(label, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return idn_to_ascii(std::string(label));
  std::string lower = ascii_lowercase(label);
  if (!lower.starts_with("xn--")) return lower;
  char* decoded = nullptr;
  const int rc = idn2_to_unicode_8z8z(lower.c_str(), &decoded, 0);
  IdnString holder(decoded);
  if (rc != IDN2_OK || decoded == nullptr) return std::nullopt;
  const std::string unicode(decoded);
  // An "xn--" label that decodes to nothing or to plain ASCII had no need for the encoding.
  // Rejecting it prevents two spellings of the same name.
  if (unicode.empty() ||
      std::ranges::all_of(unicode, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::nullopt;
  }
  auto again = idn_to_ascii(unicode);
  // The round trip must reproduce the lower-cased input exactly. A label that decodes but
  // re-encodes differently was not in canonical form and is refused.
  if (!again || *again != lower) return std::nullopt;
  return lower;
}

}  // namespace

std::string url_error_text(UrlError error) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a new UrlError is added.
  switch (error) {
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::IdnaError:
      return "invalid international domain name";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
  }
  return "invalid URL";
}

std::string percent_encode(std::string_view input, PercentEncodeSet set) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// Never fails: a '%' without two hex digits after it is copied as it stands, so "%4" and "%zz"
// come back unchanged. The output is raw bytes and may not be valid UTF-8, which is why
// percent_decode_utf8_lossy exists.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const int c = static_cast<unsigned char>(input[i]);
    // The bound needs both digits to be inside the input: for "%41" the size is 3 and i + 2 is 2,
    // which passes, while "%4" stops here.
    if (c == '%' && i + 2 < input.size() &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_digit(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_digit(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode_utf8_lossy(std::string_view input) {
  return utf8::make_valid(percent_decode(input));
}

// Splits on the separators, converts each label, and rejoins with plain dots. A label that fails
// to convert fails the whole domain, but empty labels are kept, so "a..b" passes through.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string result;
  bool first = true;
  for (auto label : split_labels(domain)) {
    if (!first) result += '.';
    first = false;
    auto ascii = label_to_ascii(label);
    if (!ascii) return std::unexpected(UrlError::IdnaError);
    result += *ascii;
  }
  if (result.empty()) return std::unexpected(UrlError::IdnaError);
  // Checked on the finished text, not on the input, so that characters produced by
  // percent-decoding or by the IDNA mapping are caught too.
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(UrlError::InvalidDomainCharacter);
    }
  }
  return result;
}

// A leading '[' selects IPv6 before is_opaque is looked at, so bracketed addresses work for
// special and non-special schemes alike. After that, is_opaque chooses between opaque host rules
// and the domain and IPv4 rules.
std::expected<Host, UrlError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2)
      return std::unexpected(UrlError::InvalidIpv6Address);
    auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::unexpected(UrlError::InvalidIpv6Address);
    Host host;
    host.kind = Host::Kind::Ipv6;
    host.ipv6 = *pieces;
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return std::unexpected(UrlError::EmptyHost);
  const std::string domain = utf8::make_valid(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // Runs on the converted form, so digits that only appear after decoding or IDNA mapping still
  // lead to the IPv4 branch.
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4_host(*ascii);
    if (!v4) return std::unexpected(v4.error());
    Host host;
    host.kind = Host::Kind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  Host host;
  host.kind = Host::Kind::Domain;
  host.text = std::move(*ascii);
  return host;
}

// Numeric hosts are formatted from their stored value, so different spellings of one address
// serialize alike. Domain and opaque text was already converted or encoded during parsing and is
// returned as it is.
std::string Host::serialize() const {
  switch (kind) {
    case Kind::Ipv4:
      return format_ipv4(ipv4);
    case Kind::Ipv6: {
      // WHATWG IPv6 serialiser: the first longest run of 2+ zero pieces
      // compressed; no dotted tail.
      std::size_t best = 8, best_len = 0;
      for (std::size_t i = 0; i < 8;) {
        if (ipv6[i] != 0) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < 8 && ipv6[j] == 0) ++j;
        // The strict comparison keeps the first of several equally long runs: in 1:0:0:2:3:0:0:4
        // the run starting at index 1 is the one compressed.
        if (j - i > best_len) {
          best = i;
          best_len = j - i;
        }
        i = j;
      }
      // A single zero piece is not shortened. Index 8 is never reached by the output loop, so it
      // serves as the value for no compression.
      if (best_len < 2) best = 8;
      std::string out = "[";
      bool ignore0 = false;
      static constexpr char kHex[] = "0123456789abcdef";
      for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && ipv6[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
          // Each piece before the last writes its own trailing colon, so a run in the middle needs
          // only one more. For 1:0:0:0:0:0:0:1 the output grows as "1:", then "1::", then "1::1".
          // A run at index 0 has no earlier colon and writes both.
          out += i == 0 ? "::" : ":";
          ignore0 = true;
          continue;
        }
        const unsigned v = ipv6[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
          const unsigned d = (v >> shift) & 0xf;
          // Skips leading zero digits but forces the last one, so 0x00a0 prints "a0" and an
          // uncompressed zero piece prints "0".
          if (d != 0 || started || shift == 0) {
            out += kHex[d];
            started = true;
          }
        }
        if (i != 7) out += ':';
      }
      out += ']';
      return out;
    }
    case Kind::Domain:
    case Kind::Opaque:
      return text;
    case Kind::Empty:
      return {};
  }
  return {};
}

// --- schemes ---------------------------------------------------------------------------------

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// "file" is special but has no default port, so it gives nullopt just like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "ftp") return 21;
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  return std::nullopt;
}

// --- the basic URL parser ---------------------------------------------------------------------

class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Calls the handler for the current state, then moves one byte forward. A handler that wants the
  // next state to see the same character steps pointer_ back first. The result is moved out of
  // url_, so a parser object is good for one run.
  std::expected<Url, UrlError> run() {
    for (;;) {
      const int c = cur();
      std::optional<UrlError> err;
      switch (state_) {
        case State::SchemeStart:
          scheme_start(c);
          break;
        case State::Scheme:
          scheme(c);
          break;
        case State::NoScheme:
          err = no_scheme(c);
          break;
        case State::SpecialRelativeOrAuthority:
          special_relative_or_authority(c);
          break;
        case State::PathOrAuthority:
          path_or_authority(c);
          break;
        case State::Relative:
          relative(c);
          break;
        case State::RelativeSlash:
          relative_slash(c);
          break;
        case State::SpecialAuthoritySlashes:
          special_authority_slashes(c);
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          special_authority_ignore_slashes(c);
          break;
        case State::Authority:
          err = authority(c);
          break;
        case State::Host:
          err = host(c);
          break;
        case State::Port:
          err = port(c);
          break;
        case State::File:
          file(c);
          break;
        case State::FileSlash:
          file_slash(c);
          break;
        case State::FileHost:
          err = file_host(c);
          break;
        case State::PathStart:
          path_start(c);
          break;
        case State::Path:
          path(c);
          break;
        case State::OpaquePath:
          opaque_path(c);
          break;
        case State::Query:
          query(c);
          break;
        case State::Fragment:
          fragment(c);
          break;
      }
      if (err) return std::unexpected(*err);
      if (pointer_ >= 0 && static_cast<std::size_t>(pointer_) >= input_.size()) break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Bytes come back as 0 to 255, so kEof, being -1, cannot be confused with a NUL or a high byte
  // in the input.
  int cur() const {
    if (pointer_ < 0 || static_cast<std::size_t>(pointer_) >= input_.size()) return kEof;
    return static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]);
  }
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next >= input_.size() ? std::string_view() : std::string_view(input_).substr(next);
  }
  // The input from the current pointer on.
  std::string_view from_pointer() const {
    const auto p = static_cast<std::size_t>(pointer_);
    return p >= input_.size() ? std::string_view() : std::string_view(input_).substr(p);
  }
  // Depends on url_.scheme_, so it means something only once the scheme has been read or copied
  // from the base.
  bool special() const { return is_special_scheme(url_.scheme_); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // A scheme must begin with a letter. Anything else, the end of input included, is handed to
  // no_scheme as the same character.
  void scheme_start(int c) {
    if (is_ascii_alpha(c)) {
      buffer_ += ascii_lower(static_cast<char>(c));
      state_ = State::Scheme;
    } else {
      state_ = State::NoScheme;
      --pointer_;
    }
  }

  void scheme(int c) {
    if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += ascii_lower(static_cast<char>(c));
      return;
    }
    if (c == ':') {
      url_.scheme_ = std::move(buffer_);
      buffer_.clear();
      // The order of these tests matters: "file" is also a special scheme but has its own states,
      // and a special scheme equal to the base's may still be relative, as in "http:page" against
      // an http base.
      if (url_.scheme_ == "file") {
        state_ = State::File;
      } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
        state_ = State::SpecialRelativeOrAuthority;
      } else if (special()) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (remaining().starts_with('/')) {
        state_ = State::PathOrAuthority;
        ++pointer_;
      } else {
        url_.opaque_path_ = true;
        url_.opaque_.clear();
        state_ = State::OpaquePath;
      }
      return;
    }
    buffer_.clear();
    state_ = State::NoScheme;
    // No colon ended the scheme, so the text is read again from the start as a relative reference.
    // The loop's increment turns -1 into 0.
    pointer_ = -1;
  }

  std::optional<UrlError> no_scheme(int c) {
    if (base_ == nullptr) return UrlError::RelativeUrlWithoutBase;
    // A base with an opaque path has no segments to resolve against, so only a fragment can be
    // applied to it: "#x" works against "mailto:a", while "b" or an empty reference fails.
    if (base_->opaque_path_ && c != '#') return UrlError::RelativeUrlWithCannotBeABaseBase;
    if (base_->opaque_path_ && c == '#') {
      url_.scheme_ = base_->scheme_;
      url_.opaque_path_ = true;
      url_.opaque_ = base_->opaque_;
      url_.query_ = base_->query_;
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (base_->scheme_ != "file") {
      state_ = State::Relative;
      --pointer_;
    } else {
      state_ = State::File;
      --pointer_;
    }
    return std::nullopt;
  }

  void special_relative_or_authority(int c) {
    if (c == '/' && remaining().starts_with('/')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::Relative;
      --pointer_;
    }
  }

  void path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --pointer_;
    }
  }

  void relative(int c) {
    // Must come first, because the special() test on the next line reads the scheme that was just
    // copied.
    url_.scheme_ = base_->scheme_;
    if (c == '/' || (special() && c == '\\')) {
      state_ = State::RelativeSlash;
      return;
    }
    copy_base_authority();
    // The base's path and query are taken on trial and trimmed according to c. At the end of input
    // both stay, '?' replaces the query, and '#' keeps both. Other text drops the query and the
    // last segment, so "x" against "/a/b?q" gives "/a/x".
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != kEof) {
      url_.query_.reset();
      shorten_path();
      state_ = State::Path;
      --pointer_;
    }
  }

  // A second slash means that a new authority follows and nothing more comes from the base than
  // the scheme. With one slash, the base's authority is kept and the path starts from the root.
  void relative_slash(int c) {
    if (special() && (c == '/' || c == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::Authority;
    } else {
      copy_base_authority();
      state_ = State::Path;
      --pointer_;
    }
  }

  void special_authority_slashes(int c) {
    if (c == '/' && remaining().starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    state_ = State::SpecialAuthorityIgnoreSlashes;
  }

  void special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --pointer_;
    }
  }

  std::optional<UrlError> authority(int c) {
    if (c == '@') {
      // An earlier '@' turned out to be part of the credentials, so it is put back in escaped
      // form. In "a@b@host" the first '@' stores "a", and the second adds "%40b", giving the user
      // name "a%40b". The userinfo set does not touch '%', so the inserted escape survives.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char ch : buffer_) {
        // Only the first colon separates the name from the password. Later ones are data and get
        // escaped: "u:p:q@h" gives the password "p%3Aq".
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                       static_cast<unsigned char>(ch), PercentEncodeSet::Userinfo);
      }
      buffer_.clear();
      return std::nullopt;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (at_sign_seen_ && buffer_.empty()) return UrlError::EmptyHost;
      // The buffer holds the bytes since the last '@' or the start, which are the host and port.
      // Going back by its length plus one, with the loop's increment, makes host() read them again
      // from their first byte.
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return std::nullopt;
    }
    buffer_ += static_cast<char>(c);
    return std::nullopt;
  }

  std::optional<UrlError> host(int c) {
    // Colons inside brackets belong to an IPv6 address, so only one outside them starts the port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return UrlError::EmptyHost;
      auto h = parse_host(buffer_, !special());
      if (!h) return h.error();
      url_.host_ = std::move(*h);
      buffer_.clear();
      state_ = State::Port;
      return std::nullopt;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      // Leaves the delimiter for path_start, which needs it to tell a path from a query or a
      // fragment.
      --pointer_;
      if (special() && buffer_.empty()) return UrlError::EmptyHost;
      auto h = parse_host(buffer_, !special());
      if (!h) return h.error();
      url_.host_ = std::move(*h);
      buffer_.clear();
      state_ = State::PathStart;
      return std::nullopt;
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    return std::nullopt;
  }

  std::optional<UrlError> port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return std::nullopt;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (char d : buffer_) {
          value = value * 10 + static_cast<std::uint32_t>(d - '0');
          // Checked after every digit, so a long run of digits is refused before the 32-bit value
          // could overflow. Leading zeros do no harm: "0080" is 80.
          if (value > 65535) return UrlError::InvalidPort;
        }
        const auto port = static_cast<std::uint16_t>(value);
        if (default_port(url_.scheme_) == port) {
          url_.port_.reset();
        } else {
          url_.port_ = port;
        }
        buffer_.clear();
      }
      state_ = State::PathStart;
      --pointer_;
      return std::nullopt;
    }
    return UrlError::InvalidPort;
  }

  // Sets the scheme itself, because it can also be entered from no_scheme, where the reference had
  // none. Without a leading slash, a file base supplies host, path and query much as in
  // relative().
  void file(int c) {
    url_.scheme_ = "file";
    url_.host_ = Host{};
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
      return;
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (c != kEof) {
        url_.query_.reset();
        // A reference that opens with a drive letter replaces the whole base path. Anything else
        // replaces only the last segment.
        if (!starts_with_windows_drive_letter(from_pointer())) {
          shorten_path();
        } else {
          url_.path_.clear();
        }
        state_ = State::Path;
        --pointer_;
      }
    } else {
      state_ = State::Path;
      --pointer_;
    }
  }

  void file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return;
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
          is_normalized_windows_drive_letter(base_->path_[0])) {
        url_.path_.push_back(base_->path_[0]);
      }
    }
    state_ = State::Path;
    --pointer_;
  }

  std::optional<UrlError> file_host(int c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --pointer_;
      if (is_windows_drive_letter(buffer_)) {
        // The buffer is kept and becomes the first path segment.
        state_ = State::Path;
      } else if (buffer_.empty()) {
        url_.host_ = Host{};
        state_ = State::PathStart;
      } else {
        auto h = parse_host(buffer_, !special());
        if (!h) return h.error();
        if (h->kind == Host::Kind::Domain && h->text == "localhost") *h = Host{};
        url_.host_ = std::move(*h);
        buffer_.clear();
        state_ = State::PathStart;
      }
      return std::nullopt;
    }
    buffer_ += static_cast<char>(c);
    return std::nullopt;
  }

  void path_start(int c) {
    if (special()) {
      state_ = State::Path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') --pointer_;
    }
  }

  // Collects one encoded segment in buffer_ and settles it at a slash, '?', '#' or the end. The
  // state does not change on a slash, so the next segment starts right away.
  void path(int c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (c == kEof || slash || c == '?' || c == '#') {
      if (is_double_dot(buffer_)) {
        // Without a following slash, an empty segment is added so that the result still ends in
        // '/': "/a/b/.." becomes "/a/". When a slash follows, the next segment supplies the
        // ending, and the same holds for a single dot.
        shorten_path();
        if (!slash) url_.path_.emplace_back();
      } else if (is_single_dot(buffer_) && !slash) {
        url_.path_.emplace_back();
      } else if (!is_single_dot(buffer_)) {
        // Only the first segment of a file path can be a drive, so "C|" is normalized there and
        // left alone further in. The later checks on stored paths rely on this form.
        if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
          buffer_[1] = ':';
        }
        url_.path_.push_back(buffer_);
      }
      buffer_.clear();
      if (c == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      }
      return;
    }
    append_encoded(buffer_, static_cast<unsigned char>(c), PercentEncodeSet::Path);
  }

  // The text is kept as one string with no segments, so dots and slashes have no meaning here.
  // Only controls and non-ASCII bytes are escaped.
  void opaque_path(int c) {
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != kEof) {
      append_encoded(url_.opaque_, static_cast<unsigned char>(c), PercentEncodeSet::C0Control);
    }
  }

  // Collects the raw query and encodes it once at its end. States that lead here must already have
  // given url_.query_ a value, since it is dereferenced without a check; the same goes for
  // fragment_ in fragment().
  void query(int c) {
    if (c == '#' || c == kEof) {
      const auto set = special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query;
      *url_.query_ += percent_encode(buffer_, set);
      buffer_.clear();
      if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      }
      return;
    }
    buffer_ += static_cast<char>(c);
  }

  void fragment(int c) {
    if (c != kEof)
      append_encoded(*url_.fragment_, static_cast<unsigned char>(c), PercentEncodeSet::Fragment);
  }

  std::string input_;
  // Not owned and possibly null. It must outlive run(), and the relative states are entered only
  // after it has been found to be non-null.
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Scratch text shared by the states, holding in turn the scheme, credentials, host, port, path
  // segment and query. A handler clears it before moving on, except where file_host leaves a drive
  // letter for path().
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // Signed because handlers may step back before the first byte: -1 is a legal value between a
  // handler and the loop's increment.
  std::ptrdiff_t pointer_ = 0;
};

namespace {

// Strips leading and trailing C0 controls and spaces, removes every tab and
// newline, and replaces invalid UTF-8 (the standard works on scalar values).
std::string preprocess(std::string_view input) {
  // Input made up only of blanks and controls shrinks to an empty string, which then parses as an
  // empty reference: an error without a base, and the base minus its fragment with an ordinary
  // one.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out += c;
  }
  return utf8::make_valid(out);
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view input) {
  return UrlParser(preprocess(input), nullptr).run();
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  return UrlParser(preprocess(input), &base).run();
}

std::expected<Url, UrlError> Url::join(std::string_view input) const {
  return parse(input, *this);
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

// Distinguishes a missing host, which is nullopt, from a present but empty one, which is an empty
// string.
std::optional<std::string> Url::host_str() const {
  if (!host_) return std::nullopt;
  return host_->serialize();
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Each segment is written with a slash in front, so a final empty segment shows up as a trailing
// '/', and a path with no segments gives an empty string.
std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // A password without a user name still needs the separator, giving ":pw@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_->serialize();
    if (port_) out += ":" + std::to_string(*port_);
  }
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += pathname();
  if (query_) out += "?" + *query_;
  if (!exclude_fragment && fragment_) out += "#" + *fragment_;
  return out;
}

// A blob URL takes the origin of the URL in its path, but only if that one is http or https, so
// the recursion goes one level deep. "file" and unknown schemes give the string "null".
std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    std::string out = scheme_;
    out += "://";
    if (host_) out += host_->serialize();
    // Default ports were removed when the port was stored, so one that is present belongs in the
    // origin.
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
    return out;
  }
  return "null";
}

// Shared guard for the three setters, which return false and leave the URL unchanged when it
// holds.
bool Url::cannot_have_username_password_port() const {
  return !host_ || host_->kind == Host::Kind::Empty || scheme_ == "file";
}

// An empty value removes the user name. Existing escapes are kept, because the userinfo set does
// not include '%'.
bool Url::set_username(std::string_view value) {
  if (cannot_have_username_password_port()) return false;
  username_ = percent_encode(value, PercentEncodeSet::Userinfo);
  return true;
}

bool Url::set_password(std::string_view value) {
  if (cannot_have_username_password_port()) return false;
  password_ = percent_encode(value, PercentEncodeSet::Userinfo);
  return true;
}

bool Url::set_port(std::optional<std::uint16_t> port) {
  if (cannot_have_username_password_port()) return false;
  // Follows the parser's rule that a default port is not stored. Passing nullopt clears the port.
  if (port && default_port(scheme_) == port) port.reset();
  port_ = port;
  return true;
}

}  // namespace kestrune::net
