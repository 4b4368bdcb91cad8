// The probe and submit routes over real HTTP on loopback, against the
// scripted engine's media extension: access, probing to ready or failure,
// submission and the download, repetitions, cancellation in every state,
// expiry on an injected clock and the limits.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "services/media/journal.h"
#include "services/media/media_api_fixture.h"
#include "services/media/probe.h"
#include "services/tasks/snapshot.h"
#include "support/manual_clock.h"

namespace kestrune::media::routes_integration_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Headers;
using testing::kMediaSourceUrl;
using testing::op_id;
using testing::Reply;
using testing::submit_body;

// The guard test sends this as Origin and expects it back unchanged in
// access-control-allow-origin.
const std::string kOrigin = "chrome-extension://abcdefghijklmnop";

// The third argument turns parse exceptions off, so a body that is not JSON comes back as a
// discarded value and the trouble shows at the first lookup by key, not here.
json body_of(const Reply& r) {
  return json::parse(r.body, nullptr, false);
}

void expect_error(const Reply& r, unsigned status, const std::string& code) {
  EXPECT_EQ(r.status, status) << r.body;
  // The whole body is compared as text, not as parsed JSON: for code conflict it must be exactly
  // {"error":"conflict"}, so an extra field or a space fails the test.
  EXPECT_EQ(r.body, R"({"error":")" + code + "\"}");
  EXPECT_EQ(r.header("cache-control"), "no-store");
}

class MediaRoutesTest : public testing::MediaApiTest {
 protected:
  // The server is listening before a test body runs, so port_ can be used at once. Clock,
  // preferences and engine scripts are changed by the tests while it serves.
  MediaRoutesTest() { serve(); }

  // The gid of the only engine task (the probe adds it after the reply).
  std::string only_gid() {
    // The result of the wait is dropped on purpose: after ten seconds without a task the size
    // check below reports it, and the empty string returned then avoids calling front() on an
    // empty vector.
    testing::eventually([&] { return !engine_.gids().empty(); }, 10s);
    auto gids = engine_.gids();
    EXPECT_EQ(gids.size(), 1u);
    return gids.empty() ? std::string() : gids.front();
  }
  // Counts the snapshot entries with this gid. A snapshot that could not be fetched counts as 0
  // too, so 0 alone does not prove that a task is hidden; the ready test therefore checks hidden()
  // as well.
  std::size_t visible_with(const std::string& gid) {
    auto snapshot = run(tasks::fetch_task_snapshot(*tasks_, true));
    std::size_t n = 0;
    if (snapshot) {
      for (const auto& task : *snapshot) n += task.gid == gid ? 1 : 0;
    }
    return n;
  }
  // A probe brought to ready; its gid.
  std::string ready_probe(const std::string& id, const std::string& url = kMediaSourceUrl) {
    // The source has to be scripted before the request goes out, because the probe may reach the
    // engine as soon as the reply is sent.
    engine_.source(url, {});
    Reply created = probe(id, url);
    EXPECT_EQ(created.status, 200u) << created.body;
    EXPECT_TRUE(wait_state(id, "ready"));
    // The gid is looked up by source URL, since a test may already have other tasks in the engine.
    // The first match wins, so a test that needs two ready probes must give them different URLs.
    // Without a match the result is an empty gid.
    for (const auto& gid : engine_.gids()) {
      if (engine_.task(gid)["files"][0]["uris"][0]["uri"] == url) return gid;
    }
    return {};
  }
};

TEST_F(MediaRoutesTest, EveryRouteRefusesCallersWithoutTheSecretOrFromAnotherOrigin) {
  const std::string id = op_id(1);
  // Two of the bodies are wrong for their route on purpose. If a body were parsed before the token
  // is checked, the answer would be a 422 and not the expected 401.
  const struct {
    const char* method;
    std::string path;
    std::string body;
  } routes[] = {
      {"GET", "/capabilities", ""},
      {"POST", "/probes", "{not json"},
      {"GET", "/probes/" + id, ""},
      {"POST", "/probes/" + id + "/cancel", "{}"},
      {"POST", "/probes/" + id + "/submit", "[]"},
  };
  const Headers json_type{{"Content-Type", "application/json"}};
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const std::string target = "/media/v2" + route.path;
    // No token, a wrong one (a malformed body does not change the answer).
    expect_error(testing::http_call(port_, route.method, target, json_type, route.body), 401,
                 "api_auth_failed");
    Headers wrong = json_type;
    wrong.emplace_back("Authorization", "Bearer media-api-secreT");
    expect_error(testing::http_call(port_, route.method, target, wrong, route.body), 401,
                 "api_auth_failed");
    // A page's origin never reaches the route.
    Headers page = auth(json_type);
    page.emplace_back("Origin", "https://evil.example");
    page.emplace_back("x-kestrune-client", "kestrune-browser");
    // These headers carry the right token and the right client name, so the refusal can come from
    // the origin alone.
    EXPECT_EQ(testing::http_call(port_, route.method, target, page, route.body).status, 403u);
    // The extension's origin with the token passes the guard.
    Headers extension = auth(json_type);
    extension.emplace_back("Origin", kOrigin);
    extension.emplace_back("x-kestrune-client", "kestrune-browser");
    const Reply allowed = testing::http_call(port_, route.method, target, extension, route.body);
    // Past the guard each route gives its own answer, for example 404 for the unknown id on GET
    // and 200 for the cancel. That is why the check rules out the guard's two codes and does not
    // ask for one fixed status.
    EXPECT_NE(allowed.status, 401u);
    EXPECT_NE(allowed.status, 403u);
    EXPECT_EQ(allowed.header("access-control-allow-origin"), kOrigin);
  }
  // Without a secret the media routes serve nobody, not even with an empty token.
  set_preferences(json::object());
  expect_error(get("/capabilities", {{"Authorization", "Bearer "}}), 401, "api_auth_failed");
  // The allowed calls did not start a task either: the one POST to /probes that passed the guard
  // had a body that cannot be parsed.
  EXPECT_EQ(engine_.gids().size(), 0u);
}

TEST_F(MediaRoutesTest, AnIdThatIsNoUuidIsRefusedByTheServerBeforeTheGuard) {
  for (const char* path : {"/probes/abc", "/probes/abc/cancel", "/probes/abc/submit"}) {
    SCOPED_TRACE(path);
    // The empty header list leaves the token out. A 400 in place of a 401 shows that the id in the
    // path is read before the token, and the plain text reply is why expect_error does not fit
    // here.
    const Reply r = std::string(path) == "/probes/abc" ? get(path, {}) : post(path, "{}", {});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // The other written forms of a UUID name the same operation.
  ASSERT_EQ(post("/probes/{" + op_id(7) + "}/cancel", "{}").status, 200u);
  // The cancel with the id in braces created the record, as it does for an unknown id. Finding it
  // through the urn form proves that both spellings are reduced to one key.
  EXPECT_EQ(body_of(get("/probes/urn:uuid:" + op_id(7)))["state"], "cancelled");
}

TEST_F(MediaRoutesTest, CapabilitiesFollowTheEngineOnEveryCall) {
  const Reply ok = get("/capabilities");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"product":"kestrune","protocolVersion":2,"requestContexts":true,)"
                     R"("sourceKinds":["hls","dash","collection"]})");
  EXPECT_EQ(ok.header("cache-control"), "no-store");

  // Both answers are 503, but the code differs: lists that do not satisfy the route give
  // integration_unavailable, while a null in place of the first list gives unavailable. The server
  // is not restarted in between, so an answer kept from the first call would fail here.
  engine_.set_features(json::array({"request-contexts"}), json::array({"HLS/DASH"}));
  expect_error(get("/capabilities"), 503, "integration_unavailable");
  engine_.set_features(nullptr, json::array({"HLS/DASH"}));
  expect_error(get("/capabilities"), 503, "unavailable");
  engine_.engine().on_next("system.listMethods", testing::ScriptedReply::error(1, "down"));
  expect_error(get("/capabilities"), 503, "unavailable");
}

