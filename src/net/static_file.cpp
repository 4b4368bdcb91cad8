/*
 * Answers a request for one file by opening it, deriving validators from its status, and then
 * weighing the request's conditions and range against them. The order is fixed: preconditions that
 * can give 412 come first, then those that give 304, and only then the range. Size, tag and date
 * all come from one fstat on the open descriptor, so they describe the same file even if the path
 * is replaced meanwhile. The body is not read here; the response carries a file body made of a
 * descriptor, an offset and a length.
 */
#include "net/static_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace kestrune::net {

namespace {

// Indexed by tm_wday, where Sunday is 0; the order must not change.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// RFC 9110 section 5.6.7: IMF-fixdate, the one form a sender generates.
std::string http_date(std::time_t t) {
  // gmtime_r fills a local buffer, so calls on several threads do not share the static result of
  // gmtime. tm_year counts from 1900, hence the addition in the output.
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays.at(tm.tm_wday), tm.tm_mday,
                     kMonths.at(tm.tm_mon), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int> digits(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "1x" is refused, not read as 1.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); other forms are
// treated as absent, as RFC 9110 allows for a date that does not parse.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  text = trim(text);
  // The form has a fixed width of 29 bytes, so every field below is read at a constant offset;
  // this length test is what keeps those offsets in bounds.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  std::tm tm{};
  const auto day = digits(text.substr(5, 2));
  const auto year = digits(text.substr(12, 4));
  const auto hour = digits(text.substr(17, 2));
  const auto minute = digits(text.substr(20, 2));
  const auto second = digits(text.substr(23, 2));
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  if (text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  int month = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == text.substr(8, 3)) month = static_cast<int>(i);
  }
  if (month < 0) return std::nullopt;
  tm.tm_mday = *day;
  tm.tm_mon = month;
  tm.tm_year = *year - 1900;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC. mktime would apply the local time zone and shift the
  // comparison with the file's time.
  return timegm(&tm);
}

// A strong validator from the size and the modification time in nanoseconds.
std::string entity_tag(const struct stat& st) {
  // With a size of 255 and a time of exactly one second the tag is "ff-3b9aca00". The double
  // quotes are part of the value, as the comparisons in this code expect them.
  const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return fmt::format("\"{:x}-{:x}\"", static_cast<std::uint64_t>(st.st_size), nanos);
}

