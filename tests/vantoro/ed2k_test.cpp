// The External Connections codec, the login answer and ED2K link reading.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/free_port.h"
#include "vantoro/ed2k/amuled.h"
#include "vantoro/ed2k/backend.h"
#include "vantoro/ed2k/ec.h"
#include "vantoro/ed2k/link.h"
#include "vantoro/log_file.h"

namespace vantoro::ed2k {
namespace {

std::string hex(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

TEST(Ed2kEc, EncodesHeaderTagsAndChildLengthsAsAmuledReadsThem) {
  EcTag file = EcTag::integer(ec::kTagPartfile, 7);
  file.children.push_back(EcTag::text(ec::kTagPartfileName, "ab"));
  EcPacket p{ec::kOpAddLink, {file}};
  const std::string wire = encode_ec_packet(p);
  // flags 0x20, body 23 bytes; opcode, one tag; the name carries the children bit;
  // the parent's length covers the child's header (7), its data (3) and its own (1).
  EXPECT_EQ(hex(wire),
            "00000020"
            "00000017"
            "09"
            "0001"
            "0601"
            "02"
            "0000000b"
            "0001"
            "0602"
            "06"
            "00000003"
            "616200"
            "07");
  auto header = decode_ec_header(std::string_view(wire).substr(0, kEcHeaderSize));
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->body_length, wire.size() - kEcHeaderSize);
  auto back = decode_ec_body(std::string_view(wire).substr(kEcHeaderSize));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->opcode, ec::kOpAddLink);
  ASSERT_EQ(back->tags.size(), 1U);
  EXPECT_EQ(back->tags[0].as_integer(), 7U);
  ASSERT_NE(back->tags[0].child(ec::kTagPartfileName), nullptr);
  EXPECT_EQ(back->tags[0].child(ec::kTagPartfileName)->as_text(), "ab");
}

TEST(Ed2kEc, NumbersTakeTheNarrowestWidthAndReadBackWhole) {
  const std::array<std::pair<std::uint64_t, EcType>, 5> cases = {{
      {0, EcType::U8},
      {0xff, EcType::U8},
      {0x100, EcType::U16},
      {0x10000, EcType::U32},
      {0x100000000ULL, EcType::U64},
  }};
  for (const auto& [value, type] : cases) {
    SCOPED_TRACE(value);
    const EcTag t = EcTag::integer(1, value);
    EXPECT_EQ(t.type, type);
    EXPECT_EQ(t.as_integer(), value);
  }
  EXPECT_FALSE(EcTag::text(1, "5").as_integer());
}

TEST(Ed2kEc, RefusesBrokenPackets) {
  const std::array<std::pair<const char*, std::string>, 4> bodies = {{
      {"empty", std::string()},
      {"truncated tag header", std::string("\x09\x00\x01\x00\x02", 5)},
      {"data beyond the body", std::string("\x09\x00\x01\x00\x02\x02\x00\x00\x00\x05\x01", 11)},
      {"trailing bytes", std::string("\x09\x00\x00\xff", 4)},
  }};
  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(decode_ec_body(body));
  }
  // Compressed or UTF-8-numbered packets were never asked for; too large ones are refused.
  EXPECT_FALSE(decode_ec_header(std::string("\x00\x00\x00\x21\x00\x00\x00\x01", 8)));
  EXPECT_FALSE(decode_ec_header(std::string("\x00\x00\x00\x20\x01\x00\x00\x01", 8)));
  EXPECT_TRUE(decode_ec_header(std::string("\x00\x00\x00\x20\x00\x00\x00\x01", 8)));
}

TEST(Ed2kEc, RefusesTagsNestedDeeperThanTheLimit) {
  EcTag deep = EcTag::integer(1, 1);
  for (std::size_t i = 0; i < kEcMaxDepth + 2; ++i) {
    EcTag parent = EcTag::empty(2);
    parent.children.push_back(std::move(deep));
    deep = std::move(parent);
  }
  const std::string wire = encode_ec_packet(EcPacket{1, {deep}});
  EXPECT_FALSE(decode_ec_body(std::string_view(wire).substr(kEcHeaderSize)));
}

TEST(Ed2kEc, AnswersTheSaltWithTheDoubleDigestOfThePassword) {
  // MD5(MD5hex("secret") + MD5hex("1A2B3C4D5E6F")), computed independently.
  EXPECT_EQ(hex(ec_salted_login("secret", 0x1A2B3C4D5E6FULL)), "42e62a344c7e03e4a26f1b279ad984ae");
  EXPECT_EQ(ec_password_hash("secret"), "5ebe2294ecd0e0f08eab7690d2a6ee69");
}

TEST(Ed2kLink, ReadsFileLinks) {
  auto link = parse_ed2k_file_link(
      "  ED2K://|FILE|my%20file.iso|3145728|0123456789ABCDEF0123456789abcdef|/"
      "|sources,11.0.0.2:4662|/ ");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->name, "my file.iso");
  EXPECT_EQ(link->size, 3145728U);
  EXPECT_EQ(link->hash, "0123456789abcdef0123456789abcdef");
}

TEST(Ed2kLink, RefusesWhatCannotBeDownloaded) {
  const std::array<const char*, 8> links = {
      "http://example.invalid/x",
      "ed2k://|server|1.2.3.4|4661|/",
      "ed2k://|file|x|10|/",
      "ed2k://|file|x|0|0123456789abcdef0123456789abcdef|/",
      "ed2k://|file|x|ten|0123456789abcdef0123456789abcdef|/",
      "ed2k://|file|x|10|0123456789abcdef0123456789abcde|/",
      "ed2k://|file|a%2Fb|10|0123456789abcdef0123456789abcdef|/",
      "ed2k://|file|..|10|0123456789abcdef0123456789abcdef|/",
  };
  for (const char* text : links) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ed2k_file_link(text));
  }
  EXPECT_TRUE(is_ed2k_uri(" Ed2k://|server|1.2.3.4|4661|/"));
  EXPECT_FALSE(is_ed2k_uri("ed2k:/x"));
}

TEST(Ed2kAmuled, ConfigurationFetchesNothingAndListensWhereAsked) {
  AmuledConfig config;
  config.config_dir = "/state/amuled";
  config.tcp_port = 5000;
  config.udp_port = 5001;
  const std::string text = amuled_conf_text(config, 40000, "pw");
  for (const char* line :
       {"Port=5000\n", "UDPPort=5001\n", "ECAddress=127.0.0.1\n", "ECPort=40000\n",
        "Ed2kServersUrl=\n", "KadNodesUrl=\n", "NewVersionCheck=0\n", "GeoIPEnabled=0\n",
        "IPFilterAutoLoad=0\n", "UPnPEnabled=0\n", "Serverlist=0\n", "ConnectToKad=1\n",
        "IncomingDir=/state/amuled/Incoming\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos);
  }
  // The password is stored only as its digest.
  EXPECT_EQ(text.find("=pw\n"), std::string::npos);
}

// Both directions always have a real limit that amuled can hold (16 bits of
// KiB/s, the largest meaning none): without one, its upload ramps slowly and
// its download can stand still with data unread.
TEST(Ed2kAmuled, RatesAreAlwaysRealLimitsThatAmuledHolds) {
  struct Case {
    std::uint64_t up, down;
    const char* max_upload;
    const char* max_download;
  };
  const std::array<Case, 3> cases = {{
      {0, 0, "MaxUpload=60000\n", "MaxDownload=60000\n"},
      {200, 100, "MaxUpload=200\n", "MaxDownload=100\n"},
      {1U << 20, 65535, "MaxUpload=60000\n", "MaxDownload=60000\n"},
  }};
  for (const auto& [up, down, max_upload, max_download] : cases) {
    SCOPED_TRACE(std::to_string(up) + "/" + std::to_string(down));
    AmuledConfig config;
    config.max_upload_kib = up;
    config.max_download_kib = down;
    const std::string text = amuled_conf_text(config, 40000, "pw");
    EXPECT_NE(text.find(max_upload), std::string::npos) << text;
    EXPECT_NE(text.find(max_download), std::string::npos) << text;
  }
}

// A stalled download's peers are asked again ever more rarely: a peer that
// is asked too often within ten minutes bans the asker.
TEST(Ed2kStall, AsksAgainAfterGrowingWaitsOfAtMostHalfAnHour) {
  using std::chrono::seconds;
  const std::array<std::pair<int, seconds>, 7> cases = {{
      {0, seconds(30)},
      {1, seconds(30)},
      {2, seconds(90)},
      {3, seconds(270)},
      {4, seconds(810)},
      {5, seconds(1800)},
      {40, seconds(1800)},
  }};
  for (const auto& [asked, wait] : cases) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(ed2k_stall_wait(asked), wait);
  }
}