TEST_F(MediaRoutesTest, ASlowEngineIsUnavailableWhenThreeSecondsPassOnTheClock) {
  auto clock = std::make_shared<testing::ManualClock>();
  // The clock is replaced before the request is made, so that the route's time limit is measured
  // on it and the test decides when it runs out.
  app_->emplace<ClockState>(ClockState{clock});
  // 3500 ms is longer than the 3000 ms the clock is moved and longer than the roughly 2.1 s this
  // test waits in real time, so the reply that ends the request cannot be the engine's.
  engine_.engine().on_next("aria2.getVersion",
                           testing::ScriptedReply::result(json::object()).after(3500ms));
  // The request blocks until the clock moves, so it needs a thread of its own. If an assertion
  // returns early, the destructor of this future still waits for the request to end.
  auto reply = std::async(std::launch::async, [this] { return get("/capabilities"); });
  // The clock may move only once the route is asleep on it. Moved earlier, the 2999 ms would be
  // gone before the limit began to count, and the last millisecond would not reach it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(2999ms);
  // 2999 ms is one short of the limit. The 100 ms of real time give a reply that comes too early
  // the chance to show itself.
  EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(reply.wait_for(2s), std::future_status::ready);
  expect_error(reply.get(), 503, "unavailable");
  // A failed call ends the wait at once; the clock does not move.
  engine_.engine().on_next("system.listMethods", testing::ScriptedReply::error(1, "down"));
  expect_error(get("/capabilities"), 503, "unavailable");
}

