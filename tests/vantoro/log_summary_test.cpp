#include "vantoro/log_summary.h"

#include <gtest/gtest.h>

#include <array>

namespace vantoro {
namespace {

TEST(LogSummary, KeepsOriginAndPathAndHidesUserInformationAndQueries) {
  struct Case {
    std::string_view line;
    std::string_view expected;
  };
  constexpr std::array<Case, 6> cases{{
      {"2026-01-01 10:00:00.1 [INFO] [A.cc:1] URI=https://user:pw@cdn.example/a/b.iso?sig=SECRET",
       "2026-01-01 10:00:00.1 [INFO] [A.cc:1] URI=https://***@cdn.example/a/b.iso?***"},
      {"Location: http://127.0.0.1:8080/next?token=SECRET#part",
       "Location: http://127.0.0.1:8080/next?***#part"},
      {"GET /file.bin?token=SECRET HTTP/1.1", "GET /file.bin?*** HTTP/1.1"},
      {"HEAD /plain.bin HTTP/1.1", "HEAD /plain.bin HTTP/1.1"},
      {"magnet:?xt=urn:btih:0123&tr=http://t/announce?passkey=SECRET", "magnet:?***"},
      {"Download complete: /downloads/a.bin", "Download complete: /downloads/a.bin"},
  }};
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(summarize_log_line(line), expected);
  }
}

}  // namespace
}  // namespace vantoro
