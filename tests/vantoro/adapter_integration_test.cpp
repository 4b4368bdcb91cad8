// The built vantoro over a real aria2c, through its public port, with downloads
// from the local test server. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "aria2/model/torrent_inspection.h"
#include "aria2/model/tracker.h"
#include "support/child_guard.h"
#include "support/engine_fixture.h"
#include "support/fixtures.h"
#include "support/free_port.h"
#include "support/http_server.h"
#include "vantoro/torrent_maker.h"

// Drives the built program as a separate process and judges it from outside: by RPC replies,
// WebSocket notifications, exit status, the process table and the files it writes. Each test gets
// its own engine fixture, which is created but not running, so options are added first and take
// effect at start(). Stopping or killing the engine and starting it again on the same directory is
// how the persistence tests see what the session file kept. Results that arrive later are polled
// with eventually() or awaited on a notification client, which is connected before the event it
// waits for. RetryTest extends the fixture with a port that refuses connections and counts retries
// by reading the engine's log.
extern char** environ;

namespace kestrune::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls the condition every 25 ms on the steady clock, so a wall-clock change cannot stretch or
// cut the wait. The condition can run many times and must tolerate that. The timeout is checked
// between calls, so a slow condition, such as one that makes an RPC call, can overrun it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a timeout of zero still evaluates the condition once.
  return condition();
}

// Gone, or a zombie nobody reaped yet: either way no longer running.
bool process_gone(pid_t pid) {
  // An empty text is taken to mean that the /proc entry no longer exists, so the process has ended
  // and been reaped.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The process name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the search runs from the end. In "12 (a) b) Z 1" the last parenthesis is the one after b,
  // and the state letter is two characters further on.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Lower-case hex to RFC 4648 base32 (how some magnet links spell the info hash).
std::string hex_to_base32(const std::string& hex) {
  std::string bytes;
  // Takes two digits at a time, so an odd last digit is dropped. Text that does not start with a
  // hex digit makes std::stoi throw, which fails the test.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  // Read as unsigned char, because a byte of 0x80 or more held in a signed char would spread its
  // sign bits over the buffer.
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // Emits the top five unread bits while there are enough of them. For the bytes 01 23, the
    // first gives 1 >> 3 = 0, 'A', with three bits left; with the second the buffer is 0x123,
    // which gives 0x123 >> 6 = 4, 'E', then (0x123 >> 1) & 31 = 17, 'R', and one bit is left over.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // Leftover bits are dropped and no padding is added. A 20-byte info hash has 160 bits, which is
  // exactly 32 characters, so nothing is lost for the input used here.
  return out;
}

// Shared ground for the adapter tests. The engine member is destroyed before the SandboxTest base,
// so the fixture ends while the base's temporary directory object still exists.
class AdapterTest : public SandboxTest {
 protected:
  EngineFixture& engine() { return *engine_; }

  // Adds one download and returns its gid. The URL is wrapped in a list because aria2.addUri takes
  // a list of sources for the same file. No token is passed here, unlike in the raw bodies given
  // to post(), which carry their own.
  std::string add_uri(const std::string& url, json options = json::object()) {
    return engine()
        .result("aria2.addUri", json::array({json::array({url}), options}))
        .get<std::string>();
  }

  // Asks for the status key alone and converts it to a string. A reply without that key cannot be
  // converted and throws, so a lost task ends the test instead of comparing as an empty status.
  std::string status_of(const std::string& gid) {
    return engine().result("aria2.tellStatus",
                           json::array({gid, json::array({"status"})}))["status"];
  }

  // Built with the fixture but not started: a test first changes options or occupies ports and
  // then calls start() or spawn() itself.
  std::unique_ptr<EngineFixture> engine_ = std::make_unique<EngineFixture>(tmp_.path() / "engine");
};

TEST_F(AdapterTest, DownloadsFromALocalServerAndRelaysNotificationsToEveryWebSocket) {
  HttpServer server;
  const std::string body = pattern_bytes(512 * 1024, 7);
  server.serve_bytes("/file.bin", body);
  engine().start();
  // Both clients connect before the download is added, or the start notification could pass before
  // anyone listens. Two of them show that a notification goes to every open connection, not just
  // to one.
  EngineNotifications first(engine().rpc_port());
  EngineNotifications second(engine().rpc_port());

  const std::string gid = add_uri(server.url("/file.bin"));
  EXPECT_TRUE(first.wait_for("aria2.onDownloadStart", gid));
  EXPECT_TRUE(first.wait_for("aria2.onDownloadComplete", gid));
  EXPECT_TRUE(second.wait_for("aria2.onDownloadComplete", gid));
  EXPECT_EQ(status_of(gid), "complete");
  EXPECT_EQ(read_file(engine().download_dir() / "file.bin"), body);
  // aria2c's own log records land in vantoro.log.
  EXPECT_TRUE(eventually([&] {
    return read_file(engine().log_path()).find("Download complete") != std::string::npos;
  }));
}

TEST_F(AdapterTest, RefusesAWrongTokenLikeAria2) {
  engine().start();
  // Sent as a raw body so that the test chooses the token itself. The refusal has to show in two
  // places: the HTTP status and the JSON-RPC error object.
  const auto wrong = engine().post(
      R"({"jsonrpc":"2.0","id":"1","method":"aria2.getGlobalStat","params":["token:wrong"]})");
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_EQ(json::parse(wrong.body)["error"], (json{{"code", 1}, {"message", "Unauthorized"}}));
  const auto missing =
      engine().post(R"({"jsonrpc":"2.0","id":"2","method":"aria2.tellActive","params":[]})");
  EXPECT_EQ(json::parse(missing.body)["error"]["message"], "Unauthorized");
  // aria2 answers the method list without a token.
  const auto methods = engine().post(R"({"jsonrpc":"2.0","id":"3","method":"system.listMethods"})");
  EXPECT_EQ(methods.status, 200u);

  // The WebSocket path is checked apart from HTTP, since a refusal there has no status code and
  // shows only in the reply text.
  EngineNotifications ws(engine().rpc_port());
  ws.send(R"({"jsonrpc":"2.0","id":"4","method":"aria2.getVersion","params":["token:nope"]})");
  const auto reply = ws.next(10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::parse(*reply)["error"]["message"], "Unauthorized");
  // Sent on the same socket as the refused call: a wrong token fails that one request and leaves
  // the connection usable.
  ws.send(R"({"jsonrpc":"2.0","id":"5","method":"aria2.getVersion","params":["token:)" +
          engine().secret() + R"("]})");
  const auto ok = ws.next(10s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(json::parse(*ok)["result"]["product"], "Vantoro");
}

TEST_F(AdapterTest, GetVersionAndListMethodsCarryTheContract) {
  engine().start();
  const json version = engine().result("aria2.getVersion");
  EXPECT_EQ(version["product"], "Vantoro");
  EXPECT_EQ(version["rpcVersion"], "1.1.0");
  EXPECT_EQ(version["downloadFeatures"], json::array({"filename-hints"}));
  // This pins the aria2c release the tests run against. With another aria2c on the machine this
  // line fails although the adapter has not changed.
  EXPECT_EQ(version["version"], "1.36.0");  // aria2c's own members stay

  const std::vector<std::string> methods = engine().result("system.listMethods");
  const std::set<std::string> listed(methods.begin(), methods.end());
  for (const char* m :
       {"aria2.finishMedia", "aria2.retryMedia", "aria2.addBtPeers", "aria2.ed2kSearch",
        "aria2.forceBtRecheck", "aria2.getBtSessionStatus", "aria2.getBtTrackers",
        "aria2.getEd2kSearchResults", "aria2.replaceBtTrackers", "aria2.replaceBtWebSeeds",
        "aria2.inspectTorrent", "aria2.resolveFilename", "aria2.addUri", "aria2.tellStatus",
        "system.multicall"}) {
    EXPECT_TRUE(listed.contains(m)) << m;
  }
  // The set drops duplicates and the vector does not, so equal sizes prove that no method is
  // listed twice, for example once by aria2c and once by the adapter.
  EXPECT_EQ(listed.size(), methods.size());

  // ED2K goes to the engine's amuled (tested in its own namespaces); what is
  // wrong with a request is said before amuled is started at all.
  const json search = engine().call("aria2.ed2kSearch", json::array({"  "}));
  EXPECT_EQ(search["error"]["code"], 1);
  EXPECT_EQ(search["error"]["message"], "ED2K search keyword is empty");
  // The size field of this link is 0, which is refused like a missing size.
  const json ed2k = engine().call(
      "aria2.addUri",
      json::array({json::array({"ed2k://|file|a.iso|0|0123456789abcdef0123456789abcdef|/"})}));
  EXPECT_EQ(ed2k["error"]["message"],
            "Cannot add the ED2K link: the ED2K link has no valid file size");
  // A refused link must leave no task behind, so the waiting list is still empty.
  EXPECT_TRUE(engine().result("aria2.tellWaiting", json::array({0, 10})).empty());
}

