// The adapter's edits of aria2c's saved session.
#include "../../vantoro/session.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantoro
