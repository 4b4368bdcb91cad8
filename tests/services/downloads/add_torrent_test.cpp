// add_torrent against the scripted engine: the gid chosen before the engine
// sees the task, the start-notification mark and when it is taken back.

#include "services/downloads/add_torrent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "services/tasks/task_fixture.h"

namespace kestrune::downloads {
namespace {

using nlohmann::json;
using testing::ScriptedReply;
using testing::ScriptedRequest;

// The helpers look into the policy state that add_torrent marks, through the same state() the
// calls under test receive, so a test sees the mark itself and not some later notification.
class AddTorrentTest : public testing::TaskServiceTest {
 protected:
  bool marked(const std::string& gid) { return run(tasks::is_start_pending(state().policy, gid)); }
  // Reads the whole set instead of asking for one gid, so a mark left under an unexpected gid is
  // noticed too.
  bool nothing_marked() {
    return runtime_->block_on([this]() -> awaitable<bool> {
      auto marks = co_await state().policy.start_pending_gids.read();
      co_return marks->empty();
    });
  }
};

TEST(TaskGidTest, IsSixteenHexDigitsOfAVersionFourUuid) {
  std::set<std::string> seen;
  // The set collapses duplicates, so 64 draws must leave 64 entries; one repeated gid would leave
  // 63.
  for (int i = 0; i < 64; ++i) {
    const std::string gid = generate_task_gid();
    ASSERT_EQ(gid.size(), 16u);
    EXPECT_EQ(gid.find_first_not_of("0123456789abcdef"), std::string::npos) << gid;
    // A UUID is written 8-4-4-4-12 and the version digit opens the third group. Without hyphens
    // that is index 8 + 4 = 12, which still lies within the first 16 digits.
    EXPECT_EQ(gid[12], '4') << gid;
    seen.insert(gid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(AddTorrentTest, AGeneratedGidIsSentMarkedAndReturnedAsTheEngineAnswers) {
  // Echoing the gid from the options, the second addUri parameter, ties the returned value to what
  // was sent; a fixed reply could not show that for a random gid.
  engine_.on("aria2.addUri",
             [](const ScriptedRequest& r) { return ScriptedReply::result(r.params[1]["gid"]); });
  auto gid = run(add_torrent(state(), UriSource{{"http://127.0.0.1:1/a"}}, json::object()));
  ASSERT_TRUE(gid.has_value()) << gid.error().to_string();
  auto sent = engine_.requests_for("aria2.addUri");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params[0], json::array({"http://127.0.0.1:1/a"}));
  // Comparing the whole object also proves that no other option was added to the caller's empty
  // one.
  EXPECT_EQ(sent[0].params[1], (json{{"gid", *gid}}));
  EXPECT_EQ((*gid)[12], '4');
  EXPECT_TRUE(marked(*gid));
}

TEST_F(AddTorrentTest, AChosenGidIsUsedUnchanged) {
  engine_.on("aria2.addTorrent", ScriptedReply::result("0123456789abcdef"));
  auto gid = run(
      add_torrent(state(), TorrentSource{"AAAA"}, {{"gid", "0123456789abcdef"}, {"dir", "/d"}}));
  ASSERT_TRUE(gid.has_value());
  EXPECT_EQ(*gid, "0123456789abcdef");
  EXPECT_TRUE(marked("0123456789abcdef"));
  auto sent = engine_.requests_for("aria2.addTorrent");
  ASSERT_EQ(sent.size(), 1u);
  // The empty array is the web-seed URI list that aria2.addTorrent takes between the torrent and
  // the options; without it the options would land in the wrong position.
  EXPECT_EQ(sent[0].params, json::parse(R"(["AAAA",[],{"dir":"/d","gid":"0123456789abcdef"}])"));
}

TEST_F(AddTorrentTest, RefusedOptionsMarkNothingAndSendNothing) {
  // Null, an array and a string each fail the object check, which comes before any look at a gid.
  for (const json& options : {json(nullptr), json::array(), json("x")}) {
    SCOPED_TRACE(options.dump());
    auto refused = run(add_torrent(state(), UriSource{{"http://x/"}}, options));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Invalid input: Download options must be an object");
  }
  // These options are an object, so they pass the first check and fail on the gid, which must be
  // text.
  auto bad_gid = run(add_torrent(state(), UriSource{{"http://x/"}}, {{"gid", 42}}));
  ASSERT_FALSE(bad_gid.has_value());
  EXPECT_EQ(bad_gid.error().to_string(), "Invalid input: Invalid task ID");
  EXPECT_TRUE(nothing_marked());
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(AddTorrentTest, TheMarkGoesWithRejectionsAndStaysWithTransportFailures) {
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: nothing is sent
    json options;
    AppError::Kind kind;
    bool kept;
  };
  // A mark is taken back when the task surely does not exist. It is kept when the reply is lost or
  // unreadable, and also for the bad-torrent error, although the engine did answer there.
  const std::vector<Case> cases{
      {"engine rejection", ScriptedReply::error(1, "Invalid URI"), json::object(),
       AppError::Kind::Rpc, false},
      {"proxy option refused",
       std::nullopt,
       {{"all-proxy", "http://p:1"}, {"no-proxy", 1}},
       AppError::Kind::InvalidInput,
       false},
      {"no reply", ScriptedReply::drop(), json::object(), AppError::Kind::Aria2, true},
      {"unreadable reply", ScriptedReply::raw("nonsense"), json::object(), AppError::Kind::Aria2,
       true},
      {"bad torrent", ScriptedReply::error(1, "bad", json{{"kind", "invalidTorrent"}}),
       json::object(), AppError::Kind::TorrentInspection, true},
  };
  int n = 0;
  for (const auto& [name, reply, options, kind, kept] : cases) {
    SCOPED_TRACE(name);
    engine_.clear_requests();
    // Without a reply the script of the previous case stays in place, so it is the request count
    // of 0 below that proves nothing was sent.
    if (reply) engine_.on("aria2.addTorrent", *reply);
    json with_gid = options;
    // Each case has its own gid, from 0000000000000001 upwards, so a mark kept by one case cannot
    // pass for the mark of the next.
    const std::string gid = fmt::format("{:016x}", ++n);
    with_gid["gid"] = gid;
    auto added = run(add_torrent(state(), TorrentSource{"AAAA"}, with_gid));
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind(), kind);
    EXPECT_EQ(marked(gid), kept);
    EXPECT_EQ(engine_.request_count(), reply ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kestrune::downloads
