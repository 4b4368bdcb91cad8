// The engine event listener against the scripted engine: the authorisation
// request and every way it fails, notifications before the reply, malformed
// frames, a dropped connection, the stop while listening, and the judging of
// decoded notifications.

#include "services/events/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "database/history.h"
#include "database/history_db.h"
#include "services/events/notification.h"
#include "services/runtime_fixture.h"
#include "support/captured_log.h"
#include "support/engine_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using services::events::Aria2EventKind;
using services::events::parse_aria2_notification;

// The second argument of the decoder says whether the frame was text. The same valid message is
// refused when it is passed as binary.
TEST(EngineNotificationDecoding, OnlyTextNotificationsOfTheFiveMethods) {
  const std::string pause =
      R"({"jsonrpc":"2.0","method":"aria2.onDownloadPause","params":[{"gid":"0123456789abcdef"}]})";
  auto decoded = parse_aria2_notification(pause, true);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->gid, "0123456789abcdef");
  EXPECT_EQ(decoded->kind, Aria2EventKind::DownloadPause);
  EXPECT_FALSE(parse_aria2_notification(pause, false).has_value()) << "binary frame";

  const std::pair<const char*, Aria2EventKind> kinds[] = {
      {"aria2.onDownloadStart", Aria2EventKind::DownloadStart},
      {"aria2.onDownloadComplete", Aria2EventKind::DownloadComplete},
      {"aria2.onDownloadError", Aria2EventKind::DownloadError},
      {"aria2.onBtDownloadComplete", Aria2EventKind::BtDownloadComplete}};
  for (const auto& [method, kind] : kinds) {
    SCOPED_TRACE(method);
    // These messages have no jsonrpc member, so the decoder must not depend on it.
    auto text = json({{"method", method}, {"params", {{{"gid", "a"}}}}}).dump();
    auto got = parse_aria2_notification(text, true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, kind);
  }
  // Space around the object and params placed before method are both accepted. With two entries in
  // params, the gid of the first one counts.
  EXPECT_EQ(parse_aria2_notification(
                R"( {"params":[{"gid":"a"},{"gid":"b"}],"method":"aria2.onDownloadStart"} )", true)
                ->gid,
            "a");

  // Near misses that must give nothing. The method name is compared with its exact case, params
  // must be an array, and its first entry must hold a gid that is a string. A repeated method key
  // also drops the message, where a plain nlohmann parse would keep the last value.
  const char* nothing[] = {
      R"({"jsonrpc":"2.0","method":"aria2.onSomethingElse","params":[{"gid":"a"}]})",
      R"({"jsonrpc":"2.0","method":"aria2.ondownloadpause","params":[{"gid":"a"}]})",
      R"({"jsonrpc":"2.0","method":"aria2.onDownloadPause","params":[]})",
      R"({"jsonrpc":"2.0","id":"1","result":"OK"})",
      R"({"method":"aria2.onDownloadPause","params":{"gid":"a"}})",
      R"({"method":"aria2.onDownloadPause","params":[{"id":"a"}]})",
      R"({"method":"aria2.onDownloadPause","params":[{"gid":7}]})",
      R"({"method":"aria2.onDownloadPause","method":"aria2.onDownloadStart","params":[{"gid":"a"}]})",
      R"({"method":"aria2.onDownloadPause")",
      "not json",
  };
  for (const char* text : nothing) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_aria2_notification(text, true).has_value());
  }
}

TEST(EngineAuthorization, RequestCarriesTheTokenOnlyWithASecret) {
  // An empty secret leaves params as an empty array instead of sending a token with nothing after
  // the colon.
  EXPECT_EQ(json::parse(services::events::authorization_request("")),
            json({{"jsonrpc", "2.0"},
                  {"id", "kestrune-events-auth"},
                  {"method", "aria2.getVersion"},
                  {"params", json::array()}}));
  // The secret is used as it stands, without trimming: a space, s, a quote, 3 and a space become
  // "token:" followed by those same five characters. Parsing the request first also proves that
  // the quote was escaped properly.
  EXPECT_EQ(json::parse(services::events::authorization_request(" s\"3 "))["params"],
            json::array({"token: s\"3 "}));
}

