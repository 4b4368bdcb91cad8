// Applying a selection to media tasks of the scripted engine, the front end's
// confirmation through the task service's seam, and discarding probe tasks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "aria2/model/task.h"
#include "services/media/media_api_fixture.h"
#include "services/media/selection.h"
#include "services/media/submission.h"
#include "services/tasks/media.h"

namespace kestrune::media::selection_integration_test {
namespace {

using nlohmann::json;

// Runs confirmation, the front end's seam and probe discarding against a scripted engine, and
// judges them by the result text and by how many RPC calls of each kind were recorded. A test
// first adds a task through the real add call, forces it into a status and media state, and reads
// its record back from the engine. That record goes into the confirmation, which works on the
// snapshot it is handed. Recorded calls add up over a test, so an absolute count depends on the
// steps before it, and policy marks such as "hidden" are set on the shared task service state.
class MediaSelectionTest : public testing::MediaApiTest {
 protected:
  // A media task in the engine brought to `status` / `media_state`; its record.
  aria2::Aria2Task media_task(const std::string& gid, std::string status, std::string media_state) {
    const std::string url = "https://cdn.example/" + gid + ".m3u8";
    engine_.source(url, {.inspect_looks = 0});
    // The gid is passed as an option so that the task gets a known id, which later calls and
    // expectations can name.
    json options{{"gid", gid}, {"media", "hls"}, {"media-pause-after-probe", "true"}};
    auto added = run(tasks::add_uri(*tasks_, {url}, options));
    EXPECT_TRUE(added.has_value());
    // The forced state comes after the add and before the read; otherwise the record would carry
    // whatever state the add left behind.
    engine_.set_status(gid, std::move(status), std::move(media_state));
    auto task = run(tasks::tell_status(*tasks_, gid));
    EXPECT_TRUE(task.has_value());
    return *task;
  }
  // The record is taken by value, so one snapshot can be confirmed several times, as the
  // interruption test does.
  Result<std::string> confirm(aria2::Aria2Task task, json options, SelectionOrigin origin) {
    return run(confirm_media_selection(*tasks_, std::move(task), std::move(options), origin));
  }
  // Success becomes "ok", so one comparison covers both outcomes and a mismatch prints the error
  // itself. The returned gid is dropped here; tests that need it read the result directly.
  static std::string refusal(const Result<std::string>& r) {
    return r ? std::string("ok") : r.error().to_string();
  }
  std::size_t calls(std::string_view method) { return engine_.calls(method).size(); }
};

TEST_F(MediaSelectionTest, RefusesWhatCannotTakeASelection) {
  // Built by hand and not added to the engine, so its refusals must come from the record and the
  // options alone.
  aria2::Aria2Task plain;
  plain.gid = "00000000000000aa";
  plain.status = "paused";
  // This input breaks two rules at once: the options are an array and the task is no media. The
  // expected text shows that the shape of the options is checked first.
  EXPECT_EQ(refusal(confirm(plain, json::array(), SelectionOrigin::Command)),
            "Aria2 RPC error: Media options must be an object");
  EXPECT_EQ(refusal(confirm(plain, json::object(), SelectionOrigin::Command)),
            "Aria2 RPC error: The task is not a media presentation");
  // Waiting for a selection while still active means the pause has not taken effect yet, so this
  // pair gets its own message instead of "cannot start".
  EXPECT_EQ(refusal(confirm(media_task("00000000000000a1", "active", "awaiting-selection"),
                            json::object(), SelectionOrigin::Command)),
            "Aria2 RPC error: Media inspection is still pausing");
  // The same error / failed pair is accepted in the retry test, where the origin is Command; a
  // submission may not revive a failed task.
  EXPECT_EQ(refusal(confirm(media_task("00000000000000a2", "error", "failed"), json::object(),
                            SelectionOrigin::Submission)),
            "Aria2 RPC error: Media task cannot start from error / failed");
  EXPECT_EQ(refusal(confirm(media_task("00000000000000a3", "removed", "awaiting-selection"),
                            json::object(), SelectionOrigin::Command)),
            "Aria2 RPC error: Media task cannot start from removed / awaiting-selection");
  // "paused" alone is not enough: with media state "paused" or "awaiting-selection" the task
  // resumes, with "downloading" it does not.
  EXPECT_EQ(refusal(confirm(media_task("00000000000000a4", "paused", "downloading"), json::object(),
                            SelectionOrigin::Command)),
            "Aria2 RPC error: Media task cannot start from paused / downloading");
  // The counts are unsigned, so a sum of zero means each one is zero: every refusal above came
  // before any call that changes the task or saves the session.
  EXPECT_EQ(calls("aria2.changeOption") + calls("aria2.unpause") + calls("aria2.retryMedia") +
                calls("aria2.saveSession"),
            0u);
}

TEST_F(MediaSelectionTest, AWaitingTaskGetsTheOptionsAndResumes) {
  const std::string gid = "00000000000000b1";
  auto task = media_task(gid, "paused", "awaiting-selection");
  // The caller asks for another pause after the probe. The confirmation must turn that into
  // "false", or the resumed task would be told to stop for a selection again.
  json options{{"media-video", "v1"}, {"media-pause-after-probe", "true"}};
  ASSERT_EQ(refusal(confirm(task, options, SelectionOrigin::Submission)), "ok");
  // The recorded parameters are positional: the gid at 0, the options object at 1.
  const json changed = engine_.calls("aria2.changeOption").at(0);
  EXPECT_EQ(changed[0], gid);
  EXPECT_EQ(changed[1],
            json::object({{"media-pause-after-probe", "false"}, {"media-video", "v1"}}));
  EXPECT_EQ(calls("aria2.unpause"), 1u);
  EXPECT_EQ(calls("aria2.saveSession"), 1u);
  // Its start is announced once the engine reports it.
  EXPECT_TRUE(run(tasks::is_start_pending(tasks_->policy, gid)));

  // A task paused by the user mid-download resumes without the announcement.
  const std::string paused = "00000000000000b2";
  ASSERT_EQ(refusal(confirm(media_task(paused, "paused", "paused"), json::object(),
                            SelectionOrigin::Command)),
            "ok");
  EXPECT_FALSE(run(tasks::is_start_pending(tasks_->policy, paused)));
}

TEST_F(MediaSelectionTest, FailedTasksAreRetriedOnlyForTheFrontEndAndRunningOnesOnlySaved) {
  const std::string failed = "00000000000000c1";
  // A retry takes the options in the same call, with the pause switched off even though the caller
  // did not mention it.
  ASSERT_EQ(refusal(confirm(media_task(failed, "error", "failed"), json{{"media-audio", "a1"}},
                            SelectionOrigin::Command)),
            "ok");
  const json retried = engine_.calls("aria2.retryMedia").at(0);
  EXPECT_EQ(retried[1],
            json::object({{"media-audio", "a1"}, {"media-pause-after-probe", "false"}}));
  // Read from the engine, not from the record passed in, which still says "error".
  EXPECT_EQ(engine_.task(failed)["status"], "active");

  // These tasks are past the selection, so confirming them succeeds without touching their
  // options. Policy is accepted here although it is refused for an unmarked task that is waiting
  // for a selection.
  for (const char* status : {"active", "waiting", "complete"}) {
    SCOPED_TRACE(status);
    // The retry and the earlier rounds may have saved already, so each round measures its own
    // increase.
    const std::size_t saves = calls("aria2.saveSession");
    // The first letter of the status keeps the gids apart: they end in "da", "dw" and "dc".
    const std::string gid = std::string("00000000000000d") + status[0];
    // Success carries the gid, and "refused" cannot equal one, so a refusal fails the comparison
    // without reading an empty result.
    EXPECT_EQ(
        confirm(media_task(gid, status, "downloading"), json::object(), SelectionOrigin::Policy)
            .value_or("refused"),
        gid);
    EXPECT_EQ(calls("aria2.saveSession"), saves + 1);
  }
  // This covers the retried task too: its options travelled inside the retry call.
  EXPECT_EQ(calls("aria2.changeOption"), 0u);
}

TEST_F(MediaSelectionTest, AnEngineRestartOrALostPolicyMarkInterruptsTheSelection) {
  const std::string gid = "00000000000000e1";
  // One paused snapshot serves all three confirmations below; none of them gets as far as resuming
  // the task.
  auto task = media_task(gid, "paused", "awaiting-selection");
  // Not (or no longer) selection-managed: the policy must not resume it.
  EXPECT_EQ(refusal(confirm(task, json::object(), SelectionOrigin::Policy)),
            "Aria2 RPC error: Media selection was interrupted");
  EXPECT_EQ(calls("aria2.unpause"), 0u);

  // The engine restarts while the options are applied.
  engine_.engine().on("aria2.changeOption", [this](const testing::ScriptedRequest&) {
    // The counter moves while the call is being answered and the answer is still "OK", so the
    // restart can only be noticed by comparing generations after the options were applied and
    // before the resume.
    tasks_->generation.fetch_add(1);
    return testing::ScriptedReply::result("OK");
  });
  EXPECT_EQ(refusal(confirm(task, json::object(), SelectionOrigin::Command)),
            "Aria2 RPC error: Media selection was interrupted");
  EXPECT_EQ(calls("aria2.unpause"), 0u);

  // An engine refusal is the engine's error, unchanged.
  engine_.engine().on("aria2.changeOption", testing::ScriptedReply::error(1, "No such option"));
  // The engine's code appears in brackets, which sets its errors apart from the refusals made
  // locally.
  EXPECT_EQ(refusal(confirm(task, json::object(), SelectionOrigin::Command)),
            "Aria2 RPC error [1]: No such option");
}

TEST_F(MediaSelectionTest, TheFrontEndConfirmsThroughTheSeam) {
  const std::string gid = "00000000000000f1";
  media_task(gid, "paused", "awaiting-selection");
  // Until media capture fills the seam the confirmation is unavailable.
  auto before = run(tasks::confirm_media(*app_, *tasks_, gid, json::object()));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().to_string(), "Aria2 RPC error: Media selection is not available");