TEST_F(MediaRoutesTest, AProbeBecomesReadyAndItsSubmissionDownloadsOnce) {
  const std::string id = op_id(1);
  // Unlike the 1000 looks used where a probe has to stay under way, two let it reach ready within
  // the wait below.
  engine_.source(kMediaSourceUrl, {.inspect_looks = 2});
  const Reply created = probe(id);
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(created.header("cache-control"), "no-store");
  // The reply does not wait for the inspection. The view still says probing, and the engine task
  // may not exist yet, which is why the gid is fetched with a wait.
  EXPECT_EQ(body_of(created)["state"], "probing");
  const std::string gid = only_gid();
  // The probe task exists, hidden from the lists, under the operation's gid.
  EXPECT_TRUE(hidden(gid));
  EXPECT_EQ(visible_with(gid), 0u);
  // The recorded parameters start with the list of URIs and then the options. The gid is among the
  // options, so it is chosen on this side and not taken from the engine's answer.
  const json added = engine_.calls("aria2.addUri").at(0);
  EXPECT_EQ(added[0], json::array({kMediaSourceUrl}));
  EXPECT_EQ(added[1]["gid"], gid);
  EXPECT_EQ(added[1]["media"], "hls");
  EXPECT_EQ(added[1]["media-pause-after-probe"], "true");

  ASSERT_TRUE(wait_state(id, "ready"));
  const json ready = view(id);
  const json& presentation = ready["presentation"];
  EXPECT_EQ(presentation["title"], "video.mp4");
  ASSERT_EQ(presentation["tracks"].size(), 2u);
  // The audio track came without a frame rate.
  EXPECT_EQ(presentation["tracks"][1]["frameRate"], 0);
  EXPECT_EQ(presentation["defaults"]["videoId"], "v1");
  EXPECT_EQ(presentation["defaults"]["audioId"], "a1");

  // The same request again: its view, and still one engine task.
  EXPECT_EQ(body_of(probe(id))["state"], "ready");
  EXPECT_EQ(engine_.gids().size(), 1u);

  const std::string submission = op_id(100);
  const Reply submitted = post("/probes/" + id + "/submit", submit_body(submission).dump());
  ASSERT_EQ(submitted.status, 200u) << submitted.body;
  // Compared as text, so the order gid, id, submissionId is part of what is checked.
  EXPECT_EQ(submitted.body, R"({"gid":")" + gid + R"(","id":")" + id + R"(","submissionId":")" +
                                submission + "\"}");
  EXPECT_EQ(submitted.header("cache-control"), "no-store");
  const json changed = engine_.calls("aria2.changeOption").at(0);
  // The whole option object is compared, so one option more or less fails. Setting
  // media-pause-after-probe back to false matters: the task was added with true, which held it
  // after the probe.
  EXPECT_EQ(changed[1], json::object({{"media-audio", "a1"},
                                      {"media-end-time", "0"},
                                      {"media-format", "mp4"},
                                      {"media-pause-after-probe", "false"},
                                      {"media-record-time", "0"},
                                      {"media-start-time", "0"},
                                      {"media-subtitles", "none"},
                                      {"media-video", "v1"}}));
  EXPECT_EQ(engine_.calls("aria2.unpause").size(), 1u);
  EXPECT_GE(engine_.calls("aria2.saveSession").size(), 1u);
  EXPECT_FALSE(hidden(gid));
  EXPECT_EQ(body_of(get("/probes/" + id))["state"], "submitted");
  EXPECT_EQ(body_of(get("/probes/" + id))["gid"], gid);
  // The wait also ends when the gid drops out of the snapshot, so that a lost task does not cost
  // the full ten seconds. The next check then decides whether it really completed.
  ASSERT_TRUE(testing::eventually(
      [&] { return engine_.task(gid)["status"] == "complete" || visible_with(gid) == 0; }, 10s));
  EXPECT_EQ(engine_.task(gid)["status"], "complete");

  // A repetition is answered from the operation and announced again; a
  // different submission or selection is a conflict.
  const std::size_t announced = shell_->events_named("tasks:changed").size();
  EXPECT_EQ(post("/probes/" + id + "/submit", submit_body(submission).dump()).body, submitted.body);
  EXPECT_EQ(shell_->events_named("tasks:changed").size(), announced + 1);
  expect_error(post("/probes/" + id + "/submit", submit_body(op_id(101)).dump()), 409, "conflict");
  expect_error(post("/probes/" + id + "/submit", submit_body(submission, "mkv").dump()), 409,
               "conflict");
  // Still one after a repetition and two conflicts: none of the three started the engine task a
  // second time.
  EXPECT_EQ(engine_.calls("aria2.unpause").size(), 1u);
  // Cancelling a submitted operation answers its submission.
  const Reply cancel = post("/probes/" + id + "/cancel", "{}");
  EXPECT_EQ(cancel.status, 200u);
  // Parsed objects are compared here, so the order of the fields does not matter. The state stays
  // submitted: the cancel succeeds as a request but does not undo the download.
  EXPECT_EQ(body_of(cancel),
            json::object(
                {{"gid", gid}, {"id", id}, {"submissionId", submission}, {"state", "submitted"}}));
}

