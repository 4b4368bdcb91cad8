/*
 * Decides which log records are kept and formats each one as a single line of JSON. Admission
 * combines a fixed ceiling per area with the level the user chose. Formatting cleans the message,
 * stamps local time and the run identifier, and falls back to a fixed error line if building
 * fails. The start-up level is read from the stored preferences, with Info for whatever is missing
 * or malformed.
 */
#include "app/log_policy.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json_string.h"
#include "base/utf8.h"

namespace kestrune::log_policy {

namespace {

// --- UTF-8 -------------------------------------------------------------------

// A byte that starts no well-formed sequence gives U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  return utf8::next_code_point(s, i, utf8::Replace::EachByte);
}

bool is_control(char32_t cp) {
  // Covers the C0 controls, DEL and the C1 controls, so line breaks count here as well as in the
  // white-space test.
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// --- JSON writing ------------------------------------------------------------

void append_member(std::string& out, std::string_view key, std::string_view value,
                   bool first = false) {
  if (!first) out += ',';
  append_json_string(out, key, JsonUtf8::ReplaceEachByte);
  out += ':';
  append_json_string(out, value, JsonUtf8::ReplaceEachByte);
}

std::string build_line(const LogRecord& record, std::chrono::system_clock::time_point at) {
  // Later fields win over earlier ones of the same name; "target" leaves the fields.
  std::map<std::string_view, std::string_view> fields;
  // A field named "target" replaces the record's own target in the output; if there are several,
  // the last one wins.
  std::optional<std::string_view> target_field;
  if (record.fields != nullptr) {
    for (const auto& f : *record.fields) {
      if (f.key == "target") {
        target_field = f.value;
      } else {
        // The map holds views into the record's fields, which must stay alive until the line is
        // built. It also writes the fields in key order, not in the order given.
        fields.insert_or_assign(f.key, f.value);
      }
    }
  }
  // Judged by the record's own target, so a "target" field changes the printed target but not the
  // source.
  const bool from_webview = record.target.starts_with("webview");

  std::string out;
  out.reserve(160 + record.message.size());
  out += '{';
  append_member(out, "timestamp", local_timestamp(at), true);
  append_member(out, "level", level_name(record.level));
  append_member(out, "source", from_webview ? "webview" : "kestrune");
  append_member(out, "target", target_field.value_or(record.target));
  append_member(out, "run_id", compute_run_id());
  append_member(out, "message", sanitize_log_message(record.message));
  out += ",\"fields\":{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    append_member(out, key, value, first);
    first = false;
  }
  out += "}}";
  return out;
}

}  // namespace

// --- levels ------------------------------------------------------------------

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the enum.
  return "OFF";
}

// Matches exact lower-case names only; "trace", "off" and "INFO" give no level.
std::optional<Level> parse_user_level(std::string_view text) {
  if (text == "error") return Level::Error;
  if (text == "warn") return Level::Warn;
  if (text == "info") return Level::Info;
  if (text == "debug") return Level::Debug;
  return std::nullopt;
}

LogLevelControl::LogLevelControl(Level initial)
    : cell_(std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(initial))) {}

// --- gates -------------------------------------------------------------------

namespace {

bool in_area(std::string_view target, std::string_view area) {
  // The area must end at the end of the target or at "::": for an area "net", "net" and "net::tcp"
  // match but "network" does not.
  if (!target.starts_with(area)) return false;
  return target.size() == area.size() || target.substr(area.size()).starts_with("::");
}

}  // namespace

Level area_level(std::string_view target) {
  static constexpr std::array kWarnAreas = {kMaxmindTarget, kDbusTarget, kHttpClientTarget,
                                            kHttpConnectionTarget};
  for (const auto area : kWarnAreas) {
    if (in_area(target, area)) return Level::Warn;
  }
  return Level::Debug;
}

bool log_target_filter(std::string_view target, Level level, Level cell_level) {
  if (target.starts_with(kEventLoopTargetPrefix) || target.starts_with(kLogBridgeTargetPrefix)) {
    return false;
  }
  // Caps the chosen level at Debug, so Trace records are refused even when the cell says Trace.
  // With the cell at Off (0), Error (1) is refused too.
  const Level ceiling = std::min(cell_level, Level::Debug);
  return level <= ceiling;
}

