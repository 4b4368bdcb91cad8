// aria2c's standard output (log records, console records, bind failures) and vantoro.log.
#include "../../vantoro/output.h"

#include <gtest/gtest.h>

#include "../../vantoro/log_file.h"
#include "support/fixtures.h"

namespace vantoro {
namespace {

// Covers sequences that end in different ways: a final letter, BEL, ESC with a backslash, or a
// single character after ESC. An unfinished sequence is dropped up to the end of the text. Tab and
// carriage return vanish without a space in their place. Some literals are split because \x takes
// every hex digit after it, so "\x07b" would be read as one escape.
TEST(TerminalControlsTest, RemovesEscapeSequencesAndControlCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"12/17 10:41:25 [\x1b[1;31mERROR\x1b[0m] IPv4 DHT", "12/17 10:41:25 [ERROR] IPv4 DHT"},
      {"a\x1b]0;title\x07"
       "b",
       "ab"},
      {"a\x1b]0;title\x1b\\b", "ab"},
      {"a\x1bP1;2|data\x1b\\b", "ab"},
      {"a\x1b(Bb", "ab"},
      {"a\x1b"
       "7b",
       "ab"},
      {"tab\there\r", "tabhere"},
      {"unterminated\x1b[1;3", "unterminated"},
      {"trailing\x1b", "trailing"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(strip_terminal_controls(in), out);
  }
}

// The timestamp decides the kind: a full date with fractional seconds marks a log record,
// month/day with seconds a console record. The last case lacks the seconds and so falls back to a
// continuation.
TEST(Aria2cLineTest, ClassifiesRecords) {
  EXPECT_EQ(classify_aria2c_line("2026-12-17 10:41:25.778846 [ERROR] [DHTConnectionImpl.cc:86] x"),
            LineKind::LogRecord);
  EXPECT_EQ(classify_aria2c_line("12/17 10:41:25 [ERROR] IPv4 DHT: failed to bind UDP port 1"),
            LineKind::ConsoleRecord);
  EXPECT_EQ(classify_aria2c_line("Exception: [SocketCore.cc:312] errorCode=1 Failed to bind"),
            LineKind::Continuation);
  EXPECT_EQ(classify_aria2c_line("  "), LineKind::Blank);
  EXPECT_EQ(classify_aria2c_line("12/17 10:41 [ERROR]"), LineKind::Continuation);
}

// "Address already in use" does not settle it alone: the listen line counts, the bare socket line
// does not. Nor does "failed to bind", since the RPC record has the same wording as the BitTorrent
// one.
TEST(Aria2cLineTest, RecognisesBindFailuresButNotRpcOnes) {
  const struct {
    std::string line;
    bool bind_failure;
  } cases[] = {
      {"12/17 10:41:25 [ERROR] IPv4 DHT: failed to bind UDP port 29120", true},
      {"12/17 10:41:25 [ERROR] IPv4 BitTorrent: failed to bind TCP port 29120", true},
      {"[ERROR] [BtSetup.cc:214] Errors occurred while binding port.", true},
      {"listen on port 29120 failed: Address already in use", true},
      {"12/17 10:41:25 [ERROR] IPv4 RPC: failed to bind TCP port 43111", false},
      {"Error occurred while binding UDP port for DHT", false},
      {"Failed to bind a socket, cause: Address already in use", false},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(is_bind_failure_line(line), expected);
  }
}

// Copies each view into a string, so the results stay valid after the splitter reuses or frees its
// buffer.
struct RecordingSink : Aria2cOutputSplitter::Sink {
  void log_line(std::string_view line) override { logged.emplace_back(line); }
  void bind_failure(std::string_view line) override { echoed.emplace_back(line); }
  std::vector<std::string> logged;
  std::vector<std::string> echoed;
};

TEST(Aria2cOutputSplitterTest, LogsRecordsEchoesBindFailuresAndDropsConsoleCopies) {
  // Declared before the splitter, so it is destroyed after it.
  RecordingSink sink;
  Aria2cOutputSplitter splitter(sink);
  // Pieces arrive cut anywhere.
  const std::string output =
      "2026-12-17 10:41:25.778846 [ERROR] [DHTConnectionImpl.cc:86] IPv4 DHT: failed to bind UDP "
      "port 36820\n"
      "Exception: [SocketCore.cc:312] errorCode=1 Failed to bind a socket, cause: Address already "
      "in use\n"
      "\n"
      "12/17 10:41:25 [ERROR] IPv4 DHT: failed to bind UDP port 36820\n"
      "Exception: [SocketCore.cc:312] errorCode=1 Failed to bind a socket, cause: Address already "
      "in use\n"
      "2026-12-17 10:41:26.000001 [NOTICE] [HttpListenCommand.cc:108] IPv4 RPC: listening on TCP "
      "port 1\n"
      "12/17 10:41:30 [ERROR] IPv4 RPC: failed to bind TCP port 43111\n"
      "2026-12-17 10:41:31.000001 [INFO] [x.cc:1] last line without a line feed";
  // Seven-byte pieces split timestamps and line ends alike. Each piece is a temporary that dies
  // with the statement, so the splitter has to keep its own copy of an unfinished line.
  for (std::size_t i = 0; i < output.size(); i += 7) splitter.feed(output.substr(i, 7));
  // The last record has no line feed; finish() is what delivers it, as logged[3].
  splitter.finish();
  // The bind failure appears twice in the output, as a log record and as a console record, yet one
  // echo is expected: the console one. The RPC console record is neither echoed nor logged.
  EXPECT_EQ(
      sink.echoed,
      (std::vector<std::string>{"12/17 10:41:25 [ERROR] IPv4 DHT: failed to bind UDP port 36820"}));
  // An assertion, because the indexing below needs four entries. The first Exception line follows
  // a log record and is kept; the second follows a console record and is dropped with it.
  ASSERT_EQ(sink.logged.size(), 4u);
  EXPECT_TRUE(sink.logged[0].ends_with("failed to bind UDP port 36820"));
  EXPECT_TRUE(sink.logged[1].starts_with("Exception:"));
  EXPECT_TRUE(sink.logged[2].ends_with("listening on TCP port 1"));
  EXPECT_TRUE(sink.logged[3].ends_with("last line without a line feed"));
}

class LogFileTest : public kestrune::testing::SandboxTest {};

TEST_F(LogFileTest, RotatesBySizeKeepingTheConfiguredNumberOfFiles) {
  const auto path = tmp_.path() / "logs" / "vantoro.log";
  {
    // The limit is 100 bytes: two lines take 82, and a third would make 123, so it starts a new
    // file.
    LogFile log(path, 100, 3, LogLevel::Info);
    ASSERT_TRUE(log.open_error().empty());
    for (int i = 0; i < 12; ++i) log.write_raw(std::string(40, static_cast<char>('a' + i)));
  }
  // 41 bytes a line, two lines a file: 12 lines make 6 files, of which 4 remain.
  namespace fs = std::filesystem;
  // The block above has ended, so the log is closed before its files are read. The pairs written
  // are ab, cd, ef, gh, ij and kl: kl is in the current file, ij in .1, gh in .2 and ef in .3,
  // while ab and cd are gone.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(fs::path(path.string() + ".1")));
  EXPECT_TRUE(fs::exists(fs::path(path.string() + ".3")));
  EXPECT_FALSE(fs::exists(fs::path(path.string() + ".4")));
  const auto current = kestrune::testing::read_file(path);
  std::string expected(40, 'k');
  expected += '\n';
  expected.append(40, 'l');
  expected += '\n';
  EXPECT_EQ(current, expected);
  EXPECT_EQ(kestrune::testing::read_file(path.string() + ".3").substr(0, 40), std::string(40, 'e'));
  // Users outside the owner and group must have no access at all.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none);
}

TEST_F(LogFileTest, AppendsAfterARestartAndFiltersTheAdapterRecordsByLevel) {
  const auto path = tmp_.path() / "vantoro.log";
  {
    // At 1 MiB the limit is far above these few lines, so no rotation takes part here.
    LogFile log(path, 1 << 20, 3, LogLevel::Warn);
    log.info("hidden");
    log.warn("shown");
  }
  {
    // A second object on the same path stands for the restart; "shown" must survive its opening.
    LogFile log(path, 1 << 20, 3, LogLevel::Warn);
    log.error("again");
  }
  const auto text = kestrune::testing::read_file(path);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[WARN] [vantoro] shown\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] [vantoro] again\n"), std::string::npos);
  // The adapter's own records must have the same timestamp shape as aria2c's log records. The
  // first line is "shown", since "hidden" was below the level.
  EXPECT_EQ(classify_aria2c_line(text.substr(0, text.find('\n'))), LineKind::LogRecord);
}

}  // namespace
}  // namespace vantoro
