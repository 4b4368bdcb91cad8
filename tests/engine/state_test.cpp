// Engine life-cycle state: snapshots, operations that supersede each other,
// the event and log record of a transition, and the standard-error ring.

#include "engine/state.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "support/captured_log.h"
#include "support/fixtures.h"

namespace kestrune::engine {
namespace {

using nlohmann::json;

constexpr std::string_view kInitialSnapshot =
    R"({"phase":"stopped","desired":"stopped","revision":0,"operationId":0,"attempt":0,"maxAttempts":5,"cause":"initial","failure":null})";

class EngineStateTest : public testing::AppTest {
 protected:
  // The supervisor's records at info level and above.
  std::vector<testing::LogRecord> supervisor_records() const {
    std::vector<testing::LogRecord> out;
    for (auto& r : log_.records()) {
      if (r.target == kEngineSupervisorLogTarget) out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<json> state_events() const {
    std::vector<json> out;
    for (const auto& e : shell_->events_named(kEngineStateChangedEvent)) out.push_back(e.payload);
    return out;
  }

  EngineSupervisor supervisor_;
  testing::CapturedLog log_{log::Level::Info};
};

TEST_F(EngineStateTest, InitialSnapshotIsStoppedRevisionZeroCauseInitial) {
  const auto snapshot = engine_state_snapshot(supervisor_);
  EXPECT_EQ(write_engine_state_snapshot(snapshot), kInitialSnapshot);
  EXPECT_EQ(engine_state_snapshot_json(snapshot), json::parse(kInitialSnapshot));
  EXPECT_FALSE(engine_is_running(supervisor_));
}

TEST_F(EngineStateTest, TransitionsPublishSnapshotEventAndLogRecord) {
  auto op = begin_engine_operation(supervisor_, /*stop=*/false);
  EXPECT_EQ(op.id, 1u);
  set_engine_state(supervisor_, *app_, op.id, EnginePhase::Preparing, 1,
                   RestartCause::ManualRestart, std::nullopt);
  set_engine_state(supervisor_, *app_, op.id, EnginePhase::Running, 1, RestartCause::ManualRestart,
                   std::nullopt);

  const auto snapshot = engine_state_snapshot(supervisor_);
  EXPECT_EQ(
      write_engine_state_snapshot(snapshot),
      R"({"phase":"running","desired":"running","revision":2,"operationId":1,"attempt":1,"maxAttempts":5,"cause":"manualRestart","failure":null})");
  EXPECT_TRUE(engine_is_running(supervisor_));

  const auto events = state_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "preparing");
  EXPECT_EQ(events[0]["revision"], 1);
  EXPECT_EQ(events[1], engine_state_snapshot_json(snapshot));

  {
    const auto logged = supervisor_records();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].message, "engine_state_changed");
    const log::Fields expected{{"event", "engine_state_changed"},
                               {"operation_id", "1"},
                               {"phase", "Running"},
                               {"attempt", "1"},
                               {"cause", "ManualRestart"}};
    ASSERT_EQ(logged[1].fields.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(logged[1].fields[i].key, expected[i].key);
      EXPECT_EQ(logged[1].fields[i].value, expected[i].value);
    }
  }

  // A later stop operation publishes desired stopped.
  auto stop = begin_engine_operation(supervisor_, /*stop=*/true);
  set_engine_state(supervisor_, *app_, stop.id, EnginePhase::Stopping, 0, RestartCause::AppExit,
                   std::nullopt);
  EXPECT_EQ(engine_state_snapshot(supervisor_).desired, DesiredPhase::Stopped);
  EXPECT_EQ(engine_state_snapshot(supervisor_).operation_id, 2u);
}

TEST_F(EngineStateTest, NewerOperationCancelsOlderAndSilencesIt) {
  auto older = begin_engine_operation(supervisor_, false);
  set_engine_state(supervisor_, *app_, older.id, EnginePhase::Starting, 1, RestartCause::Startup,
                   std::nullopt);
  EXPECT_FALSE(older.cancel.value());
  EXPECT_TRUE(check_engine_operation(older.cancel).has_value());

  auto newer = begin_engine_operation(supervisor_, true);
  EXPECT_TRUE(older.cancel.value()) << "the older receiver sees the cancel flag";
  auto checked = check_engine_operation(older.cancel);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), AppError::engine("Engine operation cancelled"));

  const auto before = engine_state_snapshot(supervisor_);
  const auto events_before = state_events().size();
  set_engine_state(supervisor_, *app_, older.id, EnginePhase::Running, 1, RestartCause::Startup,
                   EngineFailure{.message = "dropped"});
  EXPECT_EQ(engine_state_snapshot(supervisor_), before);
  EXPECT_EQ(state_events().size(), events_before);
  EXPECT_FALSE(newer.cancel.value());
}

TEST_F(EngineStateTest, ReleaseClosesOnlyTheCurrentToken) {
  auto op = begin_engine_operation(supervisor_, false);
  release_engine_operation(supervisor_, op.id + 7);  // not the current one
  EXPECT_FALSE(op.cancel.closed());
  release_engine_operation(supervisor_, op.id);
  EXPECT_TRUE(op.cancel.closed());
  EXPECT_FALSE(op.cancel.value()) << "released, not cancelled";
  EXPECT_TRUE(check_engine_operation(op.cancel).has_value());
  // The released operation may still publish: it is the newest.
  set_engine_state(supervisor_, *app_, op.id, EnginePhase::Running, 1, RestartCause::Startup,
                   std::nullopt);
  EXPECT_TRUE(engine_is_running(supervisor_));
}