// Each peer a link names is asked again only while it has had fewer than
// four requests in a row less than 590 s apart; a request 590 s or more
// after the one before starts the count again.
TEST(Ed2kStall, NeverAsksAPeerAFourthTimeInARowWithin590Seconds) {
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::vector<int> asked;  // seconds
    int now;
    int may_ask_at;
  };
  const std::array<Case, 7> cases = {{
      {"never asked", {}, 10, 10},
      {"three requests in a row", {0, 30, 60}, 90, 90},
      {"four requests in a row", {0, 30, 60, 90}, 120, 680},
      {"four in a row, the window past", {0, 30, 60, 90}, 700, 700},
      {"four spread within the window", {0, 300, 589, 1000}, 1100, 1590},
      {"each 590 s after the last", {0, 590, 1180, 1770}, 1800, 1800},
      {"a polite request starts the count again", {0, 30, 60, 650, 680, 710}, 720, 720},
  }};
  const auto at = [](int s) { return Ed2kAskLedger::Clock::time_point{} + seconds(1000 + s); };
  for (const auto& [what, asked, now, may_ask_at] : cases) {
    SCOPED_TRACE(what);
    Ed2kAskLedger ledger;
    for (int s : asked) ledger.asked("11.0.0.2:4662", at(s));
    EXPECT_EQ(ledger.may_ask_at("11.0.0.2:4662", at(now)), at(may_ask_at));
    EXPECT_EQ(ledger.may_ask_at("11.0.0.5:4662", at(now)), at(now)) << "another peer";
  }
}

// The ledger's runs outlive a restart: what was saved counts against the
// same wall-clock moments, whatever the new steady clock reads.
TEST(Ed2kStall, TheAskLedgerComesBackFromWhatItSaved) {
  using std::chrono::seconds;
  const auto now = Ed2kAskLedger::Clock::time_point{} + seconds(5000);
  const auto wall = std::chrono::system_clock::time_point{} + seconds(1'800'000'000);
  Ed2kAskLedger before;
  for (int s : {-90, -60, -30, 0}) before.asked("11.0.0.2:4662", now + seconds(s));
  before.asked("11.0.0.5:4662", now - seconds(600));  // no longer counts
  const nlohmann::json saved = before.saved(now, wall);
  EXPECT_FALSE(saved.contains("11.0.0.5:4662")) << saved.dump();

  struct Case {
    const char* what;
    seconds wall_later;  // how much later, by the wall clock, it comes back
    seconds held;        // how long the peer then waits
  };
  const std::array<Case, 3> cases = {{
      {"100 s later", seconds(100), seconds(490)},
      {"the window past", seconds(590), seconds(0)},
      {"the clock set back", -seconds(3600), seconds(590)},
  }};
  const auto later = Ed2kAskLedger::Clock::time_point{} + seconds(70);  // a new boot
  for (const auto& [what, wall_later, held] : cases) {
    SCOPED_TRACE(what);
    Ed2kAskLedger after;
    after.restore(saved, later, wall + wall_later);
    EXPECT_EQ(after.may_ask_at("11.0.0.2:4662", later), later + held);
  }

  Ed2kAskLedger odd;
  odd.restore(nlohmann::json::parse(R"({"a":1,"b":{"lastMs":"x","requests":4},
                                        "c":{"lastMs":1,"requests":-2}})"),
              later, wall);
  EXPECT_TRUE(odd.saved(later, wall).empty());
}