TEST_F(MediaRoutesTest, ProbeRequestsAreReadStrictlyAndJudgedAgainstTheKnownOperation) {
  // With 1000 looks the inspection does not finish during the test, so the operation is still
  // probing when the same id is sent again.
  engine_.source(kMediaSourceUrl, {.inspect_looks = 1000});
  const std::string id = op_id(2);
  const std::string body = testing::probe_body(id, kMediaSourceUrl).dump();
  expect_error(post("/probes", body, auth(), ""), 422, "unsupported_source");
  expect_error(post("/probes", body, auth(), "text/plain"), 422, "unsupported_source");
  expect_error(post("/probes", "{\"id\":1}"), 422, "unsupported_source");
  expect_error(probe(id, "ftp://cdn.example/a.m3u8"), 422, "unsupported_source");
  // None of the five refused requests got as far as the engine, although the first two had a valid
  // body and failed on the content type.
  EXPECT_TRUE(engine_.gids().empty());

  // A +json type is accepted like application/json. The same body then answers 200 again, and
  // only_gid() proves that the repetition did not add a second task.
  ASSERT_EQ(post("/probes", body, auth(), "application/ld+json").status, 200u);
  EXPECT_EQ(post("/probes", body).status, 200u);
  ASSERT_EQ(only_gid().size(), 16u);
  // The id is known and the URL is the same; the added title alone makes it another request. A
  // repetition has to match in more than its id.
  expect_error(probe(id, kMediaSourceUrl, {{"title", "Another"}}), 409, "conflict");

  // The default format must be one of the three exactly.
  set_preferences(
      {{"extensionApiSecret", std::string(testing::kMediaSecret)}, {"mediaDefaultFormat", "MP4"}});
  expect_error(probe(op_id(3)), 422, "unsupported_selection");
  set_preferences(
      {{"extensionApiSecret", std::string(testing::kMediaSecret)}, {"mediaDefaultFormat", "mkv"}});
  // The id refused just above is accepted now, so a refused request leaves no record behind that
  // would block it.
  ASSERT_EQ(probe(op_id(3)).status, 200u);
  // Task creation follows the reply, so the second addUri has to be waited for. The first belongs
  // to op_id(2), the second to op_id(3).
  ASSERT_TRUE(testing::eventually([&] { return engine_.calls("aria2.addUri").size() == 2; }, 10s));
  EXPECT_EQ(engine_.calls("aria2.addUri").back()[1]["media-format"], "mkv");
  EXPECT_EQ(engine_.gids().size(), 2u);
}

TEST_F(MediaRoutesTest, AtMostEightOperationsAreActive) {
  engine_.source(kMediaSourceUrl, {.inspect_looks = 1000});
  // The long inspection keeps all eight in probing. If one finished or failed in the meantime, the
  // count would no longer be at its limit for certain.
  for (int i = 1; i <= 8; ++i) ASSERT_EQ(probe(op_id(i)).status, 200u) << i;
  expect_error(probe(op_id(9)), 503, "unavailable");
  // A repetition of one of the eight is still answered.
  EXPECT_EQ(probe(op_id(3)).status, 200u);
  // Once one of them is cancelled, there is room again.
  ASSERT_EQ(post("/probes/" + op_id(4) + "/cancel", "{}").status, 200u);
  EXPECT_EQ(probe(op_id(9)).status, 200u);
}

TEST_F(MediaRoutesTest, FailedInspectionsAndEngineRefusalsFailTheOperation) {
  // Two of the engine's codes are passed on as they are. Its source_expired becomes probe_failed,
  // and a task that completes where it should have stopped after the probe, like one whose source
  // has no script, becomes unsupported_source.
  const struct {
    std::string url;
    testing::MediaSourceScript script;
    std::string error;
  } cases[] = {
      {"https://cdn.example/drm.mpd", {.fail_code = "protected_media"}, "protected_media"},
      {"https://cdn.example/login.m3u8",
       {.fail_code = "authentication_required"},
       "authentication_required"},
      {"https://cdn.example/odd.m3u8", {.fail_code = "source_expired"}, "probe_failed"},
      {"https://cdn.example/plain.m3u8", {.end_status = "complete"}, "unsupported_source"},
      // An engine that cannot even read the source as media.
      {"https://cdn.example/unknown.m3u8", {}, "unsupported_source"},
  };
  // Raised before use, so the five cases take op_id(11) to op_id(15) and stay clear of op_id(30)
  // below.
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.url != "https://cdn.example/unknown.m3u8") engine_.source(c.url, c.script);
    const std::string id = op_id(++n);
    // Creation answers 200 even for a source that is bound to fail. The failure appears later, in
    // the view.
    ASSERT_EQ(probe(id, c.url).status, 200u);
    ASSERT_TRUE(wait_state(id, "failed"));
    EXPECT_EQ(view(id)["error"], c.error);
  }
  // The engine refuses the task itself.
  engine_.engine().on_next("aria2.addUri", testing::ScriptedReply::error(1, "refused"));
  ASSERT_EQ(probe(op_id(30)).status, 200u);
  ASSERT_TRUE(wait_state(op_id(30), "failed"));
  EXPECT_EQ(view(op_id(30))["error"], "probe_failed");
  // A failed operation is no longer active, and its repetition gets its view.
  EXPECT_EQ(body_of(probe(op_id(30)))["error"], "probe_failed");
}

