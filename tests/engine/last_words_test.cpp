// What the start error quotes from the engine's last standard error lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/supervisor.h"

namespace kestrune::engine {
namespace {

TEST(EngineLastWordsTest, TheReasonIsQuotedRatherThanTheUsageText) {
  struct Case {
    // Printed by SCOPED_TRACE, so a failure in the shared loop names its row.
    const char* name;
    // Lines are in the order the engine wrote them, oldest first.
    std::vector<std::string> tail;
    std::string expected;
  };
  // The first row has two errorCode lines and expects the earlier one, 28, not the follow-up with
  // 1. In both errorCode rows the quote starts at errorCode, so the source location and the text
  // before it are gone. Without such a line the last line is quoted whole, and an empty tail gives
  // an empty string.
  const std::vector<Case> cases = {
      {"a refused option ends with usage",
       {"Parse error in /d/engine/aria2.conf",
        "Exception: [AbstractOptionHandler.cc:69] errorCode=28 We encountered a problem while "
        "processing the option '--max-tries'.",
        "-> [OptionHandlerImpl.cc:159] errorCode=1 Bad number many",
        "Usage:", "-m, --max-tries=N            Set number of tries. 0 means unlimited."},
       "errorCode=28 We encountered a problem while processing the option '--max-tries'."},
      {"the last line naming an error",
       {"[WARN] first", "-> [Foo.cc:12] errorCode=1 Bad thing", "Usage:"},
       "errorCode=1 Bad thing"},
      {"no line names an error",
       {"[WARN] first", "Failed to load session /d/download.session: Is a directory"},
       "Failed to load session /d/download.session: Is a directory"},
      {"a bracket that is not a source location stays", {"[ERROR] disk full"}, "[ERROR] disk full"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_last_words(c.tail), c.expected);
  }
}

}  // namespace
}  // namespace kestrune::engine
