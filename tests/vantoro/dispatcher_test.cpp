// The public endpoint's JSON-RPC logic against a scripted aria2c.
#include "../../vantoro/dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "../../vantoro/bencode.h"
#include "../../vantoro/filename.h"
#include "../../vantoro/log_file.h"
#include "../../vantoro/options.h"
#include "../../vantoro/selection.h"
#include "../../vantoro/torrent.h"
#include "aria2/model/tracker.h"
#include "support/fixtures.h"
#include "vantoro/torrent_maker.h"

namespace vantoro {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// Stands in for aria2c on both routes the dispatcher has to it: call() takes a method with parsed
// parameters, post() a whole request body. Both get their result from the same answer function, so
// a test scripts one lambda and then looks in calls or posts to see which route was taken.
struct ScriptedAria2c : UpstreamRpc {
  struct Call {
    std::string method;
    json params;
  };
  std::vector<Call> calls;
  std::vector<json> posts;
  std::function<RpcOutcome(const std::string&, const json&)> answer = [](const std::string&,
                                                                         const json&) {
    return RpcOutcome{true, "OK"};
  };
  // When false, both routes fail before answer is consulted, as if no aria2c were listening.
  bool reachable = true;

  asio::awaitable<RpcOutcome> call(std::string method, json params) override {
    // Recorded before the reachability check, so an attempt that fails still shows up in calls.
    calls.push_back({method, params});
    // The trailing true sets a failed connection apart from an error that aria2c itself answered,
    // which the tests build without it.
    if (!reachable) co_return RpcOutcome{false, json{{"code", 1}, {"message", "down"}}, true};
    co_return answer(method, params);
  }
  asio::awaitable<std::optional<RawReply>> post(std::string body) override {
    // Throws on a body that is not JSON, so a badly built forwarded request cannot pass unnoticed.
    json request = json::parse(body);
    posts.push_back(request);
    if (!reachable) co_return std::nullopt;
    const RpcOutcome o = answer(request["method"], request["params"]);
    // Stands for aria2c's own bytes.
    co_return RawReply{
        o.ok ? 200u : 400u,
        json{{"id", request["id"]}, {"jsonrpc", "2.0"}, {o.ok ? "result" : "error", o.value}}
            .dump()};
  }
};

// Starts with a dispatcher whose public secret is "public" and whose token towards aria2c is
// "internal"; the two differ so that a test can see which one was forwarded. dispatcher_ is
// declared after aria2c_ and selections_, which it is given, and is therefore destroyed before
// them.
class DispatcherTest : public kestrune::testing::SandboxTest {
 protected:
  DispatcherTest() { make("public"); }

  // Replaces the dispatcher but keeps aria2c_, selections_ and shutdowns_, so recorded posts and
  // calls survive and have to be cleared by a test that counts them.
  void make(std::string secret) {
    dispatcher_ = std::make_unique<Dispatcher>(
        Dispatcher::Options{std::move(secret), "internal", std::chrono::milliseconds(0)}, aria2c_,
        selections_, nullptr, [this] { ++shutdowns_; });
  }

  // Runs one request to its end on a private io_context. run() returns once no work is left, so
  // reply is filled by then and the captured reference is still alive. An exception from the
  // coroutine is rethrown out of run() and fails the test.
  RawReply handle(std::string body) {
    asio::io_context io;
    RawReply reply;
    asio::co_spawn(io, dispatcher_->handle(body), [&](std::exception_ptr e, RawReply r) {
      if (e) std::rethrow_exception(e);
      reply = std::move(r);
    });
    io.run();
    return reply;
  }

  // Sends one method call and returns the parsed reply. The token goes in front as the first
  // parameter, so params has to be an array; an empty token sends params exactly as given, for
  // tests that bring their own token or want none.
  json call(std::string_view method, json params, std::string token = "token:public") {
    if (!token.empty()) params.insert(params.begin(), token);
    const auto reply = handle(
        json{{"jsonrpc", "2.0"}, {"id", "7"}, {"method", method}, {"params", params}}.dump());
    last_status_ = reply.status;
    return json::parse(reply.body);
  }