TEST(Ed2kStall, ReadsThePeersALinkNames) {
  const std::array<std::pair<const char*, std::vector<std::string>>, 4> cases = {{
      {"ed2k://|file|a|1|0123456789abcdef0123456789abcdef|/", {}},
      {"ed2k://|file|a|1|0123456789abcdef0123456789abcdef|/|sources,11.0.0.2:4662|/",
       {"11.0.0.2:4662"}},
      {"ed2k://|file|a|1|0123456789abcdef0123456789abcdef|/|sources,11.0.0.2:4662,11.0.0.5:4662|/",
       {"11.0.0.2:4662", "11.0.0.5:4662"}},
      {"ed2k://|file|a|1|0123456789abcdef0123456789abcdef|/|sources,|/", {}},
  }};
  for (const auto& [link, peers] : cases) {
    SCOPED_TRACE(link);
    EXPECT_EQ(ed2k_link_sources(link), peers);
  }
}

// A stalled download asks the peers its link names again whenever it may;
// sources amuled found itself only twice after a transfer broke off, since
// most of them merely keep us queued.
TEST(Ed2kStall, AsksFoundSourcesAgainOnlyAfterATransferBrokeOff) {
  struct Case {
    const char* what;
    std::size_t named;
    std::uint64_t sources;
    bool received;
    int asked;
    StallAsk ask;
  };
  const std::array<Case, 8> cases = {{
      {"no source at all", 0, 0, false, 0, StallAsk::Nobody},
      {"the link's peers, dropped by amuled", 1, 0, false, 0, StallAsk::NamedPeers},
      {"the link's peers only", 2, 2, false, 3, StallAsk::NamedPeers},
      {"found sources, nothing received yet", 0, 1, false, 0, StallAsk::Nobody},
      {"found sources, a transfer broke off", 0, 1, true, 0, StallAsk::Sources},
      {"found sources, asked once", 0, 3, true, 1, StallAsk::Sources},
      {"found sources, asked twice", 0, 1, true, 2, StallAsk::Nobody},
      {"the link's peers and found ones", 1, 2, true, 0, StallAsk::Sources},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ed2k_stall_ask(c.named, c.sources, c.received, c.asked), c.ask);
  }
}

// A file amuled has whole but does not finish gets its tasks woken soon and
// then more rarely; a download fails only after the file's own time, which
// grows with its size.
TEST(Ed2kCompletion, WakesAmuledSoonThenRarelyAndGivesUpOnlyAfterTheFilesOwnTime) {
  using std::chrono::seconds;
  const std::array<std::pair<int, seconds>, 6> wakes = {{
      {0, seconds(10)},
      {1, seconds(20)},
      {2, seconds(40)},
      {3, seconds(80)},
      {4, seconds(120)},
      {30, seconds(120)},
  }};
  for (const auto& [woken, wait] : wakes) {
    SCOPED_TRACE(woken);
    EXPECT_EQ(ed2k_completion_wake_wait(woken), wait);
  }
  EXPECT_EQ(ed2k_completion_limit(3 * 1024 * 1024), seconds(300));
  // 8 GiB: read twice at 10 MiB/s beside the five minutes.
  EXPECT_EQ(ed2k_completion_limit(8ULL << 30), seconds(300 + 2 * 819));
  // amuled is woken several times before a download is given up.
  EXPECT_GT(ed2k_completion_limit(0), 2 * ed2k_completion_wake_wait(30));
}

// The version reply tells the page whether to offer ED2K at all; without
// amuled the calls go on to the engine's own refusal.
class Ed2kOffer : public kestrune::testing::SandboxTest {
 protected:
  RpcOutcome version_through(Ed2kBackend& backend) {
    RpcOutcome version{true, nlohmann::json{{"capabilities", {{"ed2k", false}}}}};
    backend.merge("aria2.getVersion", nlohmann::json::array(), version);
    return version;
  }
  Ed2kSettings settings(std::string program, bool enabled) {
    Ed2kSettings s;
    s.state_dir = tmp_.path() / "state";
    s.amuled.program = std::move(program);
    s.enabled = enabled;
    return s;
  }
};

TEST_F(Ed2kOffer, IsOfferedOnlyWhenOnAndAmuledIsInstalled) {
  const nlohmann::json link = nlohmann::json::array(
      {nlohmann::json::array({"ed2k://|file|a.bin|10|0123456789abcdef0123456789abcdef|/"})});
  {
    Ed2kBackend missing(settings("/nonexistent/amuled", true), nullptr, {});
    EXPECT_EQ(version_through(missing).value["capabilities"]["ed2k"], false);
    EXPECT_FALSE(missing.answer("aria2.addUri", link).has_value());
    EXPECT_FALSE(missing.answer("aria2.ed2kSearch", nlohmann::json::array({"x"})).has_value());
  }
  {
    Ed2kBackend off(settings("/bin/true", false), nullptr, {});
    EXPECT_EQ(version_through(off).value["capabilities"]["ed2k"], false);
    const auto refused = off.answer("aria2.addUri", link);
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->ok);
    EXPECT_NE(refused->value["message"].get<std::string>().find("ED2K is off"), std::string::npos);
  }
  Ed2kBackend on(settings("/bin/true", true), nullptr, {});
  EXPECT_EQ(version_through(on).value["capabilities"]["ed2k"], true);
}

// A request made before the engine restarts still counts against the peer:
// the saved downloads keep the ledger beside them.
TEST_F(Ed2kOffer, RequestsToAPeerAreCountedAcrossARestart) {
  if (std::system("command -v amuled >/dev/null 2>&1") != 0) GTEST_SKIP() << "no amuled";
  const auto add = [&](const char* hash) {
    Ed2kSettings s = settings("amuled", true);
    s.amuled.tcp_port = kestrune::testing::free_tcp_port();
    s.amuled.udp_port = kestrune::testing::free_tcp_udp_port();
    Ed2kBackend backend(std::move(s), nullptr, {});
    const std::string link =
        std::string("ed2k://|file|a.bin|1000|") + hash + "|/|sources,11.0.0.2:4662|/";
    const auto added =
        backend.answer("aria2.addUri", nlohmann::json::array({nlohmann::json::array({link})}));
    ASSERT_TRUE(added && added->ok) << (added ? added->value.dump() : "no answer");
    backend.shutdown();
  };
  const auto saved = [&] {
    return nlohmann::json::parse(
        kestrune::testing::read_file(tmp_.path() / "state" / "ed2k-tasks.json"))["asked"];
  };
  add("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(saved()["11.0.0.2:4662"]["requests"], 1) << saved().dump();
  add("fedcba9876543210fedcba9876543210");
  // The first download comes back active and is asked for again, then the new one.
  EXPECT_EQ(saved()["11.0.0.2:4662"]["requests"], 3) << saved().dump();
  EXPECT_EQ(saved()["found sources"]["requests"], 3) << saved().dump();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The engine's child handler collects every child, amuled too: the log still
// tells how amuled ended, and a stop at shut-down is logged once.
TEST_F(Ed2kOffer, LogsHowAmuledEndedWhenTheEngineCollectedItAndItsStopOnce) {
  if (std::system("command -v amuled >/dev/null 2>&1") != 0) GTEST_SKIP() << "no amuled";
  Ed2kSettings s = settings("amuled", true);
  s.amuled.tcp_port = kestrune::testing::free_tcp_port();
  s.amuled.udp_port = kestrune::testing::free_tcp_udp_port();
  ASSERT_NE(s.amuled.tcp_port, 0);
  const auto log_path = tmp_.path() / "vantoro.log";
  {
    LogFile log(log_path, 1 << 20, 1, LogLevel::Info);
    Ed2kBackend backend(std::move(s), &log, {});
    const auto added = backend.answer(
        "aria2.addUri", nlohmann::json::array({nlohmann::json::array(
                            {"ed2k://|file|a.bin|1000|0123456789abcdef0123456789abcdef|/"})}));
    ASSERT_TRUE(added && added->ok) << (added ? added->value.dump() : "no answer");
    const pid_t first = backend.amuled_pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    backend.child_collected(first, status);
    backend.tick();
    EXPECT_TRUE(backend.amuled_running());
    EXPECT_NE(backend.amuled_pid(), first);
    backend.shutdown();
  }
  const std::string text = kestrune::testing::read_file(log_path);
  EXPECT_EQ(count_of(text, "ED2K: amuled ended (signal 9); starting it again"), 1U) << text;
  EXPECT_EQ(count_of(text, "ED2K: amuled stopped"), 1U) << text;
}

}  // namespace
}  // namespace vantoro::ed2k