TEST(EngineAuthorization, RepliesAreJudgedInOrder) {
  using services::events::judge_authorization_reply;
  // The id of the reply is not compared with the one sent; a text frame with a result and no error
  // is enough.
  EXPECT_TRUE(judge_authorization_reply(R"({"jsonrpc":"2.0","id":"other","result":{}})", true));
  // The rows show the order of the checks. The first has a result but fails for being binary, and
  // the second has both an error and a result, where the error wins. A notification or an array
  // has neither, so both end as an omitted result.
  const std::tuple<std::string, bool, std::string> failures[] = {
      {R"({"result":{}})", false, "Vantoro returned an invalid WebSocket authorization response"},
      {R"({"error":{"code":1,"message":"Unauthorized"},"result":1})", true,
       R"(Vantoro rejected WebSocket authorization: {"code":1,"message":"Unauthorized"})"},
      {R"({"jsonrpc":"2.0","method":"aria2.onDownloadStart","params":[{"gid":"a"}]})", true,
       "Vantoro omitted the WebSocket authorization result"},
      {"[1,2]", true, "Vantoro omitted the WebSocket authorization result"},
  };
  for (const auto& [frame, text, message] : failures) {
    SCOPED_TRACE(frame);
    auto judged = judge_authorization_reply(frame, text);
    ASSERT_FALSE(judged.has_value());
    EXPECT_EQ(judged.error().to_string(), "Aria2 RPC error: " + message);
  }
  // The JSON parser's own message follows this prefix, so only the beginning is compared.
  auto invalid = judge_authorization_reply("{nope", true);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().to_string().starts_with(
      "Aria2 RPC error: Invalid WebSocket authorization response: "));
}

// The scripted engine answers the two calls a connecting listener makes: the version request that
// serves as authorisation, and the list of stopped tasks for the reconciliation, empty by default.
// Waits between attempts follow the fixture's clock, so a retry comes when a test moves the time
// and not by itself.
class EventListenerTest : public RuntimeServiceTest {
 protected:
  EventListenerTest() {
    engine_.on("aria2.getVersion", ScriptedReply::result({{"version", "1.36.0"}}));
    engine_.on("aria2.tellStopped", ScriptedReply::result(json::array()));
  }
  // Ends the listener while the scripted engine and the task state it uses still exist, even when
  // a test has returned early from a failed ASSERT.
  ~EventListenerTest() override { stop(); }
  void spawn() { stop_ = services::events::spawn_aria2_event_listener(*app_, tasks_); }
  // Returns once the listener's task has ended.
  void stop() {
    // The handle is moved into the stop and the optional is then cleared, so a test can stop the
    // listener itself and the destructor finds nothing left to do.
    if (stop_) run(services::stop_joinable_service(std::move(*stop_)));
    stop_.reset();
  }
  // Counts from the start of the log, so waiting for a second occurrence needs n = 2.
  bool logged(const CapturedLog& log, std::string_view message, std::size_t n = 1) {
    return eventually([&] { return log.count(message) >= n; }, 15s);
  }
  // Only WebSocket requests count, because the same method can also arrive over another transport
  // and would spoil the exact numbers.
  std::size_t auth_requests() {
    std::size_t n = 0;
    for (const auto& r : engine_.requests_for("aria2.getVersion")) {
      if (r.transport == ScriptedRequest::Transport::WebSocket) ++n;
    }
    return n;
  }
  std::optional<services::EventListenerHandle> stop_;
};