TEST_F(AdapterTest, InspectsGeneratedTorrentsAsAria2cNumbersTheirFiles) {
  engine().start();
  // An empty path makes a torrent of one file named by the torrent itself; entries with paths make
  // one with several files. The two shapes are stored differently in the metainfo, so both go
  // through the same checks below.
  const auto single = make_torrent("single.bin", {{{}, pattern_bytes(40000, 1)}});
  const auto multi = make_torrent("pack", {{{"a", "one.bin"}, pattern_bytes(20000, 2)},
                                           {{"two.bin"}, pattern_bytes(30000, 3)},
                                           {{"a", "b", "three.bin"}, pattern_bytes(5, 4)}});
  for (const auto* t : {&single, &multi}) {
    const json reply = engine().call("aria2.inspectTorrent", json::array({base64(t->metainfo)}));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    auto read = aria2::read_torrent_inspection_json(reply["result"].dump());
    ASSERT_TRUE(read.has_value()) << read.error().display();
    const auto& inspection = **read;
    EXPECT_EQ(inspection.info_hash_v1, t->info_hash);

    // The same torrent added paused: aria2c's file numbers and paths match.
    const std::string gid =
        engine().result("aria2.addTorrent",
                        json::array({base64(t->metainfo), json::array(), json{{"pause", "true"}}}));
    const json files = engine().result("aria2.getFiles", json::array({gid}));
    // The sizes are asserted first, because the loop uses the same index for both lists.
    ASSERT_EQ(files.size(), inspection.files.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i]["index"], inspection.files[i].index);
      EXPECT_EQ(files[i]["path"], (engine().download_dir() / inspection.files[i].path).string());
      EXPECT_EQ(files[i]["length"], inspection.files[i].length);
      // Lengths travel as decimal strings, so they are summed as numbers and turned back into text
      // for the comparison. For the second torrent that is 20000 + 30000 + 5 = 50005.
      total += std::stoull(inspection.files[i].length);
    }
    EXPECT_EQ(inspection.total_length, std::to_string(total));
    EXPECT_EQ(engine().result("aria2.tellStatus",
                              json::array({gid, json::array({"infoHash"})}))["infoHash"],
              t->info_hash);
  }
  EXPECT_EQ(
      aria2::read_torrent_inspection_json(
          engine().result("aria2.inspectTorrent", json::array({base64(single.metainfo)})).dump())
          .value()
          ->mode,
      "single");

  // One input for each stage at which inspection can stop: not base64, base64 of something that is
  // not bencode, bencode that lacks the torrent's contents, and too much data. The last is valid
  // base64 for 9 MiB of zero bytes, so it shows that the size is reported ahead of what the
  // content would earn.
  const struct {
    json param;
    std::string kind;
  } bad[] = {
      {"%%%", "invalidBase64"},
      {base64("plain text, not bencode"), "invalidTorrent"},
      {base64(bencode(BDict{{"announce", "http://x"}})), "invalidTorrent"},
      {std::string(12 * 1024 * 1024, 'A'), "torrentTooLarge"},
  };
  for (const auto& [param, kind] : bad) {
    SCOPED_TRACE(kind);
    const json reply = engine().call("aria2.inspectTorrent", json::array({param}));
    EXPECT_EQ(reply["error"]["code"], 1);
    EXPECT_EQ(reply["error"]["data"]["kind"], kind);
  }
}

TEST_F(AdapterTest, MulticallMixesLocalAndForwardedCallsInOrder) {
  engine().start();
  const std::string token = "token:" + engine().secret();
  // Added paused, so its state cannot change while the batch runs and nothing contacts port 9.
  const std::string paused = engine().result(
      "aria2.addUri",
      json::array({json::array({"http://127.0.0.1:9/x.bin"}), json{{"pause", "true"}}}));
  const auto torrent = make_torrent("m.bin", {{{}, "payload"}});
  // Calls the adapter answers, calls aria2c answers and two that must fail are interleaved on
  // purpose: gathering the replies by origin would put them in the wrong places. Each entry
  // carries its own token, so one wrong token spoils one entry and not the batch.
  const json calls = json::array({
      json{{"methodName", "aria2.tellStatus"},
           {"params", {token, paused, json::array({"gid", "status"})}}},
      json{{"methodName", "aria2.inspectTorrent"}, {"params", {token, base64(torrent.metainfo)}}},
      json{{"methodName", "aria2.getVersion"}, {"params", {token}}},
      json{{"methodName", "aria2.getBtSessionStatus"}, {"params", {token}}},
      json{{"methodName", "aria2.tellStatus"}, {"params", {token, "00000000000000ff"}}},
      json{{"methodName", "aria2.getGlobalStat"}, {"params", {"token:wrong"}}},
      json{{"methodName", "aria2.resolveFilename"},
           {"params",
            {token, "http://h/dl?id=1",
             json::array({97,  116, 116, 97,  99, 104, 109, 101, 110, 116, 59,  32,  102,
                          105, 108, 101, 110, 97, 109, 101, 61,  120, 46,  122, 105, 112})}}},
      json{{"methodName", "aria2.getGlobalStat"}, {"params", {token}}},
  });
  const auto raw = engine().post(json{
      {"jsonrpc", "2.0"},
      {"id", 9},
      {"method", "system.multicall"},
      {"params", {calls}}}.dump());
  EXPECT_EQ(raw.status, 200u);
  const json reply = json::parse(raw.body);
  EXPECT_EQ(reply["id"], 9);
  const json& r = reply["result"];
  // Asserted, not just expected, because the lines below index up to r[7].
  ASSERT_EQ(r.size(), 8u) << reply.dump();
  // A call that worked is wrapped in a one-element array, hence the second [0]. A call that failed
  // is the bare error object, which is why r[4] and r[5] are read without it.
  EXPECT_EQ(r[0][0], (json{{"gid", paused}, {"status", "paused"}}));
  EXPECT_EQ(r[1][0]["infoHashV1"], torrent.info_hash);
  EXPECT_EQ(r[2][0]["product"], "Vantoro");
  EXPECT_EQ(r[3][0]["utpPeers"], "0");  // answered by the adapter itself
  EXPECT_EQ(r[4]["code"], 1);
  EXPECT_NE(r[4]["message"].get<std::string>().find("00000000000000ff"), std::string::npos);
  EXPECT_EQ(r[5]["message"], "Unauthorized");
  EXPECT_EQ(r[6][0], "x.zip");
  // A paused download counts as waiting. The count of 1 also shows that inspecting the torrent in
  // the same batch did not add it as a task.
  EXPECT_EQ(r[7][0]["numWaiting"], "1");
}

TEST_F(AdapterTest, RefusesOverRpcTheOptionsThatWriteFilesRunProgramsOrMoveTheServer) {
  engine().start();
  const std::string url = "http://127.0.0.1:9/x.bin";
  // The changeOption case at the end of the table needs a gid that exists; with an unknown one the
  // error would be about the gid and not about the option.
  const std::string paused = add_uri(url, json{{"pause", "true"}});
  const auto torrent = make_torrent("t.bin", {{{}, "payload"}});
  // A path inside the sandbox that the test itself does not create, so finding a file there later
  // would prove that one of the options took effect.
  const std::string victim = (tmp_.path() / "victim.sh").string();
  struct Case {
    std::string method;
    json params;
    std::string option;
  };
  // Covers each call here that accepts options: global, per URI, per torrent, per metalink and on
  // an existing task. The out values leave the directory in three ways: directly, after going down
  // first (a/../../ amounts to ../), and by an absolute path. The dir value has a zero byte in the
  // middle, where code that reads C strings would stop and see a harmless path.
  const std::vector<Case> cases{
      {"aria2.changeGlobalOption", json::array({{{"save-session", victim}}}), "save-session"},
      {"aria2.changeGlobalOption", json::array({{{"log", victim}}}), "log"},
      {"aria2.changeGlobalOption", json::array({{{"on-download-complete", "/bin/sh"}}}),
       "on-download-complete"},
      {"aria2.changeGlobalOption", json::array({{{"rpc-secret", "mine"}}}), "rpc-secret"},
      {"aria2.changeGlobalOption", json::array({{{"stop-with-process", "1"}}}),
       "stop-with-process"},
      {"aria2.changeGlobalOption", json::array({{{"dht-file-path", victim}}}), "dht-file-path"},
      {"aria2.addUri", json::array({json::array({url}), {{"on-download-start", "/bin/touch"}}}),
       "on-download-start"},
      {"aria2.addUri", json::array({json::array({url}), {{"server-stat-of", victim}}}),
       "server-stat-of"},
      {"aria2.addUri", json::array({json::array({url}), {{"out", "../escaped.bin"}}}), "out"},
      {"aria2.addUri", json::array({json::array({url}), {{"out", "a/../../escaped.bin"}}}), "out"},
      {"aria2.addUri", json::array({json::array({url}), {{"out", victim}}}), "out"},
      {"aria2.addUri",
       json::array({json::array({url}), {{"dir", engine().download_dir().string() + '\0' + "x"}}}),
       "dir"},
      {"aria2.addTorrent",
       json::array({base64(torrent.metainfo), json::array(), {{"save-cookies", victim}}}),
       "save-cookies"},
      {"aria2.addTorrent",
       json::array({base64(torrent.metainfo), json::array(), {{"index-out", "1=../../t.bin"}}}),
       "index-out"},
      {"aria2.addMetalink", json::array({base64("<metalink/>"), {{"input-file", victim}}}),
       "input-file"},
      {"aria2.changeOption", json::array({paused, {{"netrc-path", victim}}}), "netrc-path"},
  };
  for (const auto& [method, params, option] : cases) {
    SCOPED_TRACE(method + " " + option);
    const json reply = engine().call(method, params);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], 1);
    const std::string message = reply["error"]["message"];
    // The space after the name matters: "Option log " does not match a message about log-level, so
    // the refusal has to name exactly this option.
    EXPECT_NE(message.find("Option " + option + " "), std::string::npos) << message;
  }
  // The same refusal inside system.multicall; the other call goes through.
  const std::string token = "token:" + engine().secret();
  // Here the refused call comes first, so the second result also proves that a refusal does not
  // end the batch.
  const auto raw = engine().post(
      json{{"jsonrpc", "2.0"},
           {"id", 3},
           {"method", "system.multicall"},
           {"params",
            {json::array({json{{"methodName", "aria2.changeGlobalOption"},
                               {"params", {token, {{"save-session", victim}}}}},
                          json{{"methodName", "aria2.getVersion"}, {"params", {token}}}})}}}
          .dump());
  const json multi = json::parse(raw.body)["result"];
  ASSERT_EQ(multi.size(), 2u) << raw.body;
  EXPECT_NE(multi[0]["message"].get<std::string>().find("save-session"), std::string::npos);
  EXPECT_EQ(multi[1][0]["product"], "Vantoro");

  // Nothing was taken: a save writes the session where the configuration says.
  EXPECT_EQ(engine().result("aria2.saveSession"), "OK");
  EXPECT_FALSE(std::filesystem::exists(victim));
  EXPECT_NE(engine().result("aria2.getGlobalOption")["save-session"], victim);
  // What the program itself sends still goes through.
  const json sent =
      engine().call("aria2.addUri", json::array({json::array({url}),
                                                 {{"pause", "true"},
                                                  {"out", "sub/name.bin"},
                                                  {"dir", engine().download_dir().string()},
                                                  {"header", json::array({"X-A: 1"})},
                                                  {"max-tries", "3"}}}));
  EXPECT_TRUE(sent.contains("result")) << sent.dump();
  EXPECT_EQ(
      engine().call(
          "aria2.changeGlobalOption",
          json::array({{{"log-level", "info"}, {"max-overall-download-limit", "0"}}}))["result"],
      "OK");
}