// RFC 9110 section 13.1.1 and 13.1.2: a list of entity tags or "*".
bool tag_list_matches(std::string_view list, std::string_view tag, bool weak) {
  list = trim(list);
  if (list == "*") return true;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    // Under weak comparison W/"x" equals "x". Under strong comparison the prefix stays on, and
    // since the file's own tag has none, a weak tag cannot match.
    if (weak && item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Filled in only when read_range returns One, and then first <= last < size holds.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Whole also covers a range field that is to be ignored, so it is not an error state.
enum class RangeOutcome { Whole, One, Unsatisfiable, Several };

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// RFC 9110 section 14.2: a Range field that does not parse is ignored.
RangeOutcome read_range(std::string_view field, std::uint64_t size, ByteRange& out) {
  field = trim(field);
  if (!field.starts_with("bytes=")) return RangeOutcome::Whole;
  std::string_view spec = trim(field.substr(6));
  // Decided before any number is read, so a comma alone is enough for Several.
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::Several;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Whole;
  const std::string_view head = trim(spec.substr(0, dash));
  const std::string_view tail = trim(spec.substr(dash + 1));
  if (head.empty()) {
    // A suffix: the last n bytes.
    const auto n = number(tail);
    if (!n) return RangeOutcome::Whole;
    if (*n == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    // A suffix longer than the file means the whole file; the test also prevents the unsigned
    // subtraction from wrapping.
    out.first = *n >= size ? 0 : size - *n;
    out.last = size - 1;
    return RangeOutcome::One;
  }
  const auto first = number(head);
  if (!first) return RangeOutcome::Whole;
  // An empty file would make size - 1 wrap around. The placeholder 0 is never returned, because
  // every first position then fails the size test below.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!tail.empty()) {
    const auto given = number(tail);
    // A reversed range such as "5-2" is invalid syntax and ignored, unlike a range beyond the end,
    // which is answered with 416.
    if (!given || *given < *first) return RangeOutcome::Whole;
    last = std::min(*given, last);
  }
  if (*first >= size) return RangeOutcome::Unsatisfiable;
  out.first = *first;
  out.last = last;
  return RangeOutcome::One;
}

HttpServerResponse plain(unsigned status, std::string body = {}) {
  HttpServerResponse r;
  r.status = status;
  if (!body.empty()) r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

}  // namespace

std::expected<HttpServerResponse, std::string> serve_static_file(const HttpServerRequest& request,
                                                                 const std::filesystem::path& file,
                                                                 std::string_view content_type,
                                                                 std::size_t piece) {
  // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic link, and
  // that is reported as 404 like a missing file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return plain(404);
    return std::unexpected(std::string(std::strerror(error)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(error)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return plain(404);
  }
  // From here on the body object holds the descriptor, which is why the returns below have no
  // close of their own.
  auto body_file =
      std::make_shared<HttpFileBody>(fd, 0, static_cast<std::uint64_t>(st.st_size), piece);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string tag = entity_tag(st);
  const std::time_t modified = st.st_mtim.tv_sec;
  // Shared by the 200, 206 and 304 answers; the 412 and 416 answers go out without them.
  std::vector<HttpField> validators{
      {"ETag", tag}, {"Last-Modified", http_date(modified)}, {"Accept-Ranges", "bytes"}};

  // RFC 9110 section 13.2.2: the order of evaluation.
  if (const auto* if_match = request.header("if-match")) {
    if (!tag_list_matches(*if_match, tag, false)) return plain(412);
  } else if (const auto* since = request.header("if-unmodified-since")) {
    // Reached only without If-Match, which takes precedence. A date that does not parse leaves the
    // condition unmet by neither side, so the request proceeds. The file's time is in whole
    // seconds, like the header's.
    if (auto date = parse_http_date(*since); date && modified > *date) return plain(412);
  }
  bool not_modified = false;
  if (const auto* none_match = request.header("if-none-match")) {
    // When If-None-Match is present, If-Modified-Since is not consulted, even if no tag matched.
    not_modified = tag_list_matches(*none_match, tag, true);
  } else if (const auto* since = request.header("if-modified-since")) {
    if (auto date = parse_http_date(*since); date && modified <= *date) not_modified = true;
  }
  if (not_modified) {
    HttpServerResponse r = plain(304);
    r.headers = validators;
    return r;
  }

  ByteRange range;
  RangeOutcome outcome = RangeOutcome::Whole;
  if (const auto* field = request.header("range")) {
    outcome = read_range(*field, size, range);
    // If-Range: the range applies only while the representation is unchanged.
    if (const auto* if_range = request.header("if-range")) {
      const std::string_view condition = trim(*if_range);
      bool current = false;
      // Only a strong tag begins with a quote. A weak one goes to the date parser, fails there,
      // and so yields the whole file.
      if (condition.starts_with('"')) {
        current = condition == tag;
      } else if (auto date = parse_http_date(condition)) {
        // Exact equality, not "no later than": any other date means that the client's partial copy
        // may belong to different content.
        current = *date == modified;
      }
      // This also overrides the two 416 outcomes, so a stale If-Range gets a full 200 even if its
      // range would not fit the present file.
      if (!current) outcome = RangeOutcome::Whole;
    }
  }

  HttpServerResponse r;
  switch (outcome) {
    case RangeOutcome::Several:
      r = plain(416, std::string(kMultipartRangeRefusal));
      r.headers.push_back({"Content-Range", fmt::format("bytes */{}", size)});
      return r;
    case RangeOutcome::Unsatisfiable:
      r = plain(416);
      r.headers.push_back({"Content-Range", fmt::format("bytes */{}", size)});
      return r;
    case RangeOutcome::One: {
      // Both ends are inclusive: 0 to 499 is 500 bytes.
      const std::uint64_t length = range.last - range.first + 1;
      r.status = 206;
      r.headers = validators;
      r.headers.push_back({"Content-Type", std::string(content_type)});
      r.headers.push_back(
          {"Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size)});
      // The range body needs a descriptor of its own, since body_file keeps the first one and goes
      // away on return. A failed dup gives -1, caught on the next line.
      r.file = std::make_shared<HttpFileBody>(::dup(fd), range.first, length, piece);
      if (r.file->fd() < 0) return std::unexpected(std::string(std::strerror(errno)));
      return r;
    }
    case RangeOutcome::Whole:
      break;
  }
  r.status = 200;
  r.headers = validators;
  r.headers.push_back({"Content-Type", std::string(content_type)});
  r.file = std::move(body_file);
  return r;
}

}  // namespace kestrune::net
