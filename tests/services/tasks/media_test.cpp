// The media task commands against the scripted engine: retry and finish pass
// through to the engine's media methods, the batch reports each gid, and the
// confirmation reads the task before it reaches the media capture's seam.

#include "services/tasks/media.h"

#include <gtest/gtest.h>

#include <mutex>

#include "services/tasks/task_fixture.h"

namespace kestrune::tasks {
namespace {

using nlohmann::json;
using testing::engine_task;
using testing::ScriptedReply;

// Adds only a canned media record to the shared task fixture; engine_, ok(), err() and methods()
// come from the base class.
class MediaCommandsTest : public testing::TaskServiceTest {
 protected:
  // Flags and numbers are strings here, the way aria2 writes them, while tracks is a real array.
  // The record goes under a task's media key, so the task decodes with its media part present.
  static json media_details() {
    return {{"state", "failed"},      {"protocol", "hls"},         {"live", "false"},
            {"duration", "60"},       {"completedDuration", "30"}, {"downloadedLength", "1000"},
            {"lengthKnown", "false"}, {"error", "timeout"},        {"tracks", json::array()}};
  }
};

// The four option values differ in JSON type on purpose: null, a mixed array, a bare string and an
// object holding an empty value. A command that checked, tidied or dropped any of them would fail
// one round.
TEST_F(MediaCommandsTest, RetryPassesTheOptionsToTheEngineExactlyAsGiven) {
  engine_.on("aria2.retryMedia", ScriptedReply::result("OK"));
  for (const json& options : {json(nullptr), json::array({1, "two"}), json("text"),
                              json{{"media-format", "best"}, {"all-proxy", ""}}}) {
    SCOPED_TRACE(options.dump());
    EXPECT_EQ(ok("aria2_retry_media", {{"gid", "a1"}, {"options", options}}), json("OK"));
    // The request log grows over the loop, so back() picks this round's call. For the first value
    // the params must be ["a1", null]: null is sent on, not left out.
    EXPECT_EQ(engine_.requests_for("aria2.retryMedia").back().params, json::array({"a1", options}));
  }
  // The options key itself is required.
  EXPECT_EQ(err("aria2_retry_media", {{"gid", "a1"}}),
            json("invalid args `options` for command `aria2_retry_media`: command "
                 "aria2_retry_media missing required key options"));
}

TEST_F(MediaCommandsTest, EngineErrorsComeBackUnchanged) {
  engine_.on("aria2.finishMedia",
             ScriptedReply::error(1, "Media task is not active", json{{"kind", "state"}}));
  // Code, message and data must all survive under the Rpc tag. The extra parentheses keep the
  // commas in the braced JSON from splitting the macro's arguments.
  EXPECT_EQ(err("aria2_finish_media", {{"gid", "a1"}}),
            (json{{"Rpc",
                   {{"code", 1},
                    {"message", "Media task is not active"},
                    {"data", {{"kind", "state"}}}}}}));
  // Scripting the same method again replaces the earlier answer, so the next call succeeds.
  engine_.on("aria2.finishMedia", ScriptedReply::result("OK"));
  EXPECT_EQ(ok("aria2_finish_media", {{"gid", "a1"}}), json("OK"));
}

TEST_F(MediaCommandsTest, BatchFinishReportsEachGidInOrderAndGoesOnAfterAFailure) {
  // The reply depends on the gid in the first parameter. The failing b2 sits in the middle, so b3
  // shows that the batch goes on.
  engine_.on("aria2.finishMedia", [](const testing::ScriptedRequest& r) {
    const std::string gid = r.params.at(0);
    return gid == "b2" ? ScriptedReply::error(1, "GID b2 is not found")
                       : ScriptedReply::result("OK");
  });
  // The capture has to exist before the command runs, since the warning is written during the
  // batch.
  testing::CapturedLog logs;
  // The batch as a whole succeeds even though b2 failed. The engine's bare "GID b2 is not found"
  // gains the "Aria2 RPC error [1]: " prefix in both the answer and the log line.
  EXPECT_EQ(ok("aria2_batch_finish_media", {{"gids", {"b1", "b2", "b3"}}}),
            (json{{"succeeded", {"b1", "b3"}},
                  {"failed",
                   {{{"gid", "b2"}, {"message", "Aria2 RPC error [1]: GID b2 is not found"}}}}}));
  EXPECT_EQ(logs.count(log::Level::Warn, testing::kAria2CommandsLogTarget,
                       "aria2:batch-operation-failed gid=b2 error=Aria2 RPC error [1]: GID b2 is "
                       "not found"),
            1u);
  // The two result lists cannot show where b2 came in the sequence, so the order is taken from the
  // requests the engine received.
  std::vector<std::string> order;
  for (const auto& r : engine_.requests_for("aria2.finishMedia")) order.push_back(r.params.at(0));
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "b2", "b3"}));
}