TEST_F(MediaRoutesTest, CancellingInEachState) {
  // Unknown: a cancelled record that a later probe request finds, whatever it holds.
  const std::string early = op_id(1);
  const Reply first = post("/probes/" + early + "/cancel", "{}");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"id":")" + early + R"(","state":"cancelled"})");
  EXPECT_EQ(post("/probes/" + early + "/cancel", "{}").body, first.body);
  EXPECT_EQ(body_of(probe(early))["state"], "cancelled");
  // The known id is found before the URL is judged: for a new id an ftp source gets 422
  // unsupported_source.
  EXPECT_EQ(body_of(probe(early, "ftp://not-even-valid"))["state"], "cancelled");
  EXPECT_TRUE(engine_.gids().empty());

  // Bodies other than {} are refused.
  expect_error(post("/probes/" + early + "/cancel", R"({"reason":"user"})"), 422,
               "unsupported_source");
  expect_error(post("/probes/" + early + "/cancel", ""), 422, "unsupported_source");

  // Probing: the probe notices and removes its engine task.
  const std::string probing = op_id(2);
  engine_.source(kMediaSourceUrl, {.inspect_looks = 1000});
  ASSERT_EQ(probe(probing).status, 200u);
  // Usable here because the cancelled records above added no engine task, so the probing one is
  // alone.
  const std::string gid = only_gid();
  ASSERT_EQ(post("/probes/" + probing + "/cancel", "{}").status, 200u);
  EXPECT_TRUE(testing::eventually([&] { return engine_.task(gid).is_null(); }, 10s));
  EXPECT_EQ(view(probing)["state"], "cancelled");
  EXPECT_EQ(engine_.calls("aria2.forceRemove").size(), 1u);

  // Ready: cancelled, the engine task left for the reconciliation.
  const std::string ready = op_id(3);
  // It needs a URL of its own, since the default source is scripted to keep inspecting and would
  // not become ready in time.
  const std::string ready_gid = ready_probe(ready, "https://cdn.example/r.m3u8");
  ASSERT_EQ(post("/probes/" + ready + "/cancel", "{}").status, 200u);
  EXPECT_EQ(view(ready)["state"], "cancelled");
  EXPECT_FALSE(engine_.task(ready_gid).is_null());
  expect_error(post("/probes/" + ready + "/submit", submit_body(op_id(300)).dump()), 409,
               "conflict");
}

TEST_F(MediaRoutesTest, ASubmissionStillStartingCannotBeCancelledOrRepeated) {
  const std::string id = op_id(4);
  const std::string gid = ready_probe(id);
  // Holding back this one answer keeps the submission half done for 1500 ms. The cancel and the
  // repetition below have to arrive within that time.
  engine_.engine().on_next("aria2.changeOption",
                           testing::ScriptedReply::result("OK").after(1500ms));
  auto submitting = std::async(std::launch::async, [&] {
    return post("/probes/" + id + "/submit", submit_body(op_id(400)).dump());
  });
  ASSERT_TRUE(wait_state(id, "submitting"));
  expect_error(post("/probes/" + id + "/cancel", "{}"), 503, "unavailable");
  // It is the same submission id and selection that would be answered with 200 once submitted.
  // While the first is still starting there is no result to repeat, so the client is told
  // unavailable and not conflict.
  expect_error(post("/probes/" + id + "/submit", submit_body(op_id(400)).dump()), 503,
               "unavailable");
  EXPECT_EQ(submitting.get().status, 200u);
  EXPECT_EQ(view(id)["state"], "submitted");
  EXPECT_FALSE(hidden(gid));
}