  ScriptedAria2c aria2c_;
  SelectionMemory selections_{tmp_.path() / "file-selection.json"};
  std::unique_ptr<Dispatcher> dispatcher_;
  // HTTP status of the latest call(); using handle() directly leaves it unchanged.
  unsigned last_status_ = 0;
  int shutdowns_ = 0;
};

TEST_F(DispatcherTest, ChecksTheTokenLikeAria2AndForwardsWithTheInternalOne) {
  // The token is checked before the method name: noSuchMethod without a token is answered
  // "Unauthorized", not as an unknown method. A bare "public" without the "token:" prefix is
  // refused too, while an empty secret lets a request through with or without a token.
  const struct {
    std::string secret;
    std::string method;
    json params;
    bool authorized;
  } cases[] = {
      {"public", "aria2.getGlobalStat", json::array({"token:public"}), true},
      {"public", "aria2.getGlobalStat", json::array({"token:wrong"}), false},
      {"public", "aria2.getGlobalStat", json::array(), false},
      {"public", "aria2.getGlobalStat", json::array({"public"}), false},
      {"public", "aria2.noSuchMethod", json::array(), false},
      {"public", "system.listNotifications", json::array(), true},
      {"", "aria2.getGlobalStat", json::array({"token:anything"}), true},
      {"", "aria2.getGlobalStat", json::array(), true},
  };
  for (const auto& [secret, method, params, authorized] : cases) {
    SCOPED_TRACE(secret + " " + method + " " + params.dump());
    make(secret);
    // aria2c_ outlives the dispatcher made for each row, so posts of the previous row would spoil
    // the counts below.
    aria2c_.posts.clear();
    const json reply = call(method, params, "");
    if (!authorized) {
      EXPECT_EQ(last_status_, 400u);
      EXPECT_EQ(reply["error"], (json{{"code", 1}, {"message", "Unauthorized"}}));
      // A refused request must stop here and not reach aria2c.
      EXPECT_TRUE(aria2c_.posts.empty());
      continue;
    }
    ASSERT_EQ(aria2c_.posts.size(), 1u);
    const json& forwarded = aria2c_.posts[0]["params"];
    if (method.starts_with("system.")) {
      EXPECT_EQ(forwarded, params);
    } else {
      // The caller's token is gone; aria2c's own comes first.
      EXPECT_EQ(forwarded, json::array({"token:internal"}));
    }
    // The id is the string "7" and has to stay a string on the way through.
    EXPECT_EQ(aria2c_.posts[0]["id"], "7");
    EXPECT_EQ(reply["result"], "OK");
  }
}

TEST_F(DispatcherTest, AnswersMalformedRequestsLikeAria2) {
  auto r = handle("{not json");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(json::parse(r.body)["error"]["code"], -32700);
  // Valid JSON without an id is an invalid request (-32600), as opposed to the parse error
  // (-32700) above.
  r = handle(R"({"jsonrpc":"2.0","method":"aria2.getVersion","params":[]})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(r.body)["error"]["code"], -32600);
  // params is a string here, and parameters are accepted as an array; the right token inside it
  // does not help.
  r = handle(R"({"jsonrpc":"2.0","id":1,"method":"aria2.getVersion","params":"token:public"})");
  EXPECT_EQ(json::parse(r.body)["error"]["code"], -32600);
  // The 200 brackets are balanced, so the text is well-formed JSON; the parse error comes from its
  // depth alone.
  r = handle(std::string(200, '[') + std::string(200, ']'));
  EXPECT_EQ(json::parse(r.body)["error"]["code"], -32700);
  // Brackets inside strings do not count as nesting.
  EXPECT_FALSE(json_nesting_exceeds(R"({"a":")" + std::string(500, '[') + R"("})", 128));
  EXPECT_TRUE(aria2c_.posts.empty());
  EXPECT_TRUE(aria2c_.calls.empty());

  // In a batch the status is 200 even though one element fails: errors sit in the element they
  // belong to, and the replies follow the order of the requests.
  r = handle(
      R"([{"jsonrpc":"2.0","id":1,"method":"aria2.getGlobalStat","params":["token:public"]},)"
      R"({"jsonrpc":"2.0","id":2,"method":"aria2.getGlobalStat","params":["token:no"]}])");
  EXPECT_EQ(r.status, 200u);
  const json batch = json::parse(r.body);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["result"], "OK");
  EXPECT_EQ(batch[1]["error"]["message"], "Unauthorized");
}

TEST_F(DispatcherTest, GetVersionAndListMethodsCarryTheContract) {
  // The scripted method list already holds aria2.getBtTrackers, which the dispatcher also offers
  // itself. Merging the two lists has to leave one copy, which the count below checks.
  aria2c_.answer = [](const std::string& method, const json&) {
    if (method == "aria2.getVersion")
      return RpcOutcome{true, {{"version", "1.36.0"}, {"enabledFeatures", {"BitTorrent"}}}};
    return RpcOutcome{true,
                      json::array({"aria2.addUri", "aria2.getBtTrackers", "system.multicall"})};
  };
  json v = call("aria2.getVersion", json::array())["result"];
  EXPECT_EQ(v["product"], "Vantoro");
  EXPECT_EQ(v["rpcVersion"], "1.1.0");
  EXPECT_EQ(v["downloadFeatures"], json::array({"filename-hints"}));
  // aria2c's own field is kept beside the added ones.
  EXPECT_EQ(v["version"], "1.36.0");

  // Sent without a token, like the other system method in the token test.
  json methods = call("system.listMethods", json::array(), "")["result"];
  std::vector<std::string> names = methods;
  EXPECT_EQ(std::count(names.begin(), names.end(), "aria2.getBtTrackers"), 1);
  for (const char* m :
       {"aria2.finishMedia", "aria2.retryMedia", "aria2.addBtPeers", "aria2.ed2kSearch",
        "aria2.forceBtRecheck", "aria2.getBtSessionStatus", "aria2.getEd2kSearchResults",
        "aria2.replaceBtTrackers", "aria2.replaceBtWebSeeds", "aria2.inspectTorrent",
        "aria2.resolveFilename", "aria2.addUri"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), m), 1) << m;
  }
}