TEST_F(AdapterTest, KillNineOfTheAdapterLeavesNoAria2cBehind) {
  engine().start();
  const std::string gid = engine().result(
      "aria2.addUri",
      json::array({json::array({"http://127.0.0.1:9/kept.bin"}), json{{"pause", "true"}}}));
  // The child is looked up while the adapter lives; once the adapter is dead, the child is no
  // longer listed under it.
  const auto children = engine().children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(read_file("/proc/" + std::to_string(children[0]) + "/cmdline").find("aria2c"),
            std::string::npos);

  engine().kill_hard();
  // Polled, since the child ends some time after its parent.
  EXPECT_TRUE(eventually([&] { return process_gone(children[0]); }, 5s));
  // The add was in the session before it was answered.
  EXPECT_NE(read_file(engine().session_path()).find(gid), std::string::npos);
  // And the engine lock went with it: the next engine starts at once.
  engine().start();
  // Shows that the restarted engine loaded the entry, not merely that the gid stands in the file.
  EXPECT_EQ(status_of(gid), "paused");
}

TEST_F(AdapterTest, RestartWithTheSameConfRestoresUnfinishedTasksFromTheSession) {
  HttpServer server;
  server.serve_slow("/slow.bin", pattern_bytes(4 * 1024 * 1024, 9), 64 * 1024);
  engine().start();
  const std::string paused =
      engine().result("aria2.addUri", json::array({json::array({server.url("/slow.bin")}),
                                                   json{{"pause", "true"}, {"out", "p.bin"}}}));
  const std::string active = add_uri(server.url("/slow.bin"), json{{"out", "a.bin"}});
  // The stop has to hit a transfer in progress; stopped earlier, the task might not have begun.
  ASSERT_TRUE(eventually([&] { return status_of(active) == "active"; }));
  engine().stop();
  // A zero wait works because stop() has to have seen the process end already. Status 0 tells an
  // orderly stop from a crash.
  EXPECT_EQ(engine().wait_exit(0ms), 0);
  EXPECT_TRUE(engine().children().empty());
  // The session holds secrets (headers, passwords): only the owner may read it.
  struct stat st {};
  ASSERT_EQ(::stat(engine().session_path().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions, so 0600 means
  // read and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  engine().start();
  const json waiting =
      engine().result("aria2.tellWaiting", json::array({0, 10, json::array({"gid", "status"})}));
  const json running =
      engine().result("aria2.tellActive", json::array({json::array({"gid", "status"})}));
  // The two lists are merged because a restored download may be active or still waiting at this
  // moment; what counts is that it is there. The paused one has its state checked separately.
  std::set<std::string> gids;
  for (const auto& t : waiting) gids.insert(t["gid"]);
  for (const auto& t : running) gids.insert(t["gid"]);
  EXPECT_TRUE(gids.contains(paused));
  EXPECT_TRUE(gids.contains(active));
  EXPECT_EQ(status_of(paused), "paused");
}

// A download that logs in: its password is in no saved session and in no
// option reply; after a restart it waits paused until the password comes back
// and then completes byte for byte.
TEST_F(AdapterTest, PasswordsStayOutOfTheSessionAndComeBackAfterARestart) {
  HttpServer server;
  const std::string body = pattern_bytes(512 * 1024, 5);
  // Served slowly so that the download is still unfinished when the session is saved and the
  // engine stops.
  server.serve_slow("/secret.bin", body, 64 * 1024,
                    ResourceOptions{.auth = BasicAuth{"alice", "s3cr3t-pass"}});
  engine().start();
  const std::string gid =
      add_uri(server.url("/secret.bin"),
              json{{"out", "secret.bin"}, {"http-user", "alice"}, {"http-passwd", "s3cr3t-pass"}});
  ASSERT_TRUE(eventually([&] { return status_of(gid) == "active"; }));
  EXPECT_EQ(engine().result("aria2.saveSession"), "OK");
  // The gid has to be present as well, or a session file that is empty or not yet written would
  // pass as free of the password. The option name is searched for too, so an entry with an empty
  // or altered password also fails.
  const auto session_clean = [&] {
    const std::string text = read_file(engine().session_path());
    return text.find(gid) != std::string::npos && text.find("s3cr3t-pass") == std::string::npos &&
           text.find("http-passwd") == std::string::npos;
  };
  EXPECT_TRUE(eventually(session_clean, 5s));
  const json options = engine().result("aria2.getOption", json::array({gid}));
  EXPECT_EQ(options.value("http-user", ""), "alice");
  // Left out of the reply altogether, not returned empty, while the user name just above is still
  // readable.
  EXPECT_FALSE(options.contains("http-passwd"));

  engine().stop();
  EXPECT_EQ(engine().wait_exit(0ms), 0);
  EXPECT_TRUE(session_clean());

  engine().start();
  EXPECT_EQ(status_of(gid), "paused");
  // There is no unpause call here: handing back the password is what sets the task going again.
  EXPECT_EQ(engine().result("aria2.changeOption",
                            json::array({gid, json{{"http-passwd", "s3cr3t-pass"}}})),
            "OK");
  ASSERT_TRUE(eventually([&] { return status_of(gid) == "complete"; }, 30s));
  EXPECT_EQ(read_file(engine().download_dir() / "secret.bin"), body);
  EXPECT_EQ(read_file(engine().session_path()).find("s3cr3t-pass"), std::string::npos);
}

TEST_F(AdapterTest, StopsCleanlyOnShutdownAndOnSigterm) {
  engine().start();
  const auto children = engine().children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(engine().result("aria2.shutdown"), "OK");
  EXPECT_EQ(engine().wait_exit(15s), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(children[0]); }, 5s));

  engine().start();
  const auto again = engine().children();
  ASSERT_EQ(again.size(), 1u);
  engine().stop();
  EXPECT_EQ(engine().wait_exit(0ms), 0);
  // No polling here, unlike after the shutdown call above: by the time stop() returns, the child
  // must already have ended.
  EXPECT_TRUE(process_gone(again[0]));
  EXPECT_NE(read_file(engine().log_path()).find("Serialized session"), std::string::npos);
}

TEST_F(AdapterTest, ExitsWithAnErrorWhenAria2cDiesUnderIt) {
  engine().start();
  const auto children = engine().children();
  ASSERT_EQ(children.size(), 1u);
  ::kill(children[0], SIGKILL);
  const auto status = engine().wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  // Status 1 lets whoever started the adapter tell this end from a requested stop, which gives 0.
  // The reason goes to standard error and names signal 9, the SIGKILL sent above.
  EXPECT_EQ(*status, 1);
  EXPECT_NE(engine().stderr_text().find("aria2c exited unexpectedly (signal 9)"),
            std::string::npos);
}