TEST_F(EventListenerTest, AuthorisesThenForwardsStartAndPause) {
  engine_.require_secret("pw");
  // The listener takes its port and secret from this RPC client, so both must be set before it is
  // spawned.
  run(aria2::update_rpc_client(tasks_->rpc, engine_.port(), "pw"));
  CapturedLog log;
  spawn();
  ASSERT_TRUE(logged(log, "aria2_events: websocket listening"));
  const auto auth = engine_.requests_for("aria2.getVersion");
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(json::parse(auth.back().body)["params"], json::array({"token:pw"}));
  EXPECT_EQ(json::parse(auth.back().body)["id"], "kestrune-events-auth");

  // Neither the unreadable frame nor the unknown method may end the connection: the two real
  // notifications behind them still have to come through.
  engine_.push_raw("garbage");
  engine_.push_raw(R"({"method":"aria2.onUnknown","params":[{"gid":"x"}]})");
  engine_.notify("aria2.onDownloadStart", json::array({{{"gid", "0123456789abcdef"}}}));
  engine_.notify("aria2.onDownloadPause", json::array({{{"gid", "fedcba9876543210"}}}));
  // The pause was sent last on the same connection, so once its event is there the start has been
  // handled as well. That allows an exact count of tasks:changed below without another wait, and
  // also shows that a pause adds none.
  ASSERT_TRUE(
      eventually([&] { return !shell_->events_named("aria2-event:download-pause").empty(); }, 15s));
  const auto changed = shell_->events_named("tasks:changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, json({{"gid", "0123456789abcdef"}}));
  EXPECT_EQ(shell_->events_named("aria2-event:download-pause")[0].payload,
            json({{"gid", "fedcba9876543210"}}));

  stop();
  // This line is written when the stop arrives while listening; a stop during the wait for a retry
  // leaves it out.
  EXPECT_TRUE(logged(log, "aria2_events: stopped"));
  EXPECT_TRUE(eventually([&] { return engine_.websocket_count() == 0; }, 15s));
}

TEST_F(EventListenerTest, AWrongSecretIsRejectedAndRetriedEverySecond) {
  engine_.require_secret("right");
  run(aria2::update_rpc_client(tasks_->rpc, engine_.port(), "wrong"));
  CapturedLog log;
  spawn();
  ASSERT_TRUE(logged(log,
                     R"(aria2_events: websocket authorization failed: Aria2 RPC error: Vantoro )"
                     R"(rejected WebSocket authorization: {"code":1,"message":"Unauthorized"})"));
  // One attempt only, however long the test has really taken, since the clock has not been moved
  // yet. One second on it brings the count to 2.
  EXPECT_EQ(auth_requests(), 1u);
  step(1s);
  ASSERT_TRUE(eventually([&] { return auth_requests() == 2; }, 15s));
  EXPECT_FALSE(log.contains("aria2_events: websocket listening"));
}

TEST_F(EventListenerTest, ANotificationBeforeTheReplyFailsTheAuthorisation) {
  // Replaces the next reply only, so the following attempt gets the normal version result again.
  // The first frame after the request is taken as the reply, whatever it is.
  engine_.on_next("aria2.getVersion",
                  ScriptedReply::raw(R"({"jsonrpc":"2.0","method":"aria2.onDownloadStart",)"
                                     R"("params":[{"gid":"0123456789abcdef"}]})"));
  CapturedLog log;
  spawn();
  ASSERT_TRUE(logged(log,
                     "aria2_events: websocket authorization failed: Aria2 RPC error: "
                     "Vantoro omitted the WebSocket authorization result"));
  // The next attempt, a second later, authorises; reconciliation covers what came before.
  step(1s);
  ASSERT_TRUE(logged(log, "aria2_events: websocket listening"));
  // The start carried by the rejected frame was used up by the authorisation and must not be
  // forwarded afterwards.
  EXPECT_TRUE(shell_->events_named("tasks:changed").empty());
}

TEST_F(EventListenerTest, AnUnansweredAuthorisationTimesOutAfterFiveSeconds) {
  // Only this one reply is delayed, well past the limit of five seconds, so the second attempt is
  // answered normally.
  engine_.on_next("aria2.getVersion", ScriptedReply::result({{"version", "1"}}).after(20s));
  CapturedLog log;
  spawn();
  ASSERT_TRUE(engine_.wait_for_websockets(1, 15s));
  // The listener must already be waiting on the clock before it is moved. An advance made earlier
  // would not count towards a timeout that starts later, and the test would hang until its own
  // limit.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(5s);
  ASSERT_TRUE(logged(log,
                     "aria2_events: websocket authorization failed: Aria2 RPC error: "
                     "Vantoro WebSocket authorization timed out"));
  // The retry delay begins after the timeout, so it needs a second of its own on top of the five.
  step(1s);
  ASSERT_TRUE(logged(log, "aria2_events: websocket listening"));
}

TEST_F(EventListenerTest, ADroppedConnectionReconnectsAndAClosedPortIsRetried) {
  CapturedLog log;
  spawn();
  ASSERT_TRUE(logged(log, "aria2_events: websocket listening"));
  engine_.close_websockets();
  ASSERT_TRUE(logged(log, "aria2_events: websocket disconnected, reconnecting"));
  step(1s);
  // The first connection has already logged this line once, so a total of 2 proves the
  // reconnection.
  ASSERT_TRUE(logged(log, "aria2_events: websocket listening", 2));

  // Pointed at a port nobody listens on: a failed connect, once a second.
  run(aria2::update_rpc_client(tasks_->rpc, free_tcp_port(), ""));
  // The new port matters only at the next connect, so the standing connection has to be dropped
  // before the listener tries it.
  engine_.close_websockets();
  step(1s);
  ASSERT_TRUE(logged(log, "aria2_events: failed to connect websocket"));
  // A stop during the wait ends the task without the stopped line.
  stop();
  // No sleeper may remain: the stop has to break off the wait for the retry and not leave it on
  // the clock.
  EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }, 15s));
  EXPECT_FALSE(log.contains("aria2_events: stopped"));
}