TEST_F(DispatcherTest, UnsupportedExtensionsSayWhatTheEngineCannotDo) {
  for (const char* m : {"aria2.finishMedia", "aria2.retryMedia", "aria2.ed2kSearch",
                        "aria2.getEd2kSearchResults"}) {
    SCOPED_TRACE(m);
    const json e = call(m, json::array({"2089b05ecca3d829"}))["error"];
    EXPECT_EQ(e["code"], 1);
    EXPECT_EQ(e["data"], (json{{"kind", "unsupported"}}));
    // Checks loosely that the message says what is not possible, leaving its wording free.
    EXPECT_NE(e["message"].get<std::string>().find("not"), std::string::npos);
  }
  // The scheme is in capitals to show that it is recognised regardless of case.
  const json ed2k = call(
      "aria2.addUri",
      json::array({json::array({"ED2K://|file|a.bin|10|0123456789abcdef0123456789abcdef|/"})}));
  EXPECT_EQ(ed2k["error"]["data"]["kind"], "unsupported");
  EXPECT_EQ(ed2k["error"]["message"], "ED2K links are not supported by this engine");
  const json media = call("aria2.addUri",
                          json::array({json::array({"https://x/m.m3u8"}), json{{"media", "hls"}}}));
  EXPECT_EQ(media["error"]["data"]["kind"], "unsupported");
  // None of the six requests above may reach aria2c on either route.
  EXPECT_TRUE(aria2c_.posts.empty());
  EXPECT_TRUE(aria2c_.calls.empty());
}