TEST_F(AdapterTest, DownloadsToTheXdgDownloadDirectoryWhenNoneIsConfigured) {
  const auto home = tmp_.path() / "home";
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // Keeps the conf from naming a directory, since one named there would leave no default to look
  // up.
  engine().options().write_dir = false;
  // Points the lookup at the sandbox, so the settings of the person who runs the tests play no
  // part. $HOME in the file has to be expanded with this value, which gives home/Fetched.
  engine().options().environment = {{"HOME", home.string()},
                                    {"XDG_CONFIG_HOME", (home / ".config").string()}};
  engine().start();
  EXPECT_EQ(engine().result("aria2.getGlobalOption")["dir"], (home / "Fetched").string());
}

TEST_F(AdapterTest, EndsWhenTheStopWithProcessEnds) {
  // A process that merely exists. The adapter is told its pid and must end when that pid does,
  // long before the 60 seconds run out.
  ChildGuard owner({"sleep", "60"});
  ASSERT_GT(owner.pid(), 0);
  engine().options().options.emplace_back("stop-with-process", std::to_string(owner.pid()));
  engine().start();
  const auto children = engine().children();
  ASSERT_EQ(children.size(), 1u);
  owner.end(SIGKILL);
  // Status 0, because the end of the watched process is an ordinary reason to stop, unlike the
  // death of aria2c, which gives 1.
  EXPECT_EQ(engine().wait_exit(10s), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(children[0]); }, 5s));
}