TEST_F(MediaCommandsTest, AnEmptyBatchAnswersTwoEmptyListsWithoutAnEngineCall) {
  EXPECT_EQ(ok("aria2_batch_finish_media", {{"gids", json::array()}}),
            (json{{"succeeded", json::array()}, {"failed", json::array()}}));
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(MediaCommandsTest, ConfirmReadsTheTaskFirstAndAnswersClearlyWhileMediaCaptureIsAbsent) {
  // With no media capture installed, the engine's error still comes back first, which shows that
  // the task is read before the capture is looked up. An error scripted without data serializes as
  // "data": null.
  engine_.on("aria2.tellStatus", ScriptedReply::error(1, "GID c1 is not found"));
  EXPECT_EQ(err("aria2_confirm_media", {{"gid", "c1"}, {"options", json::object()}}),
            (json{{"Rpc", {{"code", 1}, {"message", "GID c1 is not found"}, {"data", nullptr}}}}));

  engine_.on("aria2.tellStatus", ScriptedReply::result(engine_task("c1", "paused")));
  EXPECT_EQ(err("aria2_confirm_media", {{"gid", "c1"}, {"options", json::object()}}),
            (json{{"Aria2", "Media selection is not available"}}));
  // One status read for each of the two confirmations, and nothing else sent.
  EXPECT_EQ(methods(), (std::vector<std::string>{"aria2.tellStatus", "aria2.tellStatus"}));
}

// Record shared by the installed callback and the test body. The mutex is there because the
// callback need not run on the test's own thread.
struct SeenConfirm {
  std::mutex mutex;
  std::vector<std::tuple<std::string, std::string, json, bool>> calls;
};

TEST_F(MediaCommandsTest, ConfirmHandsTheTaskAndOptionsToTheMediaCaptureAsAUserConfirmation) {
  // The callback keeps its own shared_ptr, so the record lives as long as either side holds it.
  auto seen = std::make_shared<SeenConfirm>();
  app_->emplace<MediaSelectionSeam>().confirm =
      [seen](TaskServiceState&, aria2::Aria2Task task, json options,
             bool automatic) -> awaitable<Result<std::string>> {
    {
      // The inner block ends the lock before either co_return is reached.
      std::lock_guard lock(seen->mutex);
      seen->calls.emplace_back(task.gid, task.status, options, automatic);
    }
    // The refusal of a non-object is made here, in the callback. The array in the second call
    // below therefore has to get through the command unchecked.
    if (!options.is_object()) co_return fail(AppError::aria2("Media options must be an object"));
    co_return task.gid;
  };
  engine_.on("aria2.tellStatus",
             ScriptedReply::result(engine_task("d1", "error", {{"media", media_details()}})));
  EXPECT_EQ(ok("aria2_confirm_media", {{"gid", "d1"}, {"options", {{"media-format", "720p"}}}}),
            json("d1"));
  EXPECT_EQ(err("aria2_confirm_media", {{"gid", "d1"}, {"options", json::array()}}),
            (json{{"Aria2", "Media options must be an object"}}));
  std::lock_guard lock(seen->mutex);
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(seen->calls.size(), 2u);
  // The final false is the automatic flag: a confirmation that comes through the command counts as
  // the user's own.
  EXPECT_EQ(seen->calls[0], std::make_tuple(std::string("d1"), std::string("error"),
                                            json{{"media-format", "720p"}}, false));
  EXPECT_EQ(std::get<2>(seen->calls[1]), json::array());
}

}  // namespace
}  // namespace kestrune::tasks
