// The adapter's edits of aria2c's saved session.
#include "../../vantoro/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fixtures.h"

namespace vantoro {
namespace {

TEST(SessionMarksTest, RetriedDownloadsKeepTheirSettingAndStartAgainAfterARestart) {
  const std::string saved =
      "http://h/a\t\n"
      " gid=00000000000000a1\n"
      " pause=true\n"
      " max-tries=5\n"
      " http-passwd=secret\n"
      "http://h/b\n"
      " gid=00000000000000b2\n"
      " pause=true\n"
      " max-tries=5\n"
      "http://h/c\n"
      " gid=00000000000000c3";
  const SessionMarks marks{{"00000000000000a1", "00000000000000c3"}, {"00000000000000a1"}};
  const std::string marked = mark_session(saved, marks);
  EXPECT_EQ(marked,
            "http://h/a\t\n"
            " gid=00000000000000a1\n"
            " max-tries=0\n"
            "http://h/b\n"
            " gid=00000000000000b2\n"
            " pause=true\n"
            " max-tries=5\n"
            "http://h/c\n"
            " max-tries=0\n"
            " gid=00000000000000c3");

  // At the next start aria2c gets its burst back, and the adapter the gids.
  const ForeverSession loaded = take_retry_forever(marked);
  EXPECT_EQ(loaded.gids, (std::set<std::string>{"00000000000000a1", "00000000000000c3"}));
  EXPECT_EQ(loaded.text.find("max-tries=0"), std::string::npos) << loaded.text;
  EXPECT_EQ(loaded.text,
            "http://h/a\t\n"
            " gid=00000000000000a1\n"
            " max-tries=5\n"
            "http://h/b\n"
            " gid=00000000000000b2\n"
            " pause=true\n"
            " max-tries=5\n"
            "http://h/c\n"
            " max-tries=5\n"
            " gid=00000000000000c3");
  // Without marks only the passwords go.
  EXPECT_EQ(mark_session(saved, {}), strip_session_secrets(saved));
}

// Finite tries the adapter paces: aria2c runs one at a time, the session keeps
// the number set, and the next start takes it back.
TEST(SessionMarksTest, PacedTriesKeepTheirNumberAcrossARestart) {
  const std::string saved =
      "http://h/a\n"
      " gid=00000000000000a1\n"
      " max-tries=1\n"
      "http://h/b\n"
      " gid=00000000000000b2\n"
      " max-tries=1\n";
  const std::string marked =
      mark_session(saved, SessionMarks{{}, {}, {}, {{"00000000000000a1", "4"}}});
  EXPECT_EQ(marked,
            "http://h/a\n"
            " gid=00000000000000a1\n"
            " max-tries=4\n"
            "http://h/b\n"
            " gid=00000000000000b2\n"
            " max-tries=1\n");
  const PacedSession loaded = take_paced_tries(marked);
  EXPECT_EQ(loaded.tries, (std::map<std::string, std::uint32_t>{{"00000000000000a1", 4}}));
  EXPECT_EQ(loaded.text, saved);
}

// The session file as the publisher writes it from aria2c's saves.
TEST(SessionPublisherTest, WritesSavesWithoutPasswordsAndForgetsWhatARemovedFileHeld) {
  const kestrune::testing::TempDir tmp;
  const std::string path = (tmp.path() / "download.session").string();
  const auto entry = [](const std::string& gid) {
    return "http://h/" + gid + "\n gid=" + gid + "\n http-passwd=pw-" + gid + "\n";
  };
  kestrune::testing::write_file(path, entry("00000000000000a1"));
  SessionPublisher publisher(path);
  publisher.adopt(kestrune::testing::read_file(path));

  // A finished download is left out; the password never reaches the file.
  publisher.drop("00000000000000f0");
  auto done = publisher.publish(entry("00000000000000a1") + entry("00000000000000f0"), {});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(kestrune::testing::read_file(path),
            "http://h/00000000000000a1\n gid=00000000000000a1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same save again changes nothing.
  done = publisher.publish(entry("00000000000000a1") + entry("00000000000000f0"), {});
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);

  // The file removed (a reset): what it held is not written again, what came since is.
  std::filesystem::remove(path);
  done = publisher.publish(entry("00000000000000a1") + entry("00000000000000b2"), {});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(kestrune::testing::read_file(path),
            "http://h/00000000000000b2\n gid=00000000000000b2\n");
  done = publisher.publish(entry("00000000000000a1") + entry("00000000000000b2"), {});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(kestrune::testing::read_file(path),
            "http://h/00000000000000b2\n gid=00000000000000b2\n");
}

}  // namespace
}  // namespace vantoro