TEST_F(DispatcherTest, TaskOptionsReachAria2cInItsOwnWords) {
  // The forwarded parameters are token, URIs, options, so the options are at index 2. The hint
  // "../../up/evil name.bin" loses its directories and becomes out, bt-user-agent is renamed to
  // peer-agent, filename-hint-source and media-format are dropped, and header and dir pass
  // unchanged.
  call("aria2.addUri", json::array({json::array({"https://example.org/x"}),
                                    json{{"filename-hint", "../../up/evil name.bin"},
                                         {"filename-hint-source", "browser"},
                                         {"bt-user-agent", "K/1"},
                                         {"media-format", "mp4"},
                                         {"header", json::array({"A: b"})},
                                         {"dir", "/d"}}}));
  ASSERT_EQ(aria2c_.posts.size(), 1u);
  EXPECT_EQ(aria2c_.posts[0]["params"][2], (json{{"out", "evil name.bin"},
                                                 {"peer-agent", "K/1"},
                                                 {"header", json::array({"A: b"})},
                                                 {"dir", "/d"}}));

  // A name set through out wins over the hint, which is then discarded.
  call("aria2.addUri", json::array({json::array({"https://example.org/x"}),
                                    json{{"filename-hint", "hint.bin"}, {"out", "mine.bin"}}}));
  EXPECT_EQ(aria2c_.posts[1]["params"][2], (json{{"out", "mine.bin"}}));
  // No usable name is left of "..", so out is not set at all and the options arrive as an empty
  // object.
  call("aria2.addUri",
       json::array({json::array({"https://example.org/x"}), json{{"filename-hint", ".."}}}));
  EXPECT_EQ(aria2c_.posts[2]["params"][2], json::object());

  // addTorrent has the torrent and a URI list before its options, which moves them to index 3.
  call("aria2.addTorrent",
       json::array({"dG9ycmVudA==", json::array(), json{{"bt-peer-id-prefix", "-K-"}}}));
  EXPECT_EQ(aria2c_.posts[3]["params"][3], (json{{"peer-id-prefix", "-K-"}}));

  // Options only the configuration file sets are refused, not passed on.
  const json refused =
      call("aria2.changeGlobalOption", json::array({json{{"rpc-secret", "x"}, {"log", "/tmp/l"}}}));
  EXPECT_EQ(refused["error"]["code"], 1) << refused.dump();
  // Still the three addUri posts and the one addTorrent: the refused change was not sent, not even
  // in part.
  ASSERT_EQ(aria2c_.posts.size(), 4u);
  // A log level of trace is turned into debug, and the ed2k option is dropped without failing the
  // rest of the change.
  call("aria2.changeGlobalOption", json::array({json{{"log-level", "trace"},
                                                     {"max-overall-download-limit", "1M"},
                                                     {"ed2k-upload-slots", "3"}}}));
  EXPECT_EQ(aria2c_.posts[4]["params"][1],
            (json{{"log-level", "debug"}, {"max-overall-download-limit", "1M"}}));
}

TEST_F(DispatcherTest, MulticallAnswersLocalCallsItselfAndKeepsTheOrder) {
  const auto torrent = kestrune::testing::make_torrent("t.bin", {{{}, "hello"}});
  // Answers the forwarded multicall in the protocol's two shapes: a success is wrapped in an array
  // of one element, an error is a bare object. Expecting "token:internal" first in each sub-call
  // shows that the callers' tokens were swapped inside the list as well.
  aria2c_.answer = [](const std::string& method, const json& params) {
    EXPECT_EQ(method, "system.multicall");
    json results = json::array();
    for (const auto& sub : params[0]) {
      EXPECT_EQ(sub["params"][0], "token:internal");
      if (sub["methodName"] == "aria2.tellStatus") {
        results.push_back(json{{"code", 1}, {"message", "GID 00000000000000aa is not found"}});
      } else if (sub["methodName"] == "aria2.getVersion") {
        results.push_back(json::array({json{{"version", "1.36.0"}}}));
      } else {
        results.push_back(json::array({json{{"numActive", "0"}}}));
      }
    }
    return RpcOutcome{true, results};
  };
  // Nine calls mixing the cases: indexes 0, 2 and 4 go to aria2c, the others are answered or
  // refused locally. aria2c thus returns three results, which have to be put back at 0, 2 and 4.
  const json calls = json::array({
      json{{"methodName", "aria2.getGlobalStat"}, {"params", {"token:public"}}},
      json{{"methodName", "aria2.inspectTorrent"},
           {"params", {"token:public", kestrune::testing::base64(torrent.metainfo)}}},
      json{{"methodName", "aria2.getVersion"}, {"params", {"token:public"}}},
      json{{"methodName", "aria2.ed2kSearch"}, {"params", {"token:public", "x"}}},
      json{{"methodName", "aria2.tellStatus"}, {"params", {"token:public", "00000000000000aa"}}},
      json{{"methodName", "aria2.getGlobalStat"}, {"params", {"token:wrong"}}},
      json{{"methodName", "system.multicall"}, {"params", json::array({json::array()})}},
      json{{"params", json::array()}},
      json{{"methodName", "aria2.resolveFilename"},
           {"params", {"token:public", "https://h/a/b.iso", json::array()}}},
  });
  // The outer call carries no token; each sub-call is judged by its own, which is why only index 5
  // is unauthorized.
  const json reply = call("system.multicall", json::array({calls}), "");
  EXPECT_EQ(last_status_, 200u);
  const json& r = reply["result"];
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0], json::array({json{{"numActive", "0"}}}));
  EXPECT_EQ(r[1][0]["infoHashV1"], torrent.info_hash);
  // getVersion is forwarded, yet its result still gets the added fields inside a multicall.
  EXPECT_EQ(r[2][0]["product"], "Vantoro");
  EXPECT_EQ(r[3]["data"]["kind"], "unsupported");
  EXPECT_EQ(r[4]["message"], "GID 00000000000000aa is not found");
  EXPECT_EQ(r[5]["message"], "Unauthorized");
  EXPECT_EQ(r[6]["message"], "Recursive system.multicall forbidden.");
  EXPECT_EQ(r[7]["message"], "Missing methodName.");
  EXPECT_EQ(r[8], json::array({"b.iso"}));
  // One trip to aria2c with the forwarded calls only, in their order.
  ASSERT_EQ(aria2c_.calls.size(), 1u);
  std::vector<std::string> forwarded;
  for (const auto& sub : aria2c_.calls[0].params[0]) forwarded.push_back(sub["methodName"]);
  EXPECT_EQ(forwarded, (std::vector<std::string>{"aria2.getGlobalStat", "aria2.getVersion",
                                                 "aria2.tellStatus"}));

  // With aria2c down, the forwarded calls each get the error in their own place, while the
  // inspection at index 1 needs no aria2c and still succeeds.
  aria2c_.reachable = false;
  const json down = call("system.multicall", json::array({calls}), "")["result"];
  EXPECT_EQ(down[0]["message"], "down");
  EXPECT_EQ(down[1][0]["infoHashV1"], torrent.info_hash);
  EXPECT_EQ(down[2]["message"], "down");
}

TEST_F(DispatcherTest, ReportsFileSelectionUntilAFileIsSelected) {
  // A download that came out of a metadata task: it names that task in following, is paused, and
  // has torrent details. These together mean that a file selection is awaited.
  const json follower{{"gid", "00000000000000bb"},
                      {"status", "paused"},
                      {"following", "00000000000000aa"},
                      {"bittorrent", {{"mode", "multi"}}}};
  // Has no bittorrent key, so no selection state may be added to it.
  const json plain{{"gid", "00000000000000cc"}, {"status", "active"}, {"files", json::array()}};
  json status_of_follower = follower;
  // Only the keys asked for, as aria2c does.
  const auto pick = [](const json& source, const json& keys) {
    json reply = json::object();
    for (const auto& key : keys) {
      if (source.contains(key)) reply[key.get<std::string>()] = source[key.get<std::string>()];
    }
    return reply;
  };
  const json all_keys = json::array({"gid", "status", "following", "bittorrent", "files"});
  // Index 0 is aria2c's token, so tellActive has its keys at 1, and tellStatus its gid at 1 and
  // keys at 2. status_of_follower is captured by reference, so later changes to its status show in
  // the next answer.
  aria2c_.answer = [&](const std::string& method, const json& params) {
    if (method == "aria2.tellActive") {
      const json& keys = params.size() > 1 ? params[1] : all_keys;
      return RpcOutcome{true, json::array({pick(status_of_follower, keys), pick(plain, keys)})};
    }
    if (method == "aria2.tellStatus") {
      const json& source = params[1] == "00000000000000bb" ? status_of_follower : plain;
      return RpcOutcome{true, pick(source, params.size() > 2 ? params[2] : all_keys)};
    }
    return RpcOutcome{true, "OK"};
  };
  json tasks =
      call("aria2.tellActive", json::array({json::array({"gid", "bittorrent"})}))["result"];
  // The keys needed for the decision went to aria2c and are taken out again.
  EXPECT_EQ(aria2c_.posts.back()["params"][1],
            json::array({"gid", "bittorrent", "status", "following", "infoHash"}));
  EXPECT_EQ(tasks[0],
            (json{{"gid", "00000000000000bb"},
                  {"bittorrent", {{"mode", "multi"}, {"fileSelectionState", "awaiting"}}}}));
  EXPECT_EQ(tasks[1], (json{{"gid", "00000000000000cc"}}));

  // Without "bittorrent" in the keys the reply goes back untouched.
  aria2c_.posts.clear();
  call("aria2.tellStatus", json::array({"00000000000000bb", json::array({"status"})}));
  // One post means that no second lookup was made for the state either.
  EXPECT_EQ(aria2c_.posts.size(), 1u);

  // The state follows the current status: active gives "none", and pausing again without a
  // selection gives "awaiting" again.
  status_of_follower["status"] = "active";
  EXPECT_EQ(call("aria2.tellStatus",
                 json::array({"00000000000000bb"}))["result"]["bittorrent"]["fileSelectionState"],
            "none");
  status_of_follower["status"] = "paused";
  EXPECT_EQ(call("aria2.tellStatus",
                 json::array({"00000000000000bb"}))["result"]["bittorrent"]["fileSelectionState"],
            "awaiting");

  EXPECT_EQ(call("aria2.changeOption",
                 json::array({"00000000000000bb", json{{"select-file", "1,3"}}}))["result"],
            "OK");
  // The selection also lifts pause-metadata, so a restart does not stop the download again.
  EXPECT_EQ(aria2c_.calls.back().method, "aria2.tellStatus");  // the lookup of its metadata task
  // Index 2 holds the options, after the token and the gid.
  EXPECT_EQ(aria2c_.posts.back()["params"][2],
            (json{{"select-file", "1,3"}, {"pause-metadata", "false"}}));
  // The task is still paused, so "none" now comes from the remembered selection and not from its
  // status.
  EXPECT_EQ(call("aria2.tellStatus",
                 json::array({"00000000000000bb"}))["result"]["bittorrent"]["fileSelectionState"],
            "none");

  // Remembered in the state directory, under the metadata task too: after a
  // restart aria2c restores the download under that gid and makes a new follower.
  SelectionMemory reloaded(tmp_.path() / "file-selection.json");
  // A second object on the same path sees what was written to disk, not what the dispatcher holds
  // in memory.
  reloaded.load();
  EXPECT_TRUE(reloaded.contains("00000000000000aa"));
  EXPECT_TRUE(reloaded.contains("00000000000000bb"));
  // The gid 00000000000000dd was not seen before; it counts as selected because the task it
  // follows, 00000000000000aa, is remembered. With an unknown task in following as well, the state
  // is "awaiting".
  json new_follower = follower;
  new_follower["gid"] = "00000000000000dd";
  EXPECT_EQ(reloaded.state_of(new_follower), "none");
  new_follower["following"] = "00000000000000ee";
  EXPECT_EQ(reloaded.state_of(new_follower), "awaiting");
}

TEST_F(DispatcherTest, BuildsTrackerRecordsFromTheAnnounceList) {
  aria2c_.answer = [](const std::string& method, const json& params) {
    EXPECT_EQ(method, "aria2.tellStatus");
    EXPECT_EQ(params,
              json::array({"token:internal", "00000000000000aa", json::array({"bittorrent"})}));
    // The second tier needs its single URL here: if both tiers had two strings, nlohmann's
    // initializer list would build an object with URLs as keys instead of an array of arrays.
    return RpcOutcome{
        true,
        {{"bittorrent",
          {{"announceList", {{"http://a/announce", "http://b/announce"}, {"udp://c:80"}}}}}}};
  };
  const json reply = call("aria2.getBtTrackers", json::array({"00000000000000aa"}));
  // Read back with the client's own parser, so the records have to suit its reader. The first
  // assert covers a parse error, the second a reply without a list.
  auto trackers = kestrune::aria2::read_bt_tracker_list_json(reply["result"].dump());
  ASSERT_TRUE(trackers.has_value()) << trackers.error().display();
  ASSERT_TRUE(trackers->has_value());
  ASSERT_EQ((*trackers)->size(), 3u);
  // The tiers are flattened in order: two URLs from tier 0 take indexes 0 and 1, and the one from
  // tier 1 is at index 2.
  const auto& c = (**trackers)[2];
  EXPECT_EQ(c.url, "udp://c:80");
  EXPECT_EQ(c.tier, "1");
  // Empty rather than "0", because the number is unknown and not zero.
  EXPECT_EQ(c.seeders, "");
  EXPECT_EQ(c.message, "Tracker announce status is not reported by this engine");
  EXPECT_TRUE(c.endpoints.empty());
  EXPECT_EQ((**trackers)[1].tier, "0");

  // A download without torrent details gives an empty list, not an error.
  aria2c_.answer = [](const std::string&, const json&) {
    return RpcOutcome{true, json{{"gid", "x"}}};
  };
  EXPECT_EQ(call("aria2.getBtTrackers", json::array({"00000000000000aa"}))["result"],
            json::array());
}

TEST_F(DispatcherTest, InspectionErrorsCarryTheirKind) {
  const struct {
    json params;
    std::string kind;
  } cases[] = {
      {json::array({"!!!"}), "invalidBase64"},
      {json::array({42}), "invalidBase64"},
      {json::array({kestrune::testing::base64("not a torrent")}), "invalidTorrent"},
  };
  for (const auto& [params, kind] : cases) {
    SCOPED_TRACE(params.dump());
    const json e = call("aria2.inspectTorrent", params)["error"];
    EXPECT_EQ(e["code"], 1);
    EXPECT_EQ(e["data"]["kind"], kind);
  }
}

TEST_F(DispatcherTest, ShutdownIsReportedOnceAria2cAgreed) {
  aria2c_.answer = [](const std::string&, const json&) {
    return RpcOutcome{false, json{{"code", 1}, {"message", "no"}}};
  };
  call("aria2.shutdown", json::array());
  // aria2c refused, so the callback must not run: the program would otherwise act on a shutdown
  // that is not happening.
  EXPECT_EQ(shutdowns_, 0);
  aria2c_.answer = [](const std::string&, const json&) { return RpcOutcome{true, "OK"}; };
  call("aria2.forceShutdown", json::array());
  EXPECT_EQ(shutdowns_, 1);
}

TEST_F(DispatcherTest, UnreachableAria2cIsAServiceError) {
  aria2c_.reachable = false;
  const json reply = call("aria2.getGlobalStat", json::array());
  EXPECT_EQ(last_status_, 503u);
  EXPECT_EQ(reply["error"]["code"], 1);
  // getVersion adds fields of its own, but without aria2c's part it fails as a whole instead of
  // returning half an answer.
  call("aria2.getVersion", json::array());
  EXPECT_EQ(last_status_, 503u);
}

}  // namespace
}  // namespace vantoro

