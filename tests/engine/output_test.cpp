// The engine output reader's line handling: escape removal, bind-failure
// recognition and the redaction of standard-error lines.

#include "engine/output.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune::engine {
namespace {

TEST(EngineOutputTest, RemovesTerminalControlFunctionsAndKeepsText) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "hello world", "hello world"},
      {"colour", "\x1b[1;31mERROR\x1b[0m binding", "ERROR binding"},
      {"8-bit CSI",
       "a\xc2\x9b"
       "31mb",
       "ab"},
      {"OSC with BEL", "x\x1b]0;title\x07y", "xy"},
      {"OSC with ST", "x\x1b]8;;http://h/\x1b\\link\x1b]8;;\x1b\\y", "xlinky"},
      {"DCS", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"APC", "a\x1b_hidden\x1b\\b", "ab"},
      {"charset designation", "a\x1b(Bb", "ab"},
      {"CSI with private marker", "a\x1b[?25lb", "ab"},
      {"tabs and carriage returns", "a\tb\rc", "abc"},
      {"line feed stays", "a\nb", "a\nb"},
      {"DEL",
       "a\x7f"
       "b",
       "ab"},
      {"unicode text", "sch\xc3\xb6n \xe2\x9c\x93", "sch\xc3\xb6n \xe2\x9c\x93"},
      {"C1 NEL",
       "a\xc2\x85"
       "b",
       "ab"},
      {"unterminated CSI at the end", "abc\x1b[31", "abc"},
      {"a lone C1 byte is taken as that control",
       "a\x9b"
       "31mb",
       "ab"},
      {"a cut sequence at the end reads as a C0 control", "ab\xe2", "ab"},
      {"CAN aborts a sequence",
       "a\x1b[3\x18"
       "b",
       "ab"},
  };
  for (const auto& [name, in, out] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(strip_terminal_controls(in), out);
  }
}

TEST(EngineOutputTest, RecognisesBindFailuresAndTheirPort) {
  using P = port_guard::PortKind;
  struct Case {
    std::string line;
    std::optional<P> port;
  };
  const Case cases[] = {
      {"2024-01-01 [ERROR] [BtSetup.cc:123] Errors Occurred While Binding Port 29120", P::Bt},
      {"Failed to bind UDP port 29150 for ED2K", P::Ed2kUdp},
      {"Failed to bind TCP port 29140 for ED2K", P::Ed2k},
      {"RPC: failed to bind TCP port 29100", std::nullopt},
      {"listen on port 29120 failed: Address already in use", P::Bt},
      {"failed to bind tcp port", std::nullopt},
      {"DHT: failed to bind UDP port 29120", P::Bt},
      {"BitTorrent failed to bind tcp port 6881", P::Bt},
      {"Download complete: /tmp/x", std::nullopt},
      {"address already in use", std::nullopt},
      {"FAILED TO BIND TCP PORT 1 ED2K", P::Ed2k},
  };
  for (const auto& [line, port] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(classify_engine_stdout_line(line), port);
  }
}

TEST(EngineOutputTest, MatchesAfterColourSequencesAreRemoved) {
  const std::string coloured =
      "\x1b[1;31m[ERROR]\x1b[0m \x1b[33mErrors\x1b[0m occurred while binding port "
      "(\x1b[1mBtSetup\x1b[0m)";
  EXPECT_EQ(classify_engine_stdout_line(strip_terminal_controls(coloured)),
            port_guard::PortKind::Bt);
}

TEST(EngineOutputTest, RedactsCredentialsAndQueriesOfUrls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Download aborted. URI=https://alice:s3cret@example.com/file.iso?token=abc#frag",
       "Download aborted. URI=https://***@example.com/file.iso?***#frag"},
      {"CUID#7 - Redirecting to http://cdn.example.com/a?sig=xyz&exp=1 now",
       "CUID#7 - Redirecting to http://cdn.example.com/a?*** now"},
      {"ftp://bob:pw@ftp.example.org/pub", "ftp://***@ftp.example.org/pub"},
      {"proxy http://u:p@10.0.0.1:3128 refused", "proxy http://***@10.0.0.1:3128 refused"},
      {"two: http://a/?q=1 and 'https://b/x?y=2'", "two: http://a/?*** and 'https://b/x?***'"},
      {"magnet:?xt=urn:btih:abcdef&tr=udp://t", "magnet:?***"},
      {"no url here: 1 + 2 = 3", "no url here: 1 + 2 = 3"},
      {"bare :// marker", "bare :// marker"},
      {"https://example.com/plain/path", "https://example.com/plain/path"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(redact_engine_output_line(in), out);
  }
}

}  // namespace
}  // namespace kestrune::engine