bool record_admitted(std::string_view target, Level level, Level cell_level) {
  // The stricter gate wins: in a Warn area a cell of Debug still admits only up to Warn, and a
  // cell of Error only Error.
  return level <= area_level(target) && log_target_filter(target, level, cell_level);
}

// --- run identifier ----------------------------------------------------------

std::string make_run_id(std::int64_t unix_nanos, std::uint32_t pid) {
  // A clock set before 1970 counts as zero; a plain cast would wrap to a huge number. With 255
  // nanoseconds and process 16 the result is "ff-10".
  const auto nanos = unix_nanos < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(unix_nanos);
  return fmt::format("{:x}-{:x}", nanos, pid);
}

const std::string& compute_run_id() {
  // Computed on the first call and kept, so every line of a run carries the same identifier;
  // initialization of a local static is thread-safe.
  static const std::string id = [] {
    using namespace std::chrono;
    // Nanoseconds since 1970 fit a signed 64-bit count until 2262.
    const auto since_epoch = system_clock::now().time_since_epoch();
    const std::int64_t nanos = duration_cast<nanoseconds>(since_epoch).count();
    return make_run_id(nanos, static_cast<std::uint32_t>(::getpid()));
  }();
  return id;
}

// --- formatting --------------------------------------------------------------

std::string sanitize_log_message(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < message.size();) {
    // Moves `i` past the code point it reads, which is why the loop header has no increment.
    const char32_t cp = next_code_point(message, i);
    if (is_control(cp) || is_white_space(cp)) {
      // A gap is only noted here and written before the next visible character. Leading and
      // trailing gaps thus vanish and inner runs shrink to one space: " a\n\tb " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    utf8::append(out, cp);
  }
  return out;
}

std::string local_timestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto micros_total = duration_cast<microseconds>(at.time_since_epoch()).count();
  auto seconds = micros_total / 1'000'000;
  auto micros = micros_total % 1'000'000;
  // Integer division rounds toward zero, so times before 1970 can leave a negative remainder. One
  // microsecond before the epoch gives 0 seconds and -1, corrected to -1 seconds and 999999
  // microseconds.
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const long offset_minutes = tm.tm_gmtoff / 60;
  // The sign is split off so that hours and minutes are both formatted from a positive number:
  // -210 minutes gives "-03:30".
  const char sign = offset_minutes < 0 ? '-' : '+';
  const long abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, sign,
                     abs_minutes / 60, abs_minutes % 60);
}

// Has no timestamp, run identifier or fields, so it does not repeat the steps of the normal line.
std::string fallback_log_line(std::string_view error_text) {
  std::string out = "{";
  append_member(out, "level", "ERROR", true);
  append_member(out, "message", std::string("serialization failed: ").append(error_text));
  append_member(out, "source", "kestrune");
  append_member(out, "target", "logger");
  out += '}';
  return out;
}

std::string format_log_record(const LogRecord& record, std::chrono::system_clock::time_point at) {
  try {
    return build_line(record, at);
  } catch (const std::exception& e) {
    // The line then reports the failure in place of the original message, and the caller still
    // gets one JSON object.
    return fallback_log_line(e.what());
  } catch (...) {
    return fallback_log_line("unknown error");
  }
}

std::string format_log_record(const LogRecord& record) {
  return format_log_record(record, std::chrono::system_clock::now());
}

// --- start-up level ----------------------------------------------------------

Level startup_log_level(const std::optional<nlohmann::json>& config) {
  // Each type is checked before the next lookup, because get_ref below throws when the value is
  // not a string.
  if (!config || !config->is_object()) return Level::Info;
  const auto prefs = config->find("preferences");
  if (prefs == config->end() || !prefs->is_object()) return Level::Info;
  const auto value = prefs->find("logLevel");
  if (value == prefs->end() || !value->is_string()) return Level::Info;
  // An unknown name also ends as Info, and so does "trace", which the parser does not accept.
  return parse_user_level(value->get_ref<const std::string&>()).value_or(Level::Info);
}

}  // namespace kestrune::log_policy