TEST_F(MediaRoutesTest, ASubmissionWhoseProbeTaskIsGoneStaysStarting) {
  const std::string id = op_id(5);
  const std::string gid = ready_probe(id);
  // The task disappears from the engine while the operation still counts as ready, so the loss is
  // noticed when the submission reaches for the task.
  engine_.drop(gid);
  expect_error(post("/probes/" + id + "/submit", submit_body(op_id(500)).dump()), 422,
               "source_expired");
  // The request failed, yet the state moved on: the operation enters submitting before the engine
  // is asked, and this error does not take it back to ready.
  EXPECT_EQ(view(id)["state"], "submitting");
  // Selections that do not fit, bodies that are no submission.
  const std::string other = op_id(6);
  ready_probe(other, "https://cdn.example/o.m3u8");
  expect_error(post("/probes/" + other + "/submit", submit_body(op_id(600), "mp4", "a1").dump()),
               422, "unsupported_selection");
  // The body would be valid; the content type alone is wrong. This route reports it as
  // unsupported_selection, where /probes says unsupported_source.
  expect_error(
      post("/probes/" + other + "/submit", submit_body(op_id(600)).dump(), auth(), "text/plain"),
      422, "unsupported_selection");
  // Submitting to an unknown id does not create a record, unlike cancelling one, so the GET below
  // for another unseen id and this one both answer 404.
  expect_error(post("/probes/" + op_id(99) + "/submit", submit_body(op_id(600)).dump()), 404,
               "not_found");
  expect_error(get("/probes/" + op_id(99)), 404, "not_found");
}

TEST_F(MediaRoutesTest, ProbesExpireOnTheClock) {
  auto clock = std::make_shared<testing::ManualClock>();
  // Installed before the probe is created, because expiresAt is worked out from this clock.
  app_->emplace<ClockState>(ClockState{clock});
  engine_.source(kMediaSourceUrl, {.inspect_looks = 1000});
  const std::string id = op_id(8);
  ASSERT_EQ(probe(id).status, 200u);
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the probe waits between two looks
  const std::int64_t expires = view(id)["expiresAt"];
  // expiresAt is in milliseconds since the epoch. The clock is set to one millisecond before it,
  // and the advance below lands exactly on it. The answer changes from probing to 410 there, so
  // the expiry time itself already counts as expired.
  clock->set_system_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(expires)) -
                         1ms);
  EXPECT_EQ(view(id)["state"], "probing");
  clock->advance(1ms);
  expect_error(get("/probes/" + id), 410, "expired");
  expect_error(probe(id), 410, "expired");
  // The probe sees it at its next look and fails the operation.
  clock->advance(kProbePollInterval);
  // Until the probe looks again, requests get 410. Once the failure is recorded, the view is
  // served again, now with state failed and error expired, which is what wait_state needs to see.
  ASSERT_TRUE(wait_state(id, "failed"));
  EXPECT_EQ(view(id)["error"], "expired");

  // A first submission at exactly the expiry time is too late.
  engine_.source("https://cdn.example/late.m3u8", {.inspect_looks = 0});
  const std::string late = op_id(9);
  ASSERT_EQ(probe(late, "https://cdn.example/late.m3u8").status, 200u);
  ASSERT_TRUE(wait_state(late, "ready"));
  const std::int64_t late_expiry = view(late)["expiresAt"];
  clock->set_system_time(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(late_expiry)));
  expect_error(post("/probes/" + late + "/submit", submit_body(op_id(900)).dump()), 410, "expired");
}

}  // namespace
}  // namespace kestrune::media::routes_integration_test