// Holds a port for TCP and UDP on every IPv4 address, like another program would.
class PortHog {
 public:
  // Binds both sockets to the same port and leaves the outcome in ok_ instead of throwing. The
  // steps are chained, so the first failure skips the rest; a test has to check ok() before it
  // relies on the port being taken.
  explicit PortHog(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ok_ = ::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(tcp_, 1) == 0 &&
          ::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PortHog() {
    ::close(tcp_);
    ::close(udp_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int tcp_ = -1;
  int udp_ = -1;
  bool ok_ = false;
};

TEST_F(AdapterTest, EchoesBitTorrentBindFailuresOnItsStandardOutput) {
  PortHog hog(engine().listen_port());
  ASSERT_TRUE(hog.ok());
  // DHT on, so its port (the BitTorrent port) is bound too; no bootstrap nodes, no traffic.
  engine().options().options.emplace_back("enable-dht", "true");
  engine().start();
  // aria2c opens its BitTorrent port with the first BitTorrent download, so a magnet is added just
  // to bring the bind about. The hash is made up and nothing has to be downloaded.
  add_uri("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
  const std::string port = std::to_string(engine().listen_port());
  EXPECT_TRUE(eventually([&] {
    const auto out = engine().stdout_text();
    return out.find("IPv4 BitTorrent: failed to bind TCP port " + port) != std::string::npos &&
           out.find("IPv4 DHT: failed to bind UDP port " + port) != std::string::npos;
  }));
  // Only the bind failures reach standard output, without colours; the log goes to the file.
  const std::string out = engine().stdout_text();
  // A log level tag or an escape character would mean that ordinary log lines or terminal colours
  // reached this stream, where a reader looks for the bind lines as plain text.
  EXPECT_EQ(out.find("[NOTICE]"), std::string::npos);
  EXPECT_EQ(out.find("\x1b["), std::string::npos);
}

TEST_F(AdapterTest, ATakenRpcPortEndsTheAdapterWithAnRpcLine) {
  PortHog hog(engine().rpc_port());
  ASSERT_TRUE(hog.ok());
  // spawn() and not start(), because this process is meant to end by itself and will not become
  // ready to answer.
  engine().spawn();
  const auto status = engine().wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(engine().stdout_text().find("IPv4 RPC: failed to bind TCP port " +
                                        std::to_string(engine().rpc_port())),
            std::string::npos);
}

TEST_F(AdapterTest, PassesAria2cRefusalOnAndExitsNonZero) {
  // Not a number, so aria2c itself rejects the conf when it reads it.
  engine().options().options.emplace_back("max-tries", "true");
  engine().spawn();
  const auto status = engine().wait_exit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string err = engine().stderr_text();
  EXPECT_NE(err.find("max-tries"), std::string::npos) << err;
  // The message has to lead the user to a file they can open and edit. A /dev/fd/ path names a
  // descriptor of a process that has already ended, so it must not appear.
  EXPECT_NE(err.find(engine().conf_path().string()), std::string::npos) << err;
  EXPECT_EQ(err.find("/dev/fd/"), std::string::npos) << err;
}

TEST_F(AdapterTest, LimitsRequestBodies) {
  engine().options().options.emplace_back("rpc-max-request-size", "2K");
  engine().start();
  // The 4096 filler characters alone are twice the 2K limit of 2048 bytes, whatever the rest of
  // the body adds.
  const json big{{"jsonrpc", "2.0"},
                 {"id", "1"},
                 {"method", "aria2.getVersion"},
                 {"params", {"token:" + engine().secret(), std::string(4096, 'x')}}};
  EXPECT_EQ(engine().post(big.dump()).status, 413u);
  // An ordinary request right after the refused one: the limit applies to one request and the
  // server keeps answering.
  EXPECT_EQ(engine().result("aria2.getVersion")["product"], "Vantoro");
}

TEST_F(AdapterTest, NamesDownloadsAfterTheSanitisedFilenameHint) {
  HttpServer server;
  server.serve_bytes("/download", "hinted");
  engine().start();
  // Only the last part of the hinted path may become the name, so the leading directories are
  // dropped while the space inside the name stays.
  const std::string gid = add_uri(
      server.url("/download?id=3"),
      json{{"filename-hint", "../../escape/Report 2024.pdf"}, {"filename-hint-source", "browser"}});
  ASSERT_TRUE(eventually([&] { return status_of(gid) == "complete"; }));
  EXPECT_EQ(read_file(engine().download_dir() / "Report 2024.pdf"), "hinted");
  EXPECT_FALSE(std::filesystem::exists(engine().root() / "escape"));

  const std::string disposition = "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf";
  json bytes = json::array();
  // The header goes over as a list of byte values, since JSON text has to be valid UTF-8 and
  // header bytes need not be. The unsigned type keeps each value within 0 to 255.
  for (unsigned char c : disposition) bytes.push_back(c);
  EXPECT_EQ(engine().result("aria2.resolveFilename", json::array({"https://h/x", bytes})),
            "r\xc3\xa9sum\xc3\xa9.pdf");
  // With no header the name comes from the URL: the last path segment, without the query and with
  // %20 decoded, so "b%20c.tar.gz?x=1" becomes "b c.tar.gz".
  EXPECT_EQ(engine().result("aria2.resolveFilename",
                            json::array({"https://h/a/b%20c.tar.gz?x=1", json::array()})),
            "b c.tar.gz");
}

TEST_F(AdapterTest, ReportsTrackersFromTheAnnounceList) {
  engine().start();
  const std::string gid = engine().result(
      "aria2.addUri",
      json::array(
          {json::array({"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"
                        "&tr=http%3A%2F%2F127.0.0.1%3A9%2Fannounce&tr=udp%3A%2F%2F127.0.0.1%3A9"}),
           json{{"pause", "true"}}}));
  const json trackers = engine().result("aria2.getBtTrackers", json::array({gid}));
  auto read = aria2::read_bt_tracker_list_json(trackers.dump());
  ASSERT_TRUE(read.has_value()) << read.error().display();
  std::set<std::string> urls;
  // The download is paused and has asked no tracker, so there is no seeder count to show; the
  // message still has to be present. The set ignores order and compares the decoded addresses with
  // the percent-encoded ones in the magnet.
  for (const auto& t : **read) {
    urls.insert(t.url);
    EXPECT_EQ(t.seeders, "");
    ASSERT_TRUE(t.message.has_value());
  }
  EXPECT_EQ(urls, (std::set<std::string>{"http://127.0.0.1:9/announce", "udp://127.0.0.1:9"}));
}

// --- BitTorrent file selection, with a real swarm on loopback ---------------------

// A minimal HTTP tracker (BEP 3, compact peers) on the local test server.
void serve_tracker(HttpServer& server, std::mutex& mutex, std::set<std::uint16_t>& ports) {
  // Remembers each announced port and answers with the full list so far, the caller's own port
  // included. Peers that announce one after the other find each other this way, the earlier one at
  // its next announce.
  server.handle("/announce", [&](const HttpRequestRecord& r) {
    const auto at = r.target.find("port=");
    std::string peers;
    {
      std::lock_guard lock(mutex);
      // std::stoi stops at the first character that is not a digit, so the parameters after the
      // port do no harm. A request without a port still gets the list.
      if (at != std::string::npos)
        ports.insert(static_cast<std::uint16_t>(std::stoi(r.target.substr(at + 5))));
      for (auto port : ports) {
        // The length is given because the literal contains zero bytes; without it the string would
        // end after 0x7f. Each peer takes six bytes: four of address and two of port, high byte
        // first, so port 6881 (0x1ae1) is written as 1a e1.
        peers += std::string("\x7f\x00\x00\x01", 4);
        peers += static_cast<char>(port >> 8);
        peers += static_cast<char>(port & 0xff);
      }
    }
    // An interval of 1 asks clients to come back after a second, so whichever side announced first
    // soon learns of the other and the test does not sit out a long tracker interval.
    return HttpReply{
        200, {{"Content-Type", "text/plain"}}, bencode(BDict{{"interval", 1}, {"peers", peers}})};
  });
}

TEST_F(AdapterTest, ADuplicateInfoHashIsRefusedAndNeverTakesTheOriginalsPlace) {
  engine().options().options.emplace_back("force-save", "true");
  engine().start();
  const auto torrent =
      make_torrent("dup", {{{"one.bin"}, pattern_bytes(30000, 5)}}, "http://127.0.0.1:9/announce");
  // Neither the download directory nor the second task's own exists yet.
  ASSERT_FALSE(std::filesystem::exists(engine().download_dir()));
  const std::string original =
      engine()
          .result("aria2.addTorrent", json::array({base64(torrent.metainfo)}))
          .get<std::string>();
  const auto other = make_torrent("other", {{{"two.bin"}, pattern_bytes(20000, 6)}},
                                  "http://127.0.0.1:9/announce");
  const auto other_dir = engine().root() / "elsewhere" / "deep";
  // An unrelated download, paused and with a directory of its own, so that the checks after the
  // restart can show that entries keep their own gid, state and directory.
  const std::string kept = engine().result(
      "aria2.addTorrent", json::array({base64(other.metainfo), json::array(),
                                       json{{"dir", other_dir.string()}, {"pause", "true"}}}));

  // The same info hash as a magnet (hex and base32) and as the torrent again.
  const std::string expected = "InfoHash " + torrent.info_hash + " is already registered.";
  // The hash is spelled in hex, in base32 after another magnet parameter, and inside the torrent
  // itself. The error quotes the same hex form for each, so the spellings have to be brought to
  // one form before they are compared.
  const std::vector<json> adds{
      json::array({"aria2.addUri",
                   json::array({json::array({"magnet:?xt=urn:btih:" + torrent.info_hash})})}),
      json::array({"aria2.addUri", json::array({json::array({"magnet:?dn=x&xt=urn:btih:" +
                                                             hex_to_base32(torrent.info_hash)})})}),
      json::array({"aria2.addTorrent", json::array({base64(torrent.metainfo)})}),
  };
  for (const auto& add : adds) {
    SCOPED_TRACE(add.dump());
    const json reply = engine().call(add[0].get<std::string>(), add[1]);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["message"], expected);
  }
  // Reads as active/waiting/stopped: the original, the paused one, and no failed task. A duplicate
  // that was let in and failed afterwards would show up as 1 stopped.
  const json stat = engine().result("aria2.getGlobalStat");
  EXPECT_EQ(stat["numActive"].get<std::string>() + "/" + stat["numWaiting"].get<std::string>() +
                "/" + stat["numStopped"].get<std::string>(),
            "1/1/0");

  engine().stop();
  EXPECT_EQ(engine().wait_exit(0ms), 0);
  const std::string saved = read_file(engine().session_path());
  // None of the refused magnets was written down, so they cannot come back at the next start and
  // compete with the original for its info hash.
  EXPECT_EQ(saved.find("magnet:"), std::string::npos) << saved;
  engine().start();
  // Both come back from the session under their own gids, the original with its info hash.
  const json keys = json::array({"status", "infoHash", "dir"});
  const json back = engine().result("aria2.tellStatus", json::array({original, keys}));
  EXPECT_EQ(back["infoHash"], torrent.info_hash) << saved;
  EXPECT_NE(back["status"], "error");
  const json paused = engine().result("aria2.tellStatus", json::array({kept, keys}));
  EXPECT_EQ(paused["infoHash"], other.info_hash) << saved;
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["dir"], other_dir.string());
  const json after = engine().result("aria2.getGlobalStat");
  EXPECT_EQ(after["numStopped"], "0");
}

TEST_F(AdapterTest, KeepsTheSessionAsItWasAndLogsDownloadsAria2cDidNotLoad) {
  // Two entries, each with its options on indented lines. The second has no usable address, so
  // aria2c loads just the first, and the log line awaited below counts 1 of 2.
  const std::string session =
      "http://127.0.0.1:9/good.bin\n"
      " gid=00000000000000a1\n"
      " pause=true\n"
      "not a uri at all\n"
      " gid=00000000000000a2\n";
  write_file(engine().session_path(), session);
  engine().start();
  EXPECT_EQ(read_file(engine().session_path().string() + ".previous"), session);
  struct stat st {};
  ASSERT_EQ(::stat((engine().session_path().string() + ".previous").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(eventually(
      [&] {
        return read_file(engine().log_path()).find("session: aria2c loaded 1 of the 2 downloads") !=
               std::string::npos;
      },
      10s))
      << read_file(engine().log_path());

  // The next start keeps what this engine saved, one generation deep.
  engine().stop();
  // Read between stop and start, when it can no longer change; the copy made by the next start has
  // to equal this text and not the one from the first start.
  const std::string saved = read_file(engine().session_path());
  engine().start();
  EXPECT_EQ(read_file(engine().session_path().string() + ".previous"), saved);
}

TEST_F(AdapterTest, MagnetFollowerAwaitsFileSelectionUntilAFileIsSelected) {
  HttpServer tracker;
  std::mutex mutex;
  std::set<std::uint16_t> peers;
  serve_tracker(tracker, mutex, peers);
  const std::string first = pattern_bytes(100000, 21);
  const std::string second = pattern_bytes(50000, 22);
  const auto torrent = make_torrent("pair", {{{"first.bin"}, first}, {{"second.bin"}, second}},
                                    tracker.url("/announce"));
  const auto seed_dir = tmp_.path() / "seed";
  // aria2c looks for the files of a multi-file torrent in a directory named after the torrent, so
  // the content is laid out that way for the seeder to find it complete.
  write_file(seed_dir / "pair" / "first.bin", first);
  write_file(seed_dir / "pair" / "second.bin", second);
  write_file(tmp_.path() / "pair.torrent", torrent.metainfo);
  // A second aria2c that holds the content. The integrity check lets it find its files complete,
  // ratio 0 keeps it seeding, and with DHT, local discovery and peer exchange off the tracker is
  // the one place where peers meet. It watches the test's pid, so it ends even if the test
  // crashes.
  ChildGuard seeder({"aria2c", "--dir=" + seed_dir.string(), "--check-integrity=true",
                     "--seed-ratio=0", "--enable-dht=false", "--bt-enable-lpd=false",
                     "--enable-peer-exchange=false",
                     "--listen-port=" + std::to_string(free_tcp_port()), "--quiet=true",
                     "--stop-with-process=" + std::to_string(::getpid()),
                     (tmp_.path() / "pair.torrent").string()});
  ASSERT_GT(seeder.pid(), 0);

  engine().start();
  const std::string magnet =
      "magnet:?xt=urn:btih:" + torrent.info_hash + "&tr=" + tracker.url("/announce");
  // seed-time 0: finished means complete, not seeding on.
  const std::string metadata_gid =
      add_uri(magnet, json{{"pause-metadata", "true"}, {"seed-time", "0"}});
  std::string follower;
  ASSERT_TRUE(eventually(
      [&] {
        // A magnet turns into two tasks: one that fetches the metadata and a follower, with a gid
        // of its own, for the content. The follower is recognised by its "following" key, and it
        // is looked for among the waiting tasks because pause-metadata keeps it paused.
        for (const auto& t : engine().result(
                 "aria2.tellWaiting", json::array({0, 10, json::array({"gid", "following"})}))) {
          if (t.value("following", "") == metadata_gid) follower = t["gid"];
        }
        return !follower.empty();
      },
      30s))
      << "tracker saw " << tracker.request_count("/announce") << " announces\n"
      << engine().call("aria2.tellStatus", json::array({metadata_gid})).dump() << "\n"
      << read_file(engine().log_path()).substr(0, 20000);

  const json task = engine().result("aria2.tellStatus", json::array({follower}));
  EXPECT_EQ(task["status"], "paused");
  EXPECT_EQ(task["bittorrent"]["fileSelectionState"], "awaiting");
  // With a key list, only the keys asked for come back.
  const json listed = engine().result("aria2.tellWaiting",
                                      json::array({0, 10, json::array({"gid", "bittorrent"})}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].contains("status"));
  EXPECT_EQ(listed[0]["bittorrent"]["fileSelectionState"], "awaiting");

  EXPECT_EQ(
      engine().result("aria2.changeOption", json::array({follower, json{{"select-file", "2"}}})),
      "OK");
  EXPECT_EQ(
      engine().result(
          "aria2.tellStatus",
          json::array({follower, json::array({"bittorrent"})}))["bittorrent"]["fileSelectionState"],
      "none");
  const json remembered = json::parse(read_file(engine().state_dir() / "file-selection.json"));
  // Both gids are remembered: the follower the choice was made on and the metadata task it came
  // from.
  EXPECT_EQ(remembered["selected"], json::array({follower, metadata_gid}));
  EXPECT_EQ(engine().result("aria2.getOption", json::array({follower}))["pause-metadata"], "false");

  // Choosing files does not start the download; it is still paused and has to be released.
  EXPECT_EQ(engine().result("aria2.unpause", json::array({follower})), follower);
  ASSERT_TRUE(eventually([&] { return status_of(follower) == "complete"; }, 30s))
      << engine()
             .call("aria2.tellStatus",
                   json::array({follower, json::array({"status", "completedLength", "connections",
                                                       "errorMessage", "numSeeders"})}))
             .dump()
      << "\n"
      << tracker.request_count("/announce") << "\n"
      << read_file(engine().log_path()).substr(0, 30000);
  // Only the chosen file is compared, since nothing requires first.bin to be complete.
  EXPECT_EQ(read_file(engine().download_dir() / "pair" / "second.bin"), second);
}

// CPU ticks (user + system) a process has used so far; 0 once it is gone.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // The text starts at the state letter, just past the name, so a name that contains spaces cannot
  // shift the field numbers counted below.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// With max-tries=0 aria2c retries a refused connection at once, forever, at a
// whole core; the adapter paces the retries by retry-wait instead.
TEST_F(AdapterTest, RetriesARefusedDownloadForeverWithoutBurningCpu) {
  engine().options().options.emplace_back("max-tries", "0");
  engine().options().options.emplace_back("retry-wait", "2");
  engine().start();
  EngineNotifications events(engine().rpc_port());
  // Held bound, so no other test's server can take the port while this one waits.
  RefusingPort refusing;
  const std::uint16_t port = refusing.port();
  const std::string gid = add_uri("http://127.0.0.1:" + std::to_string(port) + "/late.bin");

  // Both processes are measured, so work that merely moved from aria2c into the adapter would
  // still be seen.
  std::vector<pid_t> engine_pids = engine().children();
  engine_pids.push_back(engine().pid());
  const auto ticks = [&] {
    long sum = 0;
    for (pid_t pid : engine_pids) sum += cpu_ticks(pid);
    return sum;
  };
  const long before = ticks();
  std::this_thread::sleep_for(10s);
  const long used = ticks() - before;
  // _SC_CLK_TCK is the number of ticks in one CPU second, so the limit is a tenth of one core over
  // the ten seconds. A loop that kept a core busy would use about ten times that.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK)) << used << " ticks in 10 s";
  // The failures in between are not announced as the task's end.
  while (const auto message = events.next(0ms)) {
    EXPECT_EQ(message->find("aria2.onDownloadError"), std::string::npos) << *message;
  }

  // Once something listens there, the same task gets its file.
  const std::string body = pattern_bytes(64 * 1024, 3);
  // The port has to be released before the server can bind it. The task keeps its URL, so the
  // server must listen on this very port.
  refusing.release();
  HttpServer server(2, port);
  server.serve_bytes("/late.bin", body);
  EXPECT_TRUE(events.wait_for("aria2.onDownloadComplete", gid, 20s));
  EXPECT_EQ(status_of(gid), "complete");
  EXPECT_EQ(read_file(engine().download_dir() / "late.bin"), body);
}

}  // namespace
}  // namespace kestrune::testing

namespace kestrune::testing {
namespace {

// Downloads the adapter retries itself, against a port nothing listens on.
class RetryTest : public AdapterTest {
 protected:
  // Adds the options before the start, since they are written for the engine to read as it comes
  // up. With forever set to false no max-tries is added, and the conf default or whatever the test
  // put in beforehand applies.
  void start_retrying(std::string_view retry_wait, bool forever = true) {
    if (forever) engine().options().options.emplace_back("max-tries", "0");
    engine().options().options.emplace_back("retry-wait", std::string(retry_wait));
    engine().start();
  }

  std::string dead_url(std::string_view name) {
    return "http://127.0.0.1:" + std::to_string(dead_port_) + "/" + std::string(name);
  }

  // How often the adapter has put `gid` back for another try.
  std::size_t holds_of(const std::string& gid) {
    const std::string log = read_file(engine().log_path());
    // Relies on the wording of the adapter's log line: if that text changes, the count stays 0 and
    // the tests that wait for it time out. The log carries on across a restart, so a test that
    // restarts takes the count beforehand and waits for one more.
    const std::string line = "download " + gid + " failed on the network";
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }

  // Waits for at least this many holds in total since the log began, not for new ones since the
  // call.
  bool held(const std::string& gid, std::size_t times = 1) {
    return eventually([&] { return holds_of(gid) >= times; }, 20s);
  }

  // The program's view: one multicall of the three lists, as its snapshot reads them.
  std::map<std::string, std::string> snapshot() {
    const std::string token = "token:" + engine().secret();
    const json calls = json::array({
        json{{"methodName", "aria2.tellActive"}, {"params", {token}}},
        json{{"methodName", "aria2.tellWaiting"}, {"params", {token, 0, 1000}}},
        json{{"methodName", "aria2.tellStopped"}, {"params", {token, 0, 1000}}},
    });
    const auto raw = engine().post(json{
        {"jsonrpc", "2.0"},
        {"id", "snapshot"},
        {"method", "system.multicall"},
        {"params", {calls}}}.dump());
    // at() throws when the batch as a whole failed. list.at(0) below does the same for a failed
    // part, which is an object and not a one-element array, so a refused call cannot pass as an
    // empty list.
    const json lists = json::parse(raw.body).at("result");
    std::map<std::string, std::string> status;
    for (const auto& list : lists) {
      for (const auto& task : list.at(0)) {
        const std::string gid = task["gid"];
        // The first list wins when a task moves while the three are read, so a gid found as active
        // and again as waiting keeps "active".
        if (!status.contains(gid)) status[gid] = task["status"];
      }
    }
    return status;
  }

  RefusingPort dead_;  // no other test's server can take it meanwhile
  // Initialised from dead_, so it has to stay declared after it. It keeps the number once the port
  // is released, when a test starts a server there.
  std::uint16_t dead_port_ = dead_.port();
};

TEST_F(RetryTest, ADownloadWaitingForItsNextTryIsPresentedAndHandledAsWaiting) {
  // A wait of 60 seconds is longer than the steps below should take, so the download stays held
  // and no try of its own disturbs the checks.
  start_retrying("60");
  const std::string gid = add_uri(dead_url("held.bin"));
  ASSERT_TRUE(held(gid)) << read_file(engine().log_path());

  const json status = engine().result("aria2.tellStatus", json::array({gid}));
  EXPECT_EQ(status["status"], "waiting");
  EXPECT_FALSE(status.contains("errorCode")) << status.dump();
  EXPECT_FALSE(status.contains("errorMessage")) << status.dump();
  // The whole map is compared, so a second copy under another gid, such as a leftover of the
  // failed try, would fail here as well.
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{{gid, "waiting"}}));
  // A key list without the gid gets nothing it did not ask for.
  EXPECT_EQ(engine().result("aria2.tellWaiting", json::array({0, 10, json::array({"status"})})),
            json::parse(R"([{"status":"waiting"}])"));
  EXPECT_TRUE(engine().result("aria2.tellStopped", json::array({0, 10})).empty());
  const json stat = engine().result("aria2.getGlobalStat");
  EXPECT_EQ(stat["numWaiting"], "1");
  EXPECT_EQ(stat["numStopped"], "0");

  // Its options read and change as a waiting download's; max-tries reads as set.
  EXPECT_EQ(engine().result("aria2.getOption", json::array({gid}))["max-tries"], "0");
  EXPECT_EQ(engine().result("aria2.getGlobalOption")["max-tries"], "0");
  EXPECT_EQ(engine().result("aria2.changeOption",
                            json::array({gid, json{{"max-connection-per-server", "3"}}})),
            "OK");
  EXPECT_EQ(engine().result("aria2.getOption", json::array({gid}))["max-connection-per-server"],
            "3");

  // Waiting is not paused: it cannot be unpaused, but it can be paused.
  const json unpause = engine().call("aria2.unpause", json::array({gid}));
  EXPECT_EQ(unpause["error"]["message"], "GID#" + gid + " cannot be unpaused now")
      << unpause.dump();
  EXPECT_EQ(engine().result("aria2.pause", json::array({gid})), gid);
  EXPECT_EQ(status_of(gid), "paused");
  // Unpaused by the user, it is tried at once and held again after its failure.
  EXPECT_EQ(engine().result("aria2.unpause", json::array({gid})), gid);
  // The second hold has to appear within 20 seconds, well before the 60-second wait is over, so it
  // can only come from the unpause.
  ASSERT_TRUE(held(gid, 2)) << read_file(engine().log_path());
  EXPECT_EQ(status_of(gid), "waiting");
  // Read again after another failure: the changed option has to survive the download being taken
  // out of aria2c and put back.
  EXPECT_EQ(engine().result("aria2.getOption", json::array({gid}))["max-connection-per-server"],
            "3");

  // Removed, it is gone from every list.
  EXPECT_EQ(engine().result("aria2.forceRemove", json::array({gid})), gid);
  // A removed download may still stand among the stopped ones or may be gone already; both are
  // accepted, a return to waiting is not.
  EXPECT_TRUE(
      eventually([&] { return !snapshot().contains(gid) || snapshot()[gid] == "removed"; }, 5s))
      << json(snapshot()).dump();
}

// Between a failure and its next try the download is taken out of aria2c and
// put back paused: a snapshot at any moment of that finds it.
TEST_F(RetryTest, AHeldDownloadIsInTheListsWhileItIsPutBack) {
  start_retrying("1");
  const std::string gid = add_uri(dead_url("always-listed.bin"));
  std::size_t snapshots = 0;
  std::size_t missing = 0;
  // Watched until it has been put back three times (a loaded machine only
  // makes that take longer).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // There is no sleep in this loop: the moment in which the download is out of aria2c is short,
  // and back-to-back snapshots have the best chance of falling into it.
  while (holds_of(gid) < 3 && std::chrono::steady_clock::now() < deadline) {
    ++snapshots;
    if (!snapshot().contains(gid)) ++missing;
  }
  EXPECT_GE(holds_of(gid), 3u) << read_file(engine().log_path());
  // The number of snapshots is printed because a result of 0 missing means little when few were
  // taken.
  EXPECT_EQ(missing, 0u) << "of " << snapshots << " snapshots";
}

TEST_F(RetryTest, NeverShowsAnErrorBetweenTriesAndNeverRestartsWhatTheUserPausedOrRemoved) {
  start_retrying("2");
  const std::string paused = add_uri(dead_url("paused.bin"));
  const std::string removed = add_uri(dead_url("removed.bin"));
  const std::string kept = add_uri(dead_url("kept.bin"));
  // Both must have failed once before they are paused and removed, so the retry that is already
  // planned for them is what has to be given up.
  ASSERT_TRUE(held(paused) && held(removed)) << read_file(engine().log_path());
  EXPECT_EQ(engine().result("aria2.forcePause", json::array({paused})), paused);
  EXPECT_EQ(engine().result("aria2.remove", json::array({removed})), removed);

  // Several rounds of tries of the third download, watched as the program polls.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::set<std::string> seen;
  while (holds_of(kept) < 3 && std::chrono::steady_clock::now() < deadline) {
    const auto tasks = snapshot();
    ASSERT_TRUE(tasks.contains(kept));
    seen.insert(tasks.at(kept));
    // Asserted so that the loop ends at the first sight of an error, the state the adapter has to
    // hide between tries.
    ASSERT_NE(tasks.at(kept), "error");
    EXPECT_EQ(tasks.at(paused), "paused");
    if (tasks.contains(removed)) {
      EXPECT_EQ(tasks.at(removed), "removed");
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(holds_of(kept), 3u) << read_file(engine().log_path());
  // The third download got further tries at the same retry-wait in the meantime, so time enough
  // passed for these two to be retried as well. Their counts stay at the one failure from before
  // the pause and the removal.
  EXPECT_EQ(holds_of(paused), 1u);
  EXPECT_EQ(holds_of(removed), 1u);
  EXPECT_TRUE(seen.contains("waiting"));
}

// CPU ticks of the adapter and its aria2c over `span`.
long engine_ticks_over(EngineFixture& engine, std::chrono::seconds span) {
  std::vector<pid_t> pids = engine.children();
  pids.push_back(engine.pid());
  const auto ticks = [&] {
    long sum = 0;
    for (pid_t pid : pids) sum += cpu_ticks(pid);
    return sum;
  };
  const long before = ticks();
  std::this_thread::sleep_for(span);
  return ticks() - before;
}

TEST_F(RetryTest, MaxTriesZeroOfOneDownloadOrOfAllIsRetriedByTheAdapterAcrossARestart) {
  // The conf gets no max-tries here, so endless retrying can come only from what the downloads set
  // themselves: one when it is added, one by changeOption while paused, and a third not at all,
  // for comparison.
  start_retrying("2", false);
  EngineNotifications events(engine().rpc_port());
  const std::string forever = add_uri(dead_url("forever.bin"), json{{"max-tries", "0"}});
  const std::string finite = add_uri(dead_url("finite.bin"));
  const std::string changed = add_uri(dead_url("changed.bin"), json{{"pause", "true"}});
  EXPECT_EQ(engine().result("aria2.changeOption", json::array({changed, json{{"max-tries", "0"}}})),
            "OK");
  EXPECT_EQ(engine().result("aria2.unpause", json::array({changed})), changed);

  EXPECT_TRUE(events.wait_for("aria2.onDownloadError", finite));
  EXPECT_EQ(status_of(finite), "error");
  ASSERT_TRUE(held(forever) && held(changed)) << read_file(engine().log_path());
  EXPECT_EQ(engine().result("aria2.getOption", json::array({forever}))["max-tries"], "0");
  EXPECT_NE(engine().result("aria2.getOption", json::array({finite}))["max-tries"], "0");
  // aria2c's own retry-forever would keep a core busy.
  const long used = engine_ticks_over(engine(), 5s);
  // Half a CPU second over five seconds, the same tenth of a core that the other measurement
  // allows.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << used << " ticks in 5 s";

  // The global option applies to downloads added later.
  EXPECT_EQ(engine().result("aria2.changeGlobalOption", json::array({json{{"max-tries", "0"}}})),
            "OK");
  EXPECT_EQ(engine().result("aria2.getGlobalOption")["max-tries"], "0");
  const std::string later = add_uri(dead_url("later.bin"));
  ASSERT_TRUE(held(later)) << read_file(engine().log_path());

  // The session keeps the setting; after a restart the download is retried
  // again, and gets its file once the server is there.
  engine().stop();
  const std::string saved = read_file(engine().session_path());
  // The leading space belongs to the session format, which indents the options under each address.
  EXPECT_NE(saved.find(" max-tries=0"), std::string::npos) << saved;
  // The log is carried on after the restart, so the next hold is recognised by counting from here.
  const std::size_t before = holds_of(forever);
  engine().start();
  EngineNotifications after(engine().rpc_port());
  EXPECT_EQ(engine().result("aria2.getOption", json::array({forever}))["max-tries"], "0");
  ASSERT_TRUE(held(forever, before + 1)) << read_file(engine().log_path());
  EXPECT_EQ(status_of(forever), "waiting");
  const std::string body = pattern_bytes(32 * 1024, 4);
  dead_.release();
  HttpServer server(2, dead_port_);
  server.serve_bytes("/forever.bin", body);
  EXPECT_TRUE(after.wait_for("aria2.onDownloadComplete", forever, 20s));
  EXPECT_EQ(read_file(engine().download_dir() / "forever.bin"), body);
}

// aria2c makes a finite number of tries back to back whatever retry-wait
// says when the connection is refused; the adapter spends them retry-wait
// apart, for the conf's max-tries and for a download's own, and the failure
// is announced only after the last one.
TEST_F(RetryTest, FiniteTriesAreSpentRetryWaitApart) {
  // Put in before start_retrying, which adds the wait and starts the engine; its second argument
  // keeps it from adding a max-tries of 0 as well.
  engine().options().options.emplace_back("max-tries", "3");
  start_retrying("1", false);
  EngineNotifications events(engine().rpc_port());
  // Taken before the first add, so the measured time covers the whole of the first download's
  // tries.
  const auto added_at = std::chrono::steady_clock::now();
  const std::string global = add_uri(dead_url("global.bin"));
  const std::string own = add_uri(dead_url("own.bin"), json{{"max-tries", "2"}});
  const std::string once = add_uri(dead_url("once.bin"), json{{"max-tries", "1"}});
  EXPECT_TRUE(events.wait_for("aria2.onDownloadError", once));
  EXPECT_TRUE(events.wait_for("aria2.onDownloadError", own));
  EXPECT_TRUE(events.wait_for("aria2.onDownloadError", global));
  // Two waits of at least a second lie between the first try and the third.
  EXPECT_GE(std::chrono::steady_clock::now() - added_at, 2s);
  // A hold lies between two tries, so n tries leave n - 1 of them: 3 tries give 2 holds here, and
  // below 2 give 1 and 1 gives none.
  EXPECT_EQ(holds_of(global), 2u) << global << " " << own << " " << once << "\n"
                                  << read_file(engine().log_path());
  EXPECT_EQ(holds_of(own), 1u) << read_file(engine().log_path());
  EXPECT_EQ(holds_of(once), 0u);
  EXPECT_EQ(status_of(global), "error");
  // Read back as set, not as aria2c runs them.
  EXPECT_EQ(engine().result("aria2.getGlobalOption")["max-tries"], "3");
  EXPECT_EQ(engine().result("aria2.getOption", json::array({own}))["max-tries"], "2");

  // A download's own number stays in the session and counts again after a restart.
  const std::string later =
      add_uri(dead_url("later.bin"), json{{"pause", "true"}, {"max-tries", "4"}});
  engine().stop();
  EXPECT_NE(read_file(engine().session_path()).find(" max-tries=4"), std::string::npos)
      << read_file(engine().session_path());
  engine().start();
  EXPECT_EQ(engine().result("aria2.getOption", json::array({later}))["max-tries"], "4");
}

// --- the session file ---------------------------------------------------------------

// The gids of the downloads the engine has loaded (active, waiting or paused).
std::set<std::string> gids_loaded(EngineFixture& engine) {
  std::set<std::string> gids;
  const json keys = json::array({"gid"});
  for (const auto& t : engine.result("aria2.tellActive", json::array({keys})))
    gids.insert(t["gid"]);
  for (const auto& t : engine.result("aria2.tellWaiting", json::array({0, 1000, keys}))) {
    gids.insert(t["gid"]);
  }
  return gids;
}

// aria2c dies with no chance to save (kill -9): what it loads when it is
// started again still holds every download whose add was answered, whether
// added alone or in a multicall.
TEST_F(AdapterTest, ADownloadIsInTheSessionFromTheMomentItsAddIsAnswered) {
  engine().start();
  const std::string alone = add_uri("http://127.0.0.1:9/alone.bin", json{{"pause", "true"}});
  const json token = "token:" + engine().secret();
  const json calls = json::array(
      {json{{"methodName", "aria2.addUri"},
            {"params", json::array({token, json::array({"http://127.0.0.1:9/batch.bin"}),
                                    json{{"pause", "true"}}})}}});
  const auto raw = engine().post(json{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "system.multicall"},
      {"params", {calls}}}.dump());
  const json batch = json::parse(raw.body)["result"];
  // Checks the shape first: an add that failed inside the batch would be an error object, and
  // reading a gid from it would fail with a less helpful message.
  ASSERT_TRUE(batch.is_array() && batch.size() == 1 && batch[0].is_array()) << raw.body;
  const std::string batched = batch[0][0];
  // Read directly after the reply, without polling: the write has to come before the answer, and
  // waiting here would hide one that came late.
  const std::string saved = read_file(engine().session_path());
  EXPECT_NE(saved.find(alone), std::string::npos) << saved;
  EXPECT_NE(saved.find(batched), std::string::npos) << saved;

  const auto children = engine().children();
  ASSERT_EQ(children.size(), 1u);
  ::kill(children[0], SIGKILL);
  // The adapter ends because its aria2c is gone. It has to be over before the next start on the
  // same directory.
  ASSERT_TRUE(engine().wait_exit(10s).has_value());
  engine().start();
  const auto loaded = gids_loaded(engine());
  EXPECT_TRUE(loaded.contains(alone));
  EXPECT_TRUE(loaded.contains(batched));
}

// The session file is written by the adapter alone: polled as fast as it can
// be read while aria2c saves again and again, it never shows a password.
TEST_F(AdapterTest, TheSessionFileNeverHoldsAPasswordAtAnyMoment) {
  engine().start();
  const std::string gid =
      add_uri("http://127.0.0.1:9/login.bin",
              json{{"pause", "true"}, {"http-user", "alice"}, {"http-passwd", "never-on-disk-42"}});
  std::atomic<bool> done{false};
  std::atomic<bool> seen{false};
  std::atomic<int> reads{0};
  // Reads without a pause, to catch a file that holds the password for a moment before it is
  // replaced. The shared flags are atomic because both threads touch them.
  std::thread poller([&] {
    while (!done) {
      if (read_file(engine().session_path()).find("never-on-disk-42") != std::string::npos) {
        seen = true;
      }
      ++reads;
    }
  });
  for (int i = 0; i < 60; ++i) EXPECT_EQ(engine().result("aria2.saveSession"), "OK");
  // Stopped while the poller still runs, so the save at exit is watched like the others.
  engine().stop();
  done = true;
  // Joined before the result is read, so the last pass of the poller counts.
  poller.join();
  EXPECT_FALSE(seen) << "after " << reads << " reads";
  const std::string saved = read_file(engine().session_path());
  EXPECT_NE(saved.find(gid), std::string::npos) << saved;
  EXPECT_EQ(saved.find("never-on-disk-42"), std::string::npos);
  // aria2c's own copy went with the engine.
  EXPECT_FALSE(std::filesystem::exists(engine().session_path().string() + ".aria2c"));
}

// A reset removes the session file while the engine runs: the downloads it
// held are not saved again (at exit either), those added after it are.
TEST_F(AdapterTest, DownloadsOfARemovedSessionFileAreNotSavedAgain) {
  engine().start();
  const std::string before = add_uri("http://127.0.0.1:9/before.bin", json{{"pause", "true"}});
  // The download has to be in the file first; otherwise its absence at the end would prove
  // nothing.
  ASSERT_NE(read_file(engine().session_path()).find(before), std::string::npos);
  std::filesystem::remove(engine().session_path());
  const std::string after = add_uri("http://127.0.0.1:9/after.bin", json{{"pause", "true"}});
  // After the removal there is this save and another chance at the stop. Either could bring the
  // old entry back, since aria2c still holds that download.
  EXPECT_EQ(engine().result("aria2.saveSession"), "OK");
  engine().stop();
  const std::string saved = read_file(engine().session_path());
  EXPECT_EQ(saved.find(before), std::string::npos) << saved;
  EXPECT_NE(saved.find(after), std::string::npos) << saved;

  engine().start();
  const auto loaded = gids_loaded(engine());
  EXPECT_FALSE(loaded.contains(before));
  EXPECT_TRUE(loaded.contains(after));
}

// A magnet download that finished and seeds on is not loaded again at the
// next start: it is neither fetched again nor announced finished again.
TEST_F(AdapterTest, AFinishedMagnetDownloadIsNotFetchedAgainAfterARestart) {
  HttpServer tracker;
  std::mutex mutex;
  std::set<std::uint16_t> peers;
  serve_tracker(tracker, mutex, peers);
  const std::string content = pattern_bytes(120000, 31);
  const auto torrent = make_torrent("done.bin", {{{}, content}}, tracker.url("/announce"));
  const auto seed_dir = tmp_.path() / "seed";
  write_file(seed_dir / "done.bin", content);
  write_file(tmp_.path() / "done.torrent", torrent.metainfo);
  ChildGuard seeder({"aria2c", "--dir=" + seed_dir.string(), "--check-integrity=true",
                     "--seed-ratio=0", "--enable-dht=false", "--bt-enable-lpd=false",
                     "--enable-peer-exchange=false",
                     "--listen-port=" + std::to_string(free_tcp_port()), "--quiet=true",
                     "--stop-with-process=" + std::to_string(::getpid()),
                     (tmp_.path() / "done.torrent").string()});
  ASSERT_GT(seeder.pid(), 0);

  engine().start();
  EngineNotifications events(engine().rpc_port());
  const std::string magnet =
      "magnet:?xt=urn:btih:" + torrent.info_hash + "&tr=" + tracker.url("/announce");
  // As the program adds magnets: saved even once finished, checked before they download.
  const std::string metadata_gid =
      add_uri(magnet, json{{"force-save", "true"}, {"check-integrity", "true"}});
  std::string follower;
  ASSERT_TRUE(eventually(
      [&] {
        const json keys = json::array({"gid", "following"});
        // Looked for among the active tasks this time: the magnet is added without pause-metadata,
        // so the follower starts by itself.
        for (const auto& t : engine().result("aria2.tellActive", json::array({keys}))) {
          if (t.value("following", "") == metadata_gid) follower = t["gid"];
        }
        return !follower.empty();
      },
      30s))
      << read_file(engine().log_path()).substr(0, 20000);
  // This event marks the content as complete while the task goes on seeding. The ordinary
  // completion event would come only when the seeding ends.
  ASSERT_TRUE(events.wait_for("aria2.onBtDownloadComplete", follower, 30s))
      << read_file(engine().log_path()).substr(0, 20000);
  EXPECT_EQ(read_file(engine().download_dir() / "done.bin"), content);
  // Neither the magnet link nor its metadata download stay in the session;
  // the finished download, still to seed, stays from the metadata the
  // engine kept (so it comes back seeding, never fetched again).
  const auto session_clean = [&] {
    const std::string saved = read_file(engine().session_path());
    // The metadata task is searched for as an entry of its own, by the " gid=" option line, so its
    // gid showing up in some other value does not count against the file.
    return saved.find("magnet:") == std::string::npos &&
           saved.find(" gid=" + metadata_gid) == std::string::npos;
  };
  EXPECT_TRUE(eventually(session_clean, 10s)) << read_file(engine().session_path());

  engine().stop();
  EXPECT_TRUE(session_clean()) << read_file(engine().session_path());
  engine().start();
  // The set is compared as a whole: the finished download comes back under the same gid, and no
  // metadata task starts next to it.
  EXPECT_EQ(gids_loaded(engine()), (std::set<std::string>{follower}));
  const json keys = json::array({"status", "seeder", "completedLength", "dir"});
  // Polled because the task can report itself as a seeder only after the data on disk has been
  // checked.
  EXPECT_TRUE(eventually(
      [&] {
        return engine().result("aria2.tellStatus", json::array({follower, keys}))["seeder"] ==
               "true";
      },
      20s));
  EXPECT_EQ(engine().result("aria2.tellStatus", json::array({follower, keys}))["dir"],
            engine().download_dir().string());
  EXPECT_EQ(read_file(engine().download_dir() / "done.bin"), content);
}

}  // namespace
}  // namespace kestrune::testing