TEST_F(EventListenerTest, TheStopWaitsForTheReconciliationInHandWhichBeginsNoFurtherTask) {
  app_->emplace<database::DatabaseState>(*runtime_);
  // Without an open database, finding no rows at the end would prove nothing about where the
  // reconciliation stopped.
  ASSERT_TRUE(run(database::open_database_state(*app_)).has_value());
  // The engine's list of stopped tasks is held back until the test lets it go.
  std::promise<void> entered;
  // `entered` tells the test that the reconciliation has asked for the list, and `release` lets
  // the answer go. Between the two, the listener is known to be in the middle of its work.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first = true;
  // A promise may be set only once, so the flag protects against a second request. The wait is
  // limited to 15 seconds so that a failing test does not hold the engine's handler for good.
  engine_.on("aria2.tellStopped", [&](const ScriptedRequest&) {
    if (first.exchange(false)) entered.set_value();
    (void)released.wait_for(15s);
    // A completed task that would get a history row if the reconciliation went on to it after the
    // stop.
    return ScriptedReply::result(json::array({{{"gid", "00000000000000c1"},
                                               {"status", "complete"},
                                               {"totalLength", "0"},
                                               {"completedLength", "0"},
                                               {"uploadLength", "0"},
                                               {"downloadSpeed", "0"},
                                               {"uploadSpeed", "0"},
                                               {"connections", "0"},
                                               {"dir", "/tmp"},
                                               {"files", json::array()}}}));
  });
  CapturedLog log;
  spawn();
  ASSERT_EQ(entered.get_future().wait_for(15s), std::future_status::ready);

  // stop() blocks until the listener's task has ended, which cannot happen before the release, so
  // it runs on a thread of its own.
  auto stopping = std::async(std::launch::async, [&] { stop(); });
  // A timeout is the result wanted here: after 200 ms the stop must still be waiting.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout)
      << "the stop must wait for the reconciliation in hand";
  release.set_value();
  ASSERT_EQ(stopping.wait_for(15s), std::future_status::ready);
  // Passes on an exception thrown inside stop(), which would otherwise be lost with the future.
  stopping.get();

  // Stopped before its first task: nothing recorded, no listening.
  auto rows =
      run(database::list_history_records(*app_->state<database::DatabaseState>(), std::nullopt));
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(log.contains("aria2_events: websocket listening"));
  EXPECT_TRUE(eventually([&] { return engine_.websocket_count() == 0; }, 15s));
}

}  // namespace
}  // namespace kestrune::testing
