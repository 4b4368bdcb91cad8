// The real kestrune-browser-launcher, fed native-messaging frames through a
// pipe. A stand-in `kestrune` beside the copied launcher records what it is
// started with.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "native-messaging/launcher.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/spawned_process.h"

namespace kestrune::native_messaging {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The length is passed apart from the body so that a test can declare a size the body does not
// have. It is written as four bytes in the machine's own byte order, as native messaging defines
// it.
std::string frame_bytes(std::uint32_t length, const std::string& body) {
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  return out + body;
}
std::string frame(const json& message) {
  const auto body = message.dump();
  return frame_bytes(static_cast<std::uint32_t>(body.size()), body);
}

// Splits the launcher's output back into messages. A body shorter than its prefix says stops the
// loop, one to three stray bytes fail the check at the end, and a body that is not JSON makes the
// parse throw, so debug text printed to stdout would not go unnoticed.
std::vector<json> frames_in(const std::string& bytes) {
  std::vector<json> out;
  std::size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + pos, 4);
    pos += 4;
    if (pos + length > bytes.size()) break;
    out.push_back(json::parse(bytes.substr(pos, length)));
    pos += length;
  }
  EXPECT_EQ(pos, bytes.size()) << "trailing bytes";
  return out;
}

// The launcher starts the program that sits in its own directory, so a copy is placed in the
// sandbox with a recording script next to it. An installed program is therefore not touched.
class LauncherTest : public testing::SandboxTest {
 protected:
  LauncherTest() {
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    fs::copy_file(testing::test_bin_dir() / kLauncherFileNameForTest,
                  bin_ / kLauncherFileNameForTest);
    calls_ = tmp_.path() / "calls.txt";
    // The script appends its argument count and then one argument per line. The count shows
    // whether a URL was split into several arguments, and appending keeps an earlier start from
    // being overwritten by a later one.
    testing::write_file(bin_ / "kestrune",
                        "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + calls_.string() + "'\n");
    // owner_all includes the execute bit, without which the script could not be started.
    fs::permissions(bin_ / "kestrune", fs::perms::owner_all);
  }

  // Runs the launcher over `input` (stdin closed after it) and returns its exit status.
  int run(const std::string& input) {
    // Closing stdin is what lets the launcher see the end of the session. A launcher that does not
    // exit within 20 seconds yields -1, which matches neither status the tests expect. output_ is
    // replaced on each run, so check it before running again.
    testing::SpawnedProcess launcher((bin_ / kLauncherFileNameForTest).string(), {});
    launcher.write_stdin(input);
    launcher.close_stdin();
    auto status = launcher.wait(20s);
    EXPECT_TRUE(status.has_value()) << "launcher did not exit";
    output_ = frames_in(launcher.stdout_text());
    return status.value_or(-1);
  }

  static constexpr const char* kLauncherFileNameForTest = "kestrune-browser-launcher";
  fs::path bin_;
  fs::path calls_;
  std::vector<json> output_;
};

// Two pings in one stream get two answers, so the session outlives a message. Input that ends
// between frames, even before the first one, is a normal end with status 0.
TEST_F(LauncherTest, AnswersAPingWithTheVersionAndEndsCleanlyAtEof) {
  EXPECT_EQ(run(frame({{"type", "ping"}}) + frame({{"type", "ping"}})), 0);
  ASSERT_EQ(output_.size(), 2u);
  EXPECT_EQ(output_[0], (json{{"type", "pong"}, {"version", KESTRUNE_VERSION}}));
  EXPECT_EQ(run(""), 0);
  EXPECT_TRUE(output_.empty());
}

// The URL holds a space, an ampersand and a command substitution. It must arrive as one argument
// with these characters intact, which it would not if it passed through a shell.
TEST_F(LauncherTest, HandsADownloadUrlToTheProgramBesideIt) {
  const std::string url = "https://example.test/file name.iso?a=1&b=$(id)";
  EXPECT_EQ(run(frame({{"type", "open"}, {"url", url}})), 0);
  ASSERT_EQ(output_.size(), 1u);
  EXPECT_EQ(output_[0], (json{{"type", "opened"}}));
  // The script runs as a separate process and may still be writing when the launcher has exited,
  // so its record is polled for.
  ASSERT_TRUE(testing::eventually(
      [&] { return fs::exists(calls_) && testing::read_file(calls_).ends_with("\n"); }, 10s));
  EXPECT_EQ(testing::read_file(calls_), "1\n" + url + "\n");
}

// Eight frames get eight answers in the order sent. The final ping proves that the refusals before
// it did not end the session.
TEST_F(LauncherTest, RefusesWhatItMustNotRunAndKeepsServing) {
  const std::string input =
      frame_bytes(9, "{not json") + frame({{"type", "open"}, {"url", "file:///etc/passwd"}}) +
      frame({{"type", "open"}, {"url", "--help"}}) + frame({{"type", "open"}, {"url", 5}}) +
      frame({{"type", "open"}, {"url", "magnet:?xt=urn:btih:x\nrm"}}) + frame({{"type", "exec"}}) +
      frame(json::array()) + frame({{"type", "ping"}});
  // A number as url counts as missing, while a string with a line break is unsupported. An empty
  // array is valid JSON but no object, so it is answered like text that does not parse.
  EXPECT_EQ(run(input), 0);
  ASSERT_EQ(output_.size(), 8u);
  EXPECT_EQ(output_[0], (json{{"type", "error"}, {"error", "malformed message"}}));
  EXPECT_EQ(output_[1]["error"], "unsupported url");
  EXPECT_EQ(output_[2]["error"], "unsupported url");
  EXPECT_EQ(output_[3]["error"], "missing url");
  EXPECT_EQ(output_[4]["error"], "unsupported url");
  EXPECT_EQ(output_[5]["error"], "unknown message type");
  EXPECT_EQ(output_[6]["error"], "malformed message");
  EXPECT_EQ(output_[7]["type"], "pong");
  EXPECT_FALSE(fs::exists(calls_));
}

// The declared length alone is refused, as no body follows it. The status is 1 because the stream
// cannot be picked up again at a known frame boundary.
TEST_F(LauncherTest, AFrameOverOneMebibyteIsRefusedAndEndsTheSession) {
  EXPECT_EQ(run(frame_bytes(1024 * 1024 + 1, "")), 1);
  ASSERT_EQ(output_.size(), 1u);
  EXPECT_EQ(output_[0],
            (json{{"type", "error"}, {"error", "message too large"}, {"limit", 1024 * 1024}}));
  // Exactly 1 MiB is still read (and here is not JSON).
  EXPECT_EQ(run(frame_bytes(1024 * 1024, std::string(1024 * 1024, ' '))), 0);
  ASSERT_EQ(output_.size(), 1u);
  EXPECT_EQ(output_[0]["error"], "malformed message");
}

// The first input stops inside the four-byte prefix; its explicit size keeps the NUL byte, which a
// plain literal would end at. The second declares 20 bytes and supplies 7, after a ping that is
// still answered.
TEST_F(LauncherTest, TruncatedFramesEndTheSessionWithoutAnAnswer) {
  EXPECT_EQ(run(std::string("\x05\x00", 2)), 1);
  EXPECT_TRUE(output_.empty());
  EXPECT_EQ(run(frame({{"type", "ping"}}) + frame_bytes(20, "{\"type\"")), 1);
  EXPECT_EQ(output_.size(), 1u);
}

TEST(LaunchableUrl, AcceptsDownloadSchemesOnly) {
  for (std::string_view ok :
       {"http://a", "HTTPS://a/b", "ftp://h/f", "sftp://h/f", "magnet:?xt=urn:btih:abc",
        "ed2k://|file|a|1|h|/", "kestrune://add", "https://a/\xC3\xA9t\xC3\xA9",
        "kestrune://add?url=https%3A%2F%2Fa"}) {
    EXPECT_TRUE(is_launchable_url(ok)) << ok;
  }
  // The override case is split into two literals because a hex escape takes in following hex
  // digits, and the "e" of "exe" is one.
  for (std::string_view bad : {"", "http://", "javascript:alert(1)", "file:///x", "-x", "/tmp/a",
                               "http://a\x7f", "data:text/plain,a",
                               // NEXT LINE, LINE and PARAGRAPH SEPARATOR, a C1 control
                               "http://a/\xC2\x85x", "http://a/\xE2\x80\xA8x",
                               "kestrune://add?x=\xE2\x80\xA9", "http://a/\xC2\x9Bx",
                               // format controls: a bidirectional override, zero width, BOM
                               "http://a/\xE2\x80\xAE"
                               "exe",
                               "http://a/\xE2\x80\x8Bx", "http://a/\xEF\xBB\xBF", "http://a/\t",
                               // not UTF-8: a stray byte, an overlong NUL, a surrogate
                               "http://a/\xFF", "http://a/\xC0\x80", "http://a/\xED\xA0\x80"}) {
    EXPECT_FALSE(is_launchable_url(bad)) << bad;
  }
  EXPECT_FALSE(is_launchable_url("http://" + std::string(kMaxUrlBytes, 'a')));
}

}  // namespace
}  // namespace kestrune::native_messaging
