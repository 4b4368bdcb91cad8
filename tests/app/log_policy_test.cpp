/*
 * Fixes the format of a log line and the rules that decide whether a record is written. The format
 * tests build a record through one helper and compare either the raw line, where order and
 * escaping matter, or the parsed JSON. The others cover the filter with its shared level cell, the
 * run id, and the start-up level read from a config file that is faked in memory.
 */
#include "app/log_policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "services/config/config_json.h"

namespace kestrune::log_policy {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

// The record holds a pointer to `fields`, so the fields must live until the line is built; a
// temporary `{}` at the call site does.
std::string format(Level level, std::string_view target, std::string_view message,
                   const log::Fields& fields, system_clock::time_point at = system_clock::now()) {
  return format_log_record(
      LogRecord{.level = level, .target = target, .message = message, .fields = &fields}, at);
}

// Keys of a line's top-level object in the order they were written.
std::vector<std::string> member_order(const std::string& line) {
  std::vector<std::string> keys;
  // ordered_json keeps the order of the text, whereas plain json would sort the keys and hide a
  // wrong order.
  const auto parsed = nlohmann::ordered_json::parse(line);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

TEST(LogRecordFormat, WritesTheSevenMembersInOrderAsOneCompactLine) {
  // One instant serves both the formatted line and the expected text, so their timestamps agree to
  // the microsecond.
  const auto at = system_clock::now();
  const log::Fields fields = {{"phase", "running"}};
  const std::string line = format(Level::Info, "lifecycle", "engine_state_changed", fields, at);
  // Doubled braces are fmt's escape for a literal brace; the single pairs take the timestamp and
  // the run id.
  const std::string expected = fmt::format(
      R"({{"timestamp":"{}","level":"INFO","source":"kestrune","target":"lifecycle","run_id":"{}",)"
      R"("message":"engine_state_changed","fields":{{"phase":"running"}}}})",
      local_timestamp(at), compute_run_id());
  EXPECT_EQ(line, expected);
  EXPECT_EQ(member_order(line), (std::vector<std::string>{"timestamp", "level", "source", "target",
                                                          "run_id", "message", "fields"}));
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(LogRecordFormat, LevelsAreWrittenInCapitals) {
  const std::pair<Level, std::string> rows[] = {{Level::Error, "ERROR"},
                                                {Level::Warn, "WARN"},
                                                {Level::Info, "INFO"},
                                                {Level::Debug, "DEBUG"},
                                                {Level::Trace, "TRACE"}};
  for (const auto& [level, name] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(json::parse(format(level, "t", "m", {}))["level"], name);
  }
}

// White space and control characters become spaces, runs shrink to one and the ends are trimmed.
// In "a\r\n  b\tc" the four characters after "a" collapse to one space and the tab becomes
// another, giving "a b c".
TEST(LogRecordFormat, MessageBecomesOneLineWithSingleSpaces) {
  // Some literals are split because a hex escape takes every hex digit that follows: "\x7f" joined
  // to "del" would swallow the "de".
  const std::pair<std::string, std::string> rows[] = {
      {"a\r\n  b\tc", "a b c"},
      {"  leading and trailing \n", "leading and trailing"},
      {"", ""},
      {"\n\t ", ""},
      {"bell\x07here\x7f"
       "del",
       "bell here del"},
      {"c1\xC2\x85"
       "next\xC2\x9F"
       "end",
       "c1 next end"},  // U+0085, U+009F
      {"nbsp\xC2\xA0"
       "and\xE3\x80\x80ideo",
       "nbsp and ideo"},                                     // U+00A0, U+3000
      {"em\xE2\x80\x83space\xE2\x80\xA8ls", "em space ls"},  // U+2003, U+2028
      {"window:close-prevented label=main", "window:close-prevented label=main"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // kept as is
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},                                            // not UTF-8: U+FFFD
      {"zero\xE2\x80\x8Bwidth", "zero\xE2\x80\x8Bwidth"},  // U+200B is not white space
  };
  for (const auto& [message, expected] : rows) {
    SCOPED_TRACE(message);
    EXPECT_EQ(sanitize_log_message(message), expected);
    // The same text must come out of the whole formatter, which shows that the sanitizing is
    // applied there too.
    EXPECT_EQ(json::parse(format(Level::Info, "t", message, {}))["message"], expected);
  }
}

// A field named "target" moves to the top level and is taken out of "fields", so the value appears
// once.
TEST(LogRecordFormat, FieldsAreSortedAndTheTargetFieldReplacesTheTarget) {
  const log::Fields fields = {{"z", "1"}, {"a", "2"}, {"target", "tray"}};
  const std::string line = format(Level::Info, "kestrune_lib::tray", "tray:ready", fields);
  const auto parsed = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(parsed["target"], "tray");
  EXPECT_EQ(parsed["fields"].dump(), R"({"a":"2","z":"1"})");
}

// Byte order puts "B" (0x42) before "_x" (0x5F) and "b" (0x62) last. The duplicate rule holds for
// "target" as well, where "two" replaces "one".
TEST(LogRecordFormat, LaterFieldOfTheSameNameWinsAndOrderIsBytewise) {
  const log::Fields fields = {{"b", "first"}, {"B", "upper"},    {"b", "second"},
                              {"_x", "u"},    {"target", "one"}, {"target", "two"}};
  const auto parsed = nlohmann::ordered_json::parse(format(Level::Warn, "t", "m", fields));
  EXPECT_EQ(parsed["fields"].dump(), R"({"B":"upper","_x":"u","b":"second"})");
  EXPECT_EQ(parsed["target"], "two");
}

// Unlike the message, field values are not collapsed to single spaces. JSON escaping alone keeps
// the record on one line, and parsing gives back the exact input.
TEST(LogRecordFormat, FieldValuesKeepTheirLineBreaksEscaped) {
  const log::Fields fields = {{"stderr", "line one\nline \"two\"\t\\\x01"}};
  const std::string line = format(Level::Error, "engine", "engine_exited", fields);
  // Searched in the raw line, since the parsed value would not show how the control byte was
  // escaped.
  EXPECT_NE(line.find(R"("stderr":"line one\nline \"two\"\t\\\u0001")"), std::string::npos) << line;
  EXPECT_EQ(json::parse(line)["fields"]["stderr"], "line one\nline \"two\"\t\\\x01");
}

// Text that is not UTF-8 becomes one U+FFFD per byte that starts no
// well-formed sequence, in the message and in field values alike.
TEST(LogRecordFormat, EachByteOfIllFormedTextBecomesOneReplacementCharacter) {
  // U+FFFD in UTF-8, so a row's expected text shows how many replacements it takes.
  const std::string r = "\xEF\xBF\xBD";
  // The rows cover cut-off sequences, overlong forms, a surrogate (ED A0 80), values above
  // U+10FFFF (F4 90 80 80) and stray bytes. A cut-off E2 82 gives two marks, not one for the
  // broken sequence; the last row is well formed and stays as it is.
  const std::pair<std::string, std::string> rows[] = {
      {"cut\xE2\x82", "cut" + r + r},
      {"\xF0\x9F\x98", r + r + r},
      {"overlong\xC0\xAF", "overlong" + r + r},
      {"\xE0\x80\xAF", r + r + r},
      {"surrogate\xED\xA0\x80", "surrogate" + r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF5\x80", r + r},
      {"\xFF\xFE", r + r},
      {"stray\x80", "stray" + r},
      {"ok\xF0\x9F\x98\x80\xC3\xA9", "ok\xF0\x9F\x98\x80\xC3\xA9"},
  };
  for (const auto& [in, out] : rows) {
    // PrintToString escapes the raw bytes, so a failure message stays readable.
    SCOPED_TRACE(::testing::PrintToString(in));
    const log::Fields fields = {{"k", in}};
    const auto parsed = json::parse(format(Level::Info, "t", in, fields));
    EXPECT_EQ(parsed["message"], out);
    EXPECT_EQ(parsed["fields"]["k"], out);
  }
}

// The word must stand at the start of the target: "webview:main@..." counts as front end,
// "kestrune_lib::webview" does not.
TEST(LogRecordFormat, SourceIsWebviewForFrontEndTargets) {
  const std::pair<std::string, std::string> rows[] = {
      {"webview", "webview"},
      {"webview:main@http://localhost/app.js", "webview"},
      {"kestrune_lib::webview", "kestrune"},
      {"lifecycle", "kestrune"}};
  for (const auto& [target, source] : rows) {
    SCOPED_TRACE(target);
    EXPECT_EQ(json::parse(format(Level::Info, target, "m", {}))["source"], source);
  }
}

// This line stands in when a record cannot be serialized. The error text is still escaped, as its
// quotes show, and the members are in alphabetical order rather than in that of a normal record.
TEST(LogRecordFormat, FallbackLineHasNoTimestampOrRunId) {
  EXPECT_EQ(
      fallback_log_line("out of \"memory\""),
      R"({"level":"ERROR","message":"serialization failed: out of \"memory\"","source":"kestrune","target":"logger"})");
}

// Runs the body with TZ set, then restores the zone the process had.
template <class F>
void with_time_zone(const char* tz, F body) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned. An unset TZ is
  // remembered as nullopt, so it can be removed again instead of being left empty.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", tz, 1);
  ::tzset();
  body();
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LogRecordFormat, TimestampIsLocalTimeWithMicrosecondsAndOffset) {
  // 2026-03-05 06:09:01.042518 UTC
  const auto at = system_clock::from_time_t(1772690941) + std::chrono::microseconds(42518);
  // POSIX zone strings count westward, so "<+01>-1" is one hour ahead of UTC. With "<+0530>-5:30",
  // 06:09:01 becomes 11:39:01 and the offset carries its minutes.
  const std::pair<const char*, std::string> rows[] = {
      {"UTC0", "2026-03-05T06:09:01.042518+00:00"},
      {"<+01>-1", "2026-03-05T07:09:01.042518+01:00"},
      {"<+0530>-5:30", "2026-03-05T11:39:01.042518+05:30"},
      {"<-03>3", "2026-03-05T03:09:01.042518-03:00"},
  };
  for (const auto& [tz, expected] : rows) {
    SCOPED_TRACE(tz);
    with_time_zone(tz, [&] { EXPECT_EQ(local_timestamp(at), expected); });
  }
}

// `cell` is the level the user chose. A record has to pass the dropped prefixes, its area's own
// level and the cell, so a debug cell cannot bring back what an area holds at warn.
TEST(LogFilter, AreaLevelsThenTheFilterDecide) {
  struct Row {
    std::string target;
    Level level;
    Level cell;
    bool written;
  };
  // Area names match whole segments: "::multi" under the HTTP client inherits warn, while the same
  // name with "ish" appended is a different area and passes at debug. The dropped prefixes have no
  // such boundary, so "_x11" is caught too.
  const Row rows[] = {
      // Noisy libraries are held at warn whatever the user chose.
      {std::string(kHttpClientTarget), Level::Debug, Level::Debug, false},
      {std::string(kHttpClientTarget), Level::Warn, Level::Debug, true},
      {std::string(kHttpClientTarget) + "::multi", Level::Info, Level::Debug, false},
      {std::string(kHttpConnectionTarget), Level::Info, Level::Debug, false},
      {std::string(kDbusTarget), Level::Info, Level::Debug, false},
      {std::string(kMaxmindTarget), Level::Error, Level::Debug, true},
      {std::string(kHttpClientTarget) + "ish", Level::Debug, Level::Debug, true},  // another area
      // The filtered prefixes are plain prefix matches and drop even errors.
      {std::string(kLogBridgeTargetPrefix), Level::Error, Level::Debug, false},
      {std::string(kLogBridgeTargetPrefix) + "::gio", Level::Error, Level::Debug, false},
      {std::string(kEventLoopTargetPrefix) + "_x11", Level::Error, Level::Debug, false},
      // The user's level.
      {"lifecycle", Level::Info, Level::Warn, false},
      {"lifecycle", Level::Warn, Level::Warn, true},
      {"lifecycle", Level::Debug, Level::Debug, true},
      {"lifecycle", Level::Trace, Level::Debug, false},
      {"lifecycle", Level::Trace, Level::Trace, false},  // trace is never written
      {"lifecycle", Level::Error, Level::Off, false},
      {"lifecycle", Level::Error, Level::Error, true},
  };
  for (const auto& [target, level, cell, written] : rows) {
    // Target, level and cell together identify the row, since targets repeat.
    SCOPED_TRACE(fmt::format("{} {} cell {}", target, level_name(level), level_name(cell)));
    EXPECT_EQ(record_admitted(target, level, cell), written);
  }
}

// The filter can keep its own copy and still follow a level changed at run time through another
// one.
TEST(LogLevelControlTest, CopiesShareOneCell) {
  LogLevelControl control(Level::Warn);
  LogLevelControl filter_copy = control;
  control.set_level(Level::Debug);
  EXPECT_EQ(filter_copy.level(), Level::Debug);
}

// The id is the time in hex, a dash and the process id in hex, without padding: 0x3e8 is process
// 1000.
TEST(RunId, IsHexTimeAndPidFixedForTheProcess) {
  EXPECT_EQ(make_run_id(0x1881f0c2a93d4b10, 0x3e8), "1881f0c2a93d4b10-3e8");
  EXPECT_EQ(make_run_id(0, 1), "0-1");
  // A time before the epoch is clamped to 0, and the largest 32-bit process id stays unsigned.
  EXPECT_EQ(make_run_id(-5, 0xffffffff), "0-ffffffff");
  const std::string& id = compute_run_id();
  // Equal addresses show that both calls return the same stored string, not two equal ones.
  EXPECT_EQ(&id, &compute_run_id());
  const auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos);
  const std::string nanos = id.substr(0, dash);
  const std::string pid = id.substr(dash + 1);
  for (const auto& part : {nanos, pid}) {
    ASSERT_FALSE(part.empty());
    // A leading zero would mean padding; neither the current time nor a process id is zero here.
    EXPECT_NE(part[0], '0') << id;
    EXPECT_EQ(part.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_EQ(std::stoul(pid, nullptr, 16), static_cast<unsigned long>(::getpid()));
}

// Anything but the four exact texts falls back to info: other case, a leading space, "trace", a
// wrong type, a key outside "preferences", broken JSON or a missing file.
TEST(StartupLogLevel, ReadsOnlyTheFourLowerCaseTexts) {
  const std::pair<std::optional<std::string>, Level> rows[] = {
      {R"({"preferences":{"logLevel":"error"}})", Level::Error},
      {R"({"preferences":{"logLevel":"warn"}})", Level::Warn},
      {R"({"preferences":{"logLevel":"info"}})", Level::Info},
      {R"({"preferences":{"logLevel":"debug"}})", Level::Debug},
      {R"({"preferences":{"logLevel":"trace"}})", Level::Info},
      {R"({"preferences":{"logLevel":"INFO"}})", Level::Info},
      {R"({"preferences":{"logLevel":" warn"}})", Level::Info},
      {R"({"preferences":{"logLevel":3}})", Level::Info},
      {R"({"preferences":{"logLevel":null}})", Level::Info},
      {R"({"preferences":{}})", Level::Info},
      {R"({"preferences":"warn","logLevel":"warn"})", Level::Info},
      {R"(["warn"])", Level::Info},
      {R"({"preferences":{"logLevel":"warn"})", Level::Info},  // not JSON
      {std::nullopt, Level::Info},                             // no file
  };
  for (const auto& [text, level] : rows) {
    SCOPED_TRACE(text.value_or("<missing>"));
    std::vector<fs::path> asked;
    // The source consists of two functions, one for environment variables and one for reading a
    // file, so the test touches neither the real environment nor the disk.
    config::ConfigSource source{[](const std::string& name) -> std::optional<std::string> {
                                  if (name == "XDG_DATA_HOME") return "/xdg/data";
                                  return std::nullopt;
                                },
                                [&](const fs::path& p) -> std::optional<std::string> {
                                  asked.push_back(p);
                                  return text;
                                }};
    EXPECT_EQ(startup_log_level(config::read_config_json_directly(source)), level);
    // Comparing the whole list checks the path built from XDG_DATA_HOME and also that the file is
    // read exactly once, even when it is missing or broken.
    EXPECT_EQ(asked, (std::vector<fs::path>{"/xdg/data/dev.morrowvale.kestrune/config.json"}));
  }
}

}  // namespace
}  // namespace kestrune::log_policy