TEST_F(EngineStateTest, FailPublishesFailedAndReturnsTheEngineError) {
  auto op = begin_engine_operation(supervisor_, false);
  EngineFailure failure{
      .stage = EngineStage::Probe, .message = "Engine did not answer", .retryable = true};
  const AppError error =
      fail_engine_operation(supervisor_, *app_, op.id, 3, RestartCause::FailureRetry, failure);
  EXPECT_EQ(error, AppError::engine("Engine did not answer"));
  const auto snapshot = engine_state_snapshot(supervisor_);
  EXPECT_EQ(snapshot.phase, EnginePhase::Failed);
  EXPECT_EQ(snapshot.failure, failure);
  EXPECT_EQ(
      write_engine_state_snapshot(snapshot),
      R"({"phase":"failed","desired":"running","revision":1,"operationId":1,"attempt":3,"maxAttempts":5,"cause":"failureRetry","failure":{"stage":"probe","message":"Engine did not answer","retryable":true,"exitCode":null,"signal":null,"stderrTail":[]}})");
  EXPECT_EQ(state_events().back()["failure"]["stderrTail"], json::array());
}

TEST(EngineFailureTest, WriterKeepsMemberOrderAndEscapesText) {
  EngineFailure failure{.stage = EngineStage::Spawn,
                        .message = "bind \"x\"\n",
                        .retryable = false,
                        .exit_code = 1,
                        .signal = -9,
                        .stderr_tail = {"a", "b"}};
  const std::string text = write_engine_failure(failure);
  EXPECT_EQ(
      text,
      R"({"stage":"spawn","message":"bind \"x\"\n","retryable":false,"exitCode":1,"signal":-9,"stderrTail":["a","b"]})");
  EXPECT_EQ(json::parse(text), engine_failure_json(failure));
}

// Controls are escaped; text that is not UTF-8 gets one U+FFFD per maximal
// ill-formed subpart, as the JSON tree writes it.
TEST(EngineFailureTest, WriterEscapesControlsAndRepairsTextThatIsNotUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> rows[] = {
      {"\x01\x1f\x7f\b\f\r\t\\/", R"(\u0001\u001f)"
                                  "\x7f"
                                  R"(\b\f\r\t\\/)"},
      {"cut\xE2\x82", "cut" + r},
      {"\xE2\x82(", r + "("},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF5\xFF", r + r},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EngineFailure failure{.stage = EngineStage::Spawn, .message = in, .stderr_tail = {in}};
    const std::string text = write_engine_failure(failure);
    EXPECT_NE(text.find("\"message\":\"" + out + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"stderrTail\":[\"" + out + "\"]"), std::string::npos) << text;
  }
}

TEST(RestartCauseTest, ReadsExactlyTheJsonNames) {
  EXPECT_EQ(read_restart_cause(json("manualRestart")), RestartCause::ManualRestart);
  EXPECT_EQ(read_restart_cause(json("userCancelled")), RestartCause::UserCancelled);
  auto wrong = read_restart_cause(json("ManualRestart"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(
      wrong.error().starts_with("unknown variant `ManualRestart`, expected one of `initial`, "))
      << wrong.error();
  EXPECT_EQ(read_restart_cause(json(3)).error(), "invalid type: integer `3`, expected a string");
  for (int i = 0; i <= static_cast<int>(RestartCause::UserCancelled); ++i) {
    const auto cause = static_cast<RestartCause>(i);
    EXPECT_EQ(read_restart_cause(json(std::string(json_name(cause)))), cause);
  }
}

class FakeChild : public EngineChild {
 public:
  explicit FakeChild(std::uint32_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }
  Result<void> kill() override { return {}; }
  Result<void> terminate() override { return {}; }

 private:
  std::uint32_t pid_;
};

TEST(EngineStateRingTest, KeepsTheLast24LinesOldestFirst) {
  EngineState state;
  for (int i = 1; i <= 30; ++i) state.push_stderr_line("line " + std::to_string(i));
  const auto tail = engine_stderr_tail(state);
  ASSERT_EQ(tail.size(), kEngineStderrTailLines);
  EXPECT_EQ(tail.front(), "line 7");
  EXPECT_EQ(tail.back(), "line 30");
  clear_engine_stderr_tail(state);
  EXPECT_TRUE(engine_stderr_tail(state).empty());
}

TEST(EngineStateRingTest, ChildSlotIsClearedOnlyForTheSameProcess) {
  EngineState state;
  EXPECT_FALSE(engine_process_present(state));
  EXPECT_EQ(state.next_generation(), 1u);
  state.set_child(std::make_shared<FakeChild>(100));
  EXPECT_TRUE(engine_process_present(state));
  EXPECT_FALSE(state.clear_child_if(99));
  EXPECT_TRUE(engine_process_present(state));
  EXPECT_TRUE(state.clear_child_if(100));
  EXPECT_FALSE(engine_process_present(state));
  state.set_child(std::make_shared<FakeChild>(101));
  EXPECT_EQ(state.take_child()->pid(), 101u);
  EXPECT_FALSE(engine_process_present(state));
  EXPECT_EQ(state.next_generation(), 2u);
  EXPECT_EQ(state.generation(), 2u);
}

TEST_F(EngineStateTest, ConcurrentPublishersNeverStoreAnOlderRevision) {
  auto op = begin_engine_operation(supervisor_, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        set_engine_state(supervisor_, *app_, op.id, EnginePhase::Running, 1, RestartCause::Startup,
                         std::nullopt);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(engine_state_snapshot(supervisor_).revision, 200u);
  EXPECT_EQ(state_events().size(), 200u);
}

}  // namespace
}  // namespace kestrune::engine