namespace vantoro {
namespace {

// aria2c's own max-tries=0 is a busy retry loop: it gets a finite burst, and
// the program reads back what it set.
TEST_F(DispatcherTest, MaxTriesZeroReachesAria2cAsABurstAndReadsBackAsSet) {
  const auto torrent =
      kestrune::testing::base64(kestrune::testing::make_torrent("r.bin", {{{}, "x"}}).metainfo);
  // options_at differs by method because the options come after other parameters: index 1 for
  // changeGlobalOption, 3 for addTorrent, 2 for the rest. A value of "0" is forwarded as "5",
  // while "3" passes unchanged.
  const struct {
    std::string method;
    json params;
    std::size_t options_at;  // in the forwarded parameters (after the token)
    std::string forwarded;
  } cases[] = {
      {"aria2.addUri", json::array({json::array({"http://h/a"}), json{{"max-tries", "0"}}}), 2,
       "5"},
      {"aria2.addUri", json::array({json::array({"http://h/b"}), json{{"max-tries", "3"}}}), 2,
       "3"},
      {"aria2.addTorrent", json::array({torrent, json::array(), json{{"max-tries", "0"}}}), 3, "5"},
      {"aria2.addMetalink", json::array({"bWV0YQ==", json{{"max-tries", "0"}}}), 2, "5"},
      {"aria2.changeOption", json::array({"00000000000000c1", json{{"max-tries", "0"}}}), 2, "5"},
      {"aria2.changeGlobalOption", json::array({json{{"max-tries", "0"}}}), 1, "5"},
  };
  // Each added download gets the next gid; a metalink gives two.
  int added = 0;
  aria2c_.answer = [&](const std::string& method, const json&) {
    // One digit is appended to fifteen characters, so the gid has its sixteen digits as long as
    // fewer than ten downloads are added.
    const auto gid = [&] { return "00000000000000a" + std::to_string(++added); };
    if (method == "aria2.addMetalink") return RpcOutcome{true, json::array({gid(), gid()})};
    if (method.starts_with("aria2.add")) return RpcOutcome{true, gid()};
    return RpcOutcome{true, "OK"};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    // Emptied for each row so that posts[0] is its request; the gid counter runs on across the
    // rows.
    aria2c_.posts.clear();
    call(c.method, c.params);
    ASSERT_EQ(aria2c_.posts.size(), 1u);
    EXPECT_EQ(aria2c_.posts[0]["params"][c.options_at]["max-tries"], c.forwarded);
  }

  // The gids follow from the table's order: a1 and a2 for the two addUri rows, a3 for the torrent,
  // a4 and a5 for the metalink, and c1 from changeOption. The global change names no download and
  // adds none.
  EXPECT_EQ(dispatcher_->retries().forever_tasks(),
            (std::set<std::string>{"00000000000000a1", "00000000000000a3", "00000000000000a4",
                                   "00000000000000a5", "00000000000000c1"}));
  // Asked while the global option is still 0, so a download's own count takes precedence over it.
  EXPECT_FALSE(dispatcher_->retries().forever_for("00000000000000a2"));  // its own 3 tries

  // aria2c holds the burst; a download set to retry forever (here the changed
  // one, and every one once the global option says so) reads 0.
  aria2c_.answer = [](const std::string&, const json&) {
    return RpcOutcome{true, json{{"max-tries", "5"}}};
  };
  EXPECT_EQ(call("aria2.getOption", json::array({"00000000000000c1"}))["result"]["max-tries"], "0");
  EXPECT_EQ(call("aria2.getGlobalOption", json::array())["result"]["max-tries"], "0");
  // The changes below have to be accepted by aria2c, so it answers "OK" again.
  aria2c_.answer = [](const std::string&, const json&) { return RpcOutcome{true, "OK"}; };
  // The caller now asks for 5, the same number that stands for 0 in aria2c. The value there cannot
  // tell the two apart, so the remembered choice has to be dropped here.
  call("aria2.changeOption", json::array({"00000000000000c1", json{{"max-tries", "5"}}}));
  call("aria2.changeGlobalOption", json::array({json{{"max-tries", "4"}}}));
  aria2c_.answer = [](const std::string&, const json&) {
    return RpcOutcome{true, json{{"max-tries", "5"}}};
  };
  EXPECT_EQ(call("aria2.getOption", json::array({"00000000000000c1"}))["result"]["max-tries"], "5");
  // The scripted reply still says 5, though 4 was set: once the global option is no longer 0,
  // aria2c's value is passed on as it is.
  EXPECT_EQ(call("aria2.getGlobalOption", json::array())["result"]["max-tries"], "5");
  EXPECT_FALSE(dispatcher_->retries().forever_tasks().contains("00000000000000c1"));
}

}  // namespace
}  // namespace vantoro