  app_->emplace<tasks::MediaSelectionSeam>(media_selection_seam());
  // The options are an array, which would be refused too, but the expected error is the engine's:
  // the task is looked up before the options are judged.
  auto unknown = run(tasks::confirm_media(*app_, *tasks_, "00000000000000ff", json::array()));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "Aria2 RPC error [1]: GID 00000000000000ff is not found");
  auto confirmed = run(tasks::confirm_media(*app_, *tasks_, gid, json{{"media-video", "v1"}}));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().to_string();
  EXPECT_EQ(*confirmed, gid);
  EXPECT_EQ(engine_.task(gid)["status"], "active");
}

TEST_F(MediaSelectionTest, DiscardingRemovesOnlyHiddenProbeTasks) {
  auto media = run(ensure_media_runtime(*app_));
  ASSERT_TRUE(media.has_value());
  // Reduces the outcome to success or failure; having nothing to discard counts as success.
  const auto discard = [&](const std::string& gid) {
    return run(discard_media_task(**media, gid)).has_value();
  };
  // Unknown to the engine, or not hidden: nothing happens.
  EXPECT_TRUE(discard("0000000000000099"));
  media_task("0000000000000091", "active", "downloading");
  EXPECT_TRUE(discard("0000000000000091"));
  // Success alone would not show that the task was spared, so the engine is asked for it.
  EXPECT_FALSE(engine_.task("0000000000000091").is_null());
  EXPECT_EQ(calls("aria2.forceRemove") + calls("aria2.removeDownloadResult"), 0u);

  // A finished probe task only loses its result; a running one is removed first.
  media_task("0000000000000092", "complete", "complete");
  media_task("0000000000000093", "active", "inspecting");
  // The hidden mark is what tells a probe task from a user's download, so both tasks need it
  // before they may be discarded.
  for (const char* gid : {"0000000000000092", "0000000000000093"}) {
    run(tasks::set_hidden_task(tasks_->policy, gid, true));
  }
  EXPECT_TRUE(discard("0000000000000092"));
  EXPECT_EQ(calls("aria2.forceRemove"), 0u);
  EXPECT_EQ(calls("aria2.removeDownloadResult"), 1u);
  EXPECT_TRUE(discard("0000000000000093"));
  EXPECT_EQ(calls("aria2.forceRemove"), 1u);
  // Three tasks were added and two discarded, so the one left is the visible download ending in
  // 91.
  EXPECT_TRUE(engine_.gids().size() == 1u);

  // An engine that fails the removal: unavailable.
  media_task("0000000000000094", "active", "inspecting");
  run(tasks::set_hidden_task(tasks_->policy, "0000000000000094", true));
  engine_.engine().on_next("aria2.forceRemove", testing::ScriptedReply::error(1, "busy"));
  auto failed = run(discard_media_task(**media, "0000000000000094"));
  ASSERT_FALSE(failed.has_value());
  // The engine's "busy" is replaced by a media error code here, whereas a confirmation passes the
  // engine's error through.
  EXPECT_EQ(failed.error(), MediaErrorCode::Unavailable);
}

}  // namespace
}  // namespace kestrune::media::selection_integration_test
