// The engine client against the scripted engine: request shape, token
// placement, the reply decoding order, time-outs, keep-alive and call logging.

#include "aria2/rpc.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/runtime.h"
#include "aria2/model/global_stat.h"
#include "support/captured_log.h"
#include "support/scripted_engine.h"

namespace kestrune::aria2 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScriptedEngine;
using testing::ScriptedReply;

// The client's own records among those captured.
std::vector<testing::LogRecord> rpc_records(const testing::CapturedLog& logs) {
  // Records of other targets would upset the exact counts that the logging test asserts. The order
  // of capture is kept, so a record can be matched to its call by index.
  std::vector<testing::LogRecord> out;
  for (auto& r : logs.records()) {
    if (r.target == kRpcLogTarget) out.push_back(std::move(r));
  }
  return out;
}

// --- fixture -----------------------------------------------------------------

class RpcClientTest : public ::testing::Test {
 protected:
  // client_ takes its port from engine_, which works because engine_ is declared before it. The
  // options let derived fixtures set their own time-out and slow mark.
  explicit RpcClientTest(RpcClientOptions options = {}) : client_(engine_.port(), "", options) {}

  template <class T>
  Result<T> call_raw(std::string method, json params = json::array()) {
    // Blocks the test thread until the reply is decoded, so calls made one after another never
    // overlap and meet the scripted replies in the order they were queued.
    return rt_.block_on(json_rpc_call_raw<T>(client_, std::move(method), std::move(params)));
  }
  template <class T>
  Result<T> call(std::string_view method, json params = json::array()) {
    return rt_.block_on(json_rpc_call<T>(client_, method, std::move(params)));
  }
  // Changes port and secret of the same client object, whose numbering goes on.
  void repoint(std::uint16_t port, std::string secret) {
    rt_.block_on(update_rpc_client(client_, port, std::move(secret)));
  }

  // Declared before the engine and the client and so destroyed after both.
  Runtime rt_{2, 1};
  ScriptedEngine engine_;
  RpcClient client_;
};

// A port nothing listens on: bound, never listening, held for the test.
class ClosedPort {
 public:
  // Binding to port 0 lets the system choose a free port, which port() then asks of the socket. No
  // listen follows, so a connection attempt is refused, and the open socket keeps the number from
  // being given to someone else.
  ClosedPort() {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::address_v4::loopback(), 0});
  }
  [[nodiscard]] std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  // Built on io_, which therefore has to be declared first. Open and bind are synchronous, so io_
  // is never run.
  asio::ip::tcp::socket socket_{io_};
};

// --- request shape -----------------------------------------------------------

TEST_F(RpcClientTest, FirstRequestIsTheCompactEnvelopeWithIdOneAsText) {
  // The body is compared as text, so member order, missing spaces and the quotes around the id
  // count. An empty parameter list is sent as [] and not left out.
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
  ASSERT_TRUE(call<json>("tellActive").has_value());

  const auto seen = engine_.requests();
  // Asserted, because the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"jsonrpc":"2.0","id":"1","method":"aria2.tellActive","params":[]})");
  EXPECT_EQ(seen[0].http_method, "POST");
  EXPECT_EQ(seen[0].target, "/jsonrpc");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("Proxy-Authorization").has_value());
}

TEST_F(RpcClientTest, ConcurrentCallsGetDistinctIdsAndNumberingSurvivesRepointing) {
  // The delay of 20 ms keeps the first calls open while the later ones start, so that they
  // overlap.
  engine_.on("aria2.getVersion", ScriptedReply::result(json{{"version", "1.36.0"}}).after(20ms));
  constexpr int kCalls = 16;
  // Atomic, because the coroutines count it up while the test thread polls it.
  std::atomic<int> done = 0;
  for (int i = 0; i < kCalls; ++i) {
    rt_.spawn([this, &done]() -> awaitable<void> {
      // EXPECT is needed here: a failing ASSERT leaves the function with a plain return, which a
      // coroutine does not allow.
      auto r = co_await json_rpc_call<json>(client_, "getVersion");
      EXPECT_TRUE(r.has_value());
      ++done;
    });
  }
  // Waits for at most 500 times 10 ms, or 5 s, so a call that hangs fails the assertion below
  // instead of blocking the test for good.
  for (int i = 0; i < 500 && done.load() < kCalls; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done.load(), kCalls);

  // The set drops duplicates, so 16 entries mean that no two of the 16 calls shared an id.
  std::set<std::string> ids;
  for (const auto& r : engine_.requests()) ids.insert(r.id.get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));

  // A failed call uses a number too, and a re-point keeps counting.
  ClosedPort closed;
  repoint(closed.port(), "");
  EXPECT_FALSE(call<json>("getVersion").has_value());
  repoint(engine_.port(), "s3cret");
  ASSERT_TRUE(call<json>("getVersion").has_value());
  // The concurrent calls took 1 to 16 and the failed one took 17, so this request carries 18,
  // which is kCalls + 2, and 19 is next.
  EXPECT_EQ(engine_.requests().back().id, json(std::to_string(kCalls + 2)));
  EXPECT_EQ(peek_next_rpc_id(client_), static_cast<std::uint64_t>(kCalls + 3));
}

TEST(RpcTokenTest, TokenGoesFirstOrIntoEverySubCallOfAMulticall) {
  struct Row {
    const char* name;
    std::string method;
    // Braces around one value, as in json{"token:s"}, make an array of one element; round brackets
    // would make the text itself.
    json params;
    std::string secret;
    json expected;
  };
  // Without a secret nothing is added. For system.multicall the token goes in front of each params
  // array inside the list of sub-calls; a sub-call without params, params that are a text and the
  // entry 5, which is no object, stay as they are.
  const std::vector<Row> rows = {
      {"no secret, no params", "aria2.tellActive", json::array(), "", json::array()},
      {"secret is the only parameter", "aria2.tellActive", json::array(), "s", json{"token:s"}},
      {"secret goes first", "aria2.tellStatus", json{"2003bc1524e95bdc", json{"gid"}}, "s",
       json{"token:s", "2003bc1524e95bdc", json{"gid"}}},
      {"multicall: sub-calls with params get it, others and the outer list do not",
       "system.multicall",
       json::array({json::array(
           {json{{"methodName", "aria2.tellStatus"}, {"params", json{"2003bc1524e95bdc"}}},
            json{{"methodName", "aria2.getGlobalStat"}}})}),
       "s",
       json::array({json::array({json{{"methodName", "aria2.tellStatus"},
                                      {"params", json{"token:s", "2003bc1524e95bdc"}}},
                                 json{{"methodName", "aria2.getGlobalStat"}}})})},
      {"multicall: params that are not an array are left alone", "system.multicall",
       json::array({json::array({json{{"methodName", "aria2.x"}, {"params", "p"}}, 5})}), "s",
       json::array({json::array({json{{"methodName", "aria2.x"}, {"params", "p"}}, 5})})},
      {"method name must match exactly", "aria2.multicall", json::array(), "s", json{"token:s"}},
  };
  for (const auto& [name, method, params, secret, expected] : rows) {
    SCOPED_TRACE(name);
    // The token is added in place, so each row works on a copy of its constant parameters.
    json p = params;
    add_rpc_token_param(method, p, secret);
    EXPECT_EQ(p, expected);
  }
}

TEST_F(RpcClientTest, TokenTravelsInsideMulticallSubCalls) {
  repoint(engine_.port(), "s3cret");
  // With the secret demanded by the engine, the two results show that the token was accepted; the
  // recorded request further down shows where it was placed.
  engine_.require_secret("s3cret");
  engine_.on("aria2.tellStatus", ScriptedReply::result(json{{"gid", "2003bc1524e95bdc"}}));
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(json{{"numActive", "0"}}));
  const json calls =
      json::array({json{{"methodName", "aria2.tellStatus"}, {"params", json{"2003bc1524e95bdc"}}},
                   json{{"methodName", "aria2.getGlobalStat"}, {"params", json::array()}}});
  auto r = call_raw<json>("system.multicall", json::array({calls}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The first index picks the sub-call, the second takes its result out of the array of one around
  // it.
  EXPECT_EQ((*r)[0][0]["gid"], "2003bc1524e95bdc");
  EXPECT_EQ((*r)[1][0]["numActive"], "0");
  // sent[0] is the list of sub-calls and sent[0][0] the first of them. A token in the outer list
  // would have made its size 2.
  const auto sent = engine_.requests().back().params;
  EXPECT_EQ(sent[0][0]["params"], (json{"token:s3cret", "2003bc1524e95bdc"}));
  EXPECT_EQ(sent.size(), 1u) << "no token in the outer list";
}

// --- decoding order ----------------------------------------------------------

struct DecodeRow {
  const char* name;
  // Queued for one call, so a row does not affect the reply of the next.
  ScriptedReply reply;
  AppError::Kind kind;  // expected failure kind (ignored when `value` is set)
  std::string text;     // expected text; a prefix when it ends with "..."
  std::optional<std::string> value = std::nullopt;  // expected text result
};

// ASSERT needs a function that returns void. When it fails it leaves only this helper, so the
// remaining rows still run.
void expect_outcome(const Result<std::string>& r, const DecodeRow& row) {
  if (row.value) {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, *row.value);
    return;
  }
  ASSERT_FALSE(r.has_value()) << "got " << *r;
  EXPECT_EQ(r.error().kind(), row.kind) << r.error().to_string();
  // The three dots are cut off and the rest is compared as a prefix, so the wording of a parser's
  // message or its position can stay open. For example, duplicate field `code`... matches any text
  // that begins with duplicate field `code`.
  if (row.text.ends_with("...")) {
    const std::string prefix = row.text.substr(0, row.text.size() - 3);
    EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error().text();
  } else {
    EXPECT_EQ(r.error().text(), row.text);
  }
}

// The rows fix which finding wins. A failed transfer comes first, then a body that does not
// decode, even under HTTP 502 or next to an error member. An engine error follows and beats both
// the HTTP status and a result. After it comes the status, so a 401 with a valid result still
// fails, and last the missing result.
TEST_F(RpcClientTest, RepliesAreDecodedInTheFixedOrder) {
  using K = AppError::Kind;
  // Transport and status messages quote this address, whose port is known only once the engine
  // runs.
  const std::string url = engine_.url();
  // The kind has to be a text that names an inspection failure. The rows with the number 5 and the
  // text unsupported stay plain RPC errors.
  const json torrent_data{{"kind", "invalidTorrent"}, {"detail", "x"}};
  // Builds 200 nested arrays around a 1. The row puts them into id, a member the result does not
  // depend on, to show that the depth limit holds there too.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += '[';
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += ']';
  const std::string large(3 * 1024 * 1024, 'x');

  // A null error counts as no error, but a null result counts as missing. In array form the
  // envelope is result then error, and an error is code, message, data. A repeated result or code
  // is refused, while a repeated id does no harm.
  const std::vector<DecodeRow> rows = {
      {"text result", ScriptedReply::result("OK"), K::Aria2, "", "OK"},
      {"null result", ScriptedReply::result(nullptr), K::Aria2, "Missing JSON-RPC result"},
      {"no result, no error", ScriptedReply::envelope(json{{"id", "1"}, {"jsonrpc", "2.0"}}),
       K::Aria2, "Missing JSON-RPC result"},
      {"null error with result",
       ScriptedReply::envelope(json{{"result", "OK"}, {"error", nullptr}}), K::Aria2, "", "OK"},
      {"error and result: the error wins",
       ScriptedReply::envelope(
           json{{"result", "OK"}, {"error", {{"code", 1}, {"message", "boom"}}}}),
       K::Rpc, "boom"},
      {"HTTP 500 with an engine error", ScriptedReply::error(1, "Unauthorized"), K::Rpc,
       "Unauthorized"},
      {"HTTP 500 with a torrent inspection error",
       ScriptedReply::error(1, "bad torrent", torrent_data), K::TorrentInspection, "bad torrent"},
      {"inspection kind that is a number", ScriptedReply::error(1, "m", json{{"kind", 5}}), K::Rpc,
       "m"},
      {"inspection kind that is another text",
       ScriptedReply::error(1, "m", json{{"kind", "unsupported"}}), K::Rpc, "m"},
      {"HTTP 200 with an engine error", ScriptedReply::error(7, "m").with_status(200), K::Rpc, "m"},
      {"HTTP 401 with a valid result", ScriptedReply::result("OK").with_status(401), K::Aria2,
       "HTTP status client error (401 Unauthorized) for url (" + url + ")"},
      {"HTTP 503 without a result", ScriptedReply::envelope(json{{"id", "1"}}).with_status(503),
       K::Aria2, "HTTP status server error (503 Service Unavailable) for url (" + url + ")"},
      {"HTTP 200 with an HTML body",
       ScriptedReply::raw("<html><body>hi</body></html>", "text/html"), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): ..."},
      {"HTTP 502 with an HTML body", ScriptedReply::raw("<html/>", "text/html").with_status(502),
       K::Aria2, "Invalid JSON-RPC response (HTTP 502 Bad Gateway): ..."},
      {"status code without a phrase", ScriptedReply::raw("nope").with_status(299), K::Aria2,
       "Invalid JSON-RPC response (HTTP 299 <unknown status code>): ..."},
      {"empty body", ScriptedReply::raw(""), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): ..."},
      {"result of the wrong type", ScriptedReply::result(5), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): invalid type: integer `5`, expected a string..."},
      {"wrong result type beats a present error",
       ScriptedReply::envelope(json{{"result", 5}, {"error", {{"code", 1}, {"message", "m"}}}}),
       K::Aria2, "Invalid JSON-RPC response (HTTP 200 OK): ..."},
      {"error without message",
       ScriptedReply::envelope(json{{"error", {{"code", 1}}}}).with_status(500), K::Aria2,
       "Invalid JSON-RPC response (HTTP 500 Internal Server Error): missing field `message`..."},
      {"error code that is fractional",
       ScriptedReply::envelope(json{{"error", {{"code", 1.5}, {"message", "m"}}}}), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): invalid type: floating point `1.5`, expected "
       "i64..."},
      {"error that is a text", ScriptedReply::envelope(json{{"error", "boom"}}), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): invalid type: string \"boom\", expected struct "
       "JsonRpcError..."},
      {"error in array form", ScriptedReply::envelope(json{{"error", json{3, "m", nullptr}}}),
       K::Rpc, "m"},
      {"duplicate result", ScriptedReply::raw(R"({"result":"a","result":"b"})"), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): duplicate field `result`..."},
      {"duplicate error code", ScriptedReply::raw(R"({"error":{"code":1,"code":2,"message":"m"}})"),
       K::Aria2, "Invalid JSON-RPC response (HTTP 200 OK): duplicate field `code`..."},
      {"duplicate member elsewhere is harmless",
       ScriptedReply::raw(R"({"id":"1","id":"2","result":"OK"})"), K::Aria2, "", "OK"},
      {"trailing whitespace", ScriptedReply::raw("{\"result\":\"OK\"} \t\r\n"), K::Aria2, "", "OK"},
      {"trailing characters", ScriptedReply::raw(R"({"result":"OK"} x)"), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): ..."},
      {"two values", ScriptedReply::raw(R"({"result":"OK"}{"result":"OK"})"), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): ..."},
      {"array envelope", ScriptedReply::raw(R"(["OK",null])"), K::Aria2, "", "OK"},
      {"array envelope of three", ScriptedReply::raw(R"(["OK",null,1])"), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): trailing characters..."},
      {"envelope that is a number", ScriptedReply::raw("5"), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): invalid type: integer `5`, expected struct "
       "JsonRpcResponse..."},
      {"nesting deeper than the limit",
       ScriptedReply::raw(R"({"id":)" + deep + R"(,"result":"OK"})"), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): recursion limit exceeded..."},
      {"body cut off", ScriptedReply::truncated(R"({"jsonrpc":"2.0","result":"OK"})"), K::Aria2,
       "error decoding response body for url (" + url + "): ..."},
      {"connection dropped without a reply", ScriptedReply::drop(), K::Aria2,
       "error sending request for url (" + url + "): ..."},
      // Bodies far beyond one read go from the socket straight into place.
      {"large text result", ScriptedReply::result(large), K::Aria2, "", large},
      {"large body cut off", ScriptedReply::truncated(json{{"result", large}}.dump()), K::Aria2,
       "error decoding response body for url (" + url + "): ..."},
      {"large body with trailing characters",
       ScriptedReply::raw(json{{"result", large}}.dump() + "x"), K::Aria2,
       "Invalid JSON-RPC response (HTTP 200 OK): trailing characters..."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same client serves all rows, so a row whose reply breaks the connection also checks that
    // the following call recovers.
    engine_.on_next("aria2.tellStatus", row.reply);
    expect_outcome(call<std::string>("tellStatus"), row);
  }
}

// The room of a large reply is reused by the next large one, which must then
// hold exactly its own bytes, whatever the one before left there.
TEST_F(RpcClientTest, ALargeReplyReusesTheRoomOfTheLastOneAndHoldsOnlyItsOwnBytes) {
  const std::string first(2 * 1024 * 1024, 'a');
  // Shorter than the first on purpose: 700 KiB read into the room of a 2 MiB reply would show
  // leftover a characters if the length were wrong.
  const std::string second(700 * 1024, 'b');
  engine_.on_next("aria2.tellStatus", ScriptedReply::result(first));
  engine_.on_next("aria2.tellStatus", ScriptedReply::result(second));
  engine_.on_next("aria2.tellStatus", ScriptedReply::result("small"));

  // Calls exchange directly, because the test needs the body itself and hands it back on its own.
  RpcExchange one = rt_.block_on(client_.exchange("aria2.tellStatus", json::array()));
  ASSERT_FALSE(one.transport_error);
  EXPECT_EQ(one.decode<std::string>().value(), first);
  // Noted before the body is moved away, and later only compared, never followed.
  const char* room = one.body.data();
  // From here on the room belongs to the client; one.body is not used again.
  client_.recycle_body(std::move(one.body));

  RpcExchange two = rt_.block_on(client_.exchange("aria2.tellStatus", json::array()));
  ASSERT_FALSE(two.transport_error);
  // The same address shows that the second reply was read into the room just handed back.
  EXPECT_EQ(two.body.data(), room);
  // Comparing the whole body catches a stray byte behind the closing brace, which a look at the
  // decoded result alone could miss. The id is 2 because this is the client's second call.
  const json whole{{"jsonrpc", "2.0"}, {"id", "2"}, {"result", second}};
  EXPECT_EQ(two.body, whole.dump());
  EXPECT_EQ(two.decode<std::string>().value(), second);
  client_.recycle_body(std::move(two.body));

  // A small reply leaves the kept room alone.
  EXPECT_EQ(call<std::string>("tellStatus").value(), "small");
  // Three calls on one connection: handing bodies back and reusing their room does not cost the
  // keep-alive.
  EXPECT_EQ(engine_.connections_accepted(), 1u);
}

// Bytes past a large body's announced length are not taken for the next
// call's reply: the connection that carried them is not kept.
TEST_F(RpcClientTest, BytesPastALargeBodyEndItsConnection) {
  const std::string large(1024 * 1024, 'x');
  const json whole{{"jsonrpc", "2.0"}, {"id", "1"}, {"result", large}};
  // The extra bytes look like the start of another reply, so a client that kept the connection
  // would read them as the status line of the next answer.
  engine_.on_next("aria2.tellStatus", ScriptedReply::overlong(whole.dump(), "HTTP/1.1 200 OK\r\n"));
  engine_.on_next("aria2.tellStatus", ScriptedReply::result("next"));

  EXPECT_EQ(call<std::string>("tellStatus").value(), large);
  EXPECT_EQ(call<std::string>("tellStatus").value(), "next");
  // One connection for the overlong reply and a second one for the call after it.
  EXPECT_EQ(engine_.connections_accepted(), 2u);
}

TEST_F(RpcClientTest, EngineErrorCarriesCodeMessageAndData) {
  engine_.on("aria2.remove", ScriptedReply::error(1, "GID 2003bc1524e95bdc is not found",
                                                  json{{"kind", "notFound"}}));
  auto r = call<std::string>("remove", json{"2003bc1524e95bdc"});
  ASSERT_FALSE(r.has_value());
  // The payload is a pointer, so null is ruled out before the lines below follow it.
  ASSERT_NE(r.error().rpc_payload(), nullptr);
  EXPECT_EQ(r.error().rpc_payload()->code, 1);
  EXPECT_EQ(r.error().rpc_payload()->data, (json{{"kind", "notFound"}}));
  // to_string puts the code in front of the message, while text() gives the message alone.
  EXPECT_EQ(r.error().to_string(), "Aria2 RPC error [1]: GID 2003bc1524e95bdc is not found");

  // The code differs from the 1 used in the other inspection rows, yet the result is an inspection
  // error: the kind in the data decides, not the code.
  engine_.on("aria2.addTorrent",
             ScriptedReply::error(-32602, "bad", json{{"kind", "torrentTooLarge"}}));
  auto t = call<std::string>("addTorrent", json{""});
  ASSERT_FALSE(t.has_value());
  ASSERT_NE(t.error().inspection_payload(), nullptr);
  EXPECT_EQ(t.error().inspection_payload()->kind, "torrentTooLarge");
}

TEST_F(RpcClientTest, TypedResultsAreReadStrictly) {
  engine_.on("aria2.tellActive", ScriptedReply::result(json{"a", "b"}));
  auto list = call<std::vector<std::string>>("tellActive");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));

  // A null among the elements is neither skipped nor turned into an empty text. It fails the whole
  // list, and the message gives its place in the reply.
  engine_.on("aria2.tellWaiting", ScriptedReply::result(json{"a", nullptr}));
  auto bad = call<std::vector<std::string>>("tellWaiting");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with(
      "Invalid JSON-RPC response (HTTP 200 OK): invalid type: null, expected a string at line 1"))
      << bad.error().text();

  // Speeds and counts are texts in the reply and stay texts in the record.
  const json stat{{"downloadSpeed", "10"}, {"uploadSpeed", "0"}, {"numActive", "1"},
                  {"numWaiting", "0"},     {"numStopped", "2"},  {"numStoppedTotal", "2"}};
  engine_.on_next("aria2.getGlobalStat", ScriptedReply::result(stat));
  auto record = call<Aria2GlobalStat>("getGlobalStat");
  ASSERT_TRUE(record.has_value()) << record.error().to_string();
  EXPECT_EQ(record->download_speed, "10");
  EXPECT_EQ(record->num_stopped_total, "2");

  // Takes one member out of an otherwise complete record, so the failure can only come from that
  // member, and the message has to name it.
  json broken = stat;
  broken.erase("numActive");
  engine_.on_next("aria2.getGlobalStat", ScriptedReply::result(broken));
  auto mismatch = call<Aria2GlobalStat>("getGlobalStat");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().text().starts_with(
      "Invalid JSON-RPC response (HTTP 200 OK): missing field `numActive`"))
      << mismatch.error().text();

  // An object with texts as values can also be read into a map, which suits options because their
  // names are not fixed by a record.
  engine_.on("aria2.getOption", ScriptedReply::result(json{{"dir", "/tmp"}, {"split", "5"}}));
  auto options = call<std::map<std::string, std::string>>("getOption");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->at("split"), "5");
}

TEST_F(RpcClientTest, EngineNotListeningIsATransportError) {
  // Lives until the end of the test, so the port stays bound while the client tries to connect.
  ClosedPort closed;
  repoint(closed.port(), "");
  auto r = call<json>("getVersion");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Aria2);
  // The address is the one the client was pointed at last, and the closing words are the system's
  // text for the failed connect.
  EXPECT_EQ(r.error().text(), "error sending request for url (http://127.0.0.1:" +
                                  std::to_string(closed.port()) + "/jsonrpc): Connection refused");
}

// --- keep-alive --------------------------------------------------------------

TEST_F(RpcClientTest, ReusesOneConnectionUntilTheEngineClosesIt) {
  engine_.on("aria2.getVersion", ScriptedReply::result(json{{"version", "1"}}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(call<json>("getVersion").has_value());
  // One accepted connection after five calls means that the later four reused the first.
  EXPECT_EQ(engine_.connections_accepted(), 1u);

  // aria2 closes the connection after an error reply; the next call connects anew.
  engine_.on_next("aria2.getVersion", ScriptedReply::error(1, "x"));
  EXPECT_FALSE(call<json>("getVersion").has_value());
  // on_next replaced a single reply, so the lasting one set by on answers again here.
  EXPECT_TRUE(call<json>("getVersion").has_value());
  EXPECT_EQ(engine_.connections_accepted(), 2u);
}

TEST_F(RpcClientTest, RepointingDuringACallLeavesThatCallAlone) {
  ScriptedEngine second;
  second.on("aria2.getVersion", ScriptedReply::result(json{{"engine", "second"}}));
  // The delay of 300 ms holds the call open long enough to re-point the client while it waits.
  engine_.on("aria2.getVersion", ScriptedReply::result(json{{"engine", "first"}}).after(300ms));

  // Started with a future instead of block_on, so that the test thread stays free to re-point the
  // client during the call.
  auto pending =
      asio::co_spawn(rt_.executor(), json_rpc_call<json>(client_, "getVersion"), asio::use_future);
  // The request has to be at the first engine before the client is re-pointed; otherwise the call
  // might still pick up the new port and the outcome would depend on timing.
  ASSERT_TRUE(engine_.wait_for_requests(1, 2s));
  repoint(second.port(), "");
  auto first = pending.get();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["engine"], "first");
  auto next = call<json>("getVersion");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)["engine"], "second");
}

// --- time-out ----------------------------------------------------------------

class RpcClientTimeoutTest : public RpcClientTest {
 protected:
  // The limit of 200 ms is a tenth of the 2000 ms by which these tests delay a reply, so such a
  // reply cannot arrive in time.
  RpcClientTimeoutTest() : RpcClientTest(RpcClientOptions{.timeout = 200ms, .slow_call = 100ms}) {}
};

TEST_F(RpcClientTimeoutTest, WholeExchangeIsBoundedByTheTimeout) {
  engine_.on("aria2.getVersion", ScriptedReply::result("late").after(2000ms));
  const auto start = std::chrono::steady_clock::now();
  auto r = call<json>("getVersion");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Aria2);
  EXPECT_TRUE(r.error().text().ends_with("operation timed out")) << r.error().text();
  // 1500 ms lies between the limit of 200 ms and the reply at 2000 ms: a slow machine still
  // passes, but a call that waited for the reply does not.
  EXPECT_LT(elapsed, 1500ms);

  // The next call is unaffected and uses the next number.
  engine_.on("aria2.getVersion", ScriptedReply::result("ok"));
  auto again = call<json>("getVersion");
  EXPECT_TRUE(again.has_value());
  // The call that timed out had used number 1.
  EXPECT_EQ(engine_.requests().back().id, "2");
}

TEST_F(RpcClientTimeoutTest, ALateReplyOnAKeptConnectionTimesOutToo) {
  // The quick call leaves its connection kept, its deadline still set; the
  // late one on that connection must not outlive its own.
  engine_.on_next("aria2.getVersion", ScriptedReply::result("ok"));
  ASSERT_TRUE(call<json>("getVersion").has_value());
  engine_.on_next("aria2.getVersion", ScriptedReply::result("late").after(2000ms));
  const auto start = std::chrono::steady_clock::now();
  auto late = call<json>("getVersion");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().text().ends_with("operation timed out")) << late.error().text();
  EXPECT_LT(elapsed, 1500ms);
  // Still one connection, which proves that the late call ran on the kept one; on a new connection
  // the case would not be covered.
  EXPECT_EQ(engine_.connections_accepted(), 1u);

  // The timed-out connection is not used again.
  engine_.on_next("aria2.getVersion", ScriptedReply::result("ok"));
  EXPECT_TRUE(call<json>("getVersion").has_value());
  EXPECT_EQ(engine_.connections_accepted(), 2u);
}

// Wide margins: a loaded machine under the sanitizers can add hundreds of
// milliseconds to an exchange.
class RpcClientKeptConnectionTest : public RpcClientTest {
 protected:
  // A reply after 1200 ms leaves 800 ms to spare under the limit of 2000 ms.
  RpcClientKeptConnectionTest()
      : RpcClientTest(RpcClientOptions{.timeout = 2000ms, .slow_call = 5000ms}) {}
};

TEST_F(RpcClientKeptConnectionTest, EveryExchangeOnAKeptConnectionHasADeadlineOfItsOwn) {
  // Two replies of 1.2 s on one connection: 2.4 s in all, each within its 2 s.
  engine_.on("aria2.getVersion", ScriptedReply::result("ok").after(1200ms));
  // A deadline left over from the first call would fire about 2000 ms after that call began, in
  // the middle of the second wait, which ends at about 2400 ms.
  for (int i = 0; i < 2; ++i) {
    auto r = call<json>("getVersion");
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().text();
  }
  // On two connections a deadline left on the first could not touch the second call, so the reuse
  // has to be confirmed.
  EXPECT_EQ(engine_.connections_accepted(), 1u);
}

// --- logging -----------------------------------------------------------------

class RpcClientLoggingTest : public RpcClientTest {
 protected:
  // The slow mark sits well above what a quick call takes on a loaded machine
  // under the sanitizers.
  RpcClientLoggingTest() : RpcClientTest(RpcClientOptions{.timeout = 5000ms, .slow_call = 600ms}) {}
};

// Method and outcome choose the record. A polling method is silent when quick, a warning when slow
// and a debug record when it fails, while another method leaves a debug record on success and an
// error on failure.
TEST_F(RpcClientLoggingTest, CallsAreLoggedByOutcomeAndQuietness) {
  // Made before the first call, so that the calls below are captured.
  testing::CapturedLog logs;
  engine_.on_next("aria2.getGlobalStat", ScriptedReply::result(json::object()));
  ASSERT_TRUE(call<json>("getGlobalStat").has_value());
  EXPECT_TRUE(rpc_records(logs).empty()) << "a quick quiet success is not logged";

  // 700 ms is above the slow mark of 600 ms and far below the time-out of 5000 ms, so the call
  // counts as slow but succeeds.
  engine_.on_next("aria2.getGlobalStat", ScriptedReply::result(json::object()).after(700ms));
  ASSERT_TRUE(call<json>("getGlobalStat").has_value());
  engine_.on_next("aria2.getGlobalStat", ScriptedReply::error(1, "down"));
  ASSERT_FALSE(call<json>("getGlobalStat").has_value());
  engine_.on_next("aria2.addUri", ScriptedReply::result("2003bc1524e95bdc"));
  ASSERT_TRUE(call<std::string>("addUri", json{json{"http://127.0.0.1/x"}}).has_value());
  engine_.on_next("aria2.addUri", ScriptedReply::error(1, "refused"));
  ASSERT_FALSE(call<std::string>("addUri", json{json{"http://127.0.0.1/x"}}).has_value());

  const auto records = rpc_records(logs);
  ASSERT_EQ(records.size(), 4u);
  struct Expect {
    const char* event;
    log::Level level;
    const char* method;
    std::optional<std::string> error;
  };
  // In the order of the calls above, starting with the slow one, since the quick call left no
  // record.
  const std::array<Expect, 4> expected{{
      {"rpc_slow", log::Level::Warn, "aria2.getGlobalStat", std::nullopt},
      {"rpc_unavailable", log::Level::Debug, "aria2.getGlobalStat", "Aria2 RPC error [1]: down"},
      {"rpc_completed", log::Level::Debug, "aria2.addUri", std::nullopt},
      {"rpc_failed", log::Level::Error, "aria2.addUri", "Aria2 RPC error [1]: refused"},
  }};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].event);
    const auto& r = records[i];
    EXPECT_EQ(r.message, expected[i].event);
    EXPECT_EQ(r.level, expected[i].level);
    EXPECT_EQ(r.field("event"), expected[i].event);
    EXPECT_EQ(r.field("method"), expected[i].method);
    // The silent first call took number 1, so record 0 carries id 2 and record 3 carries id 5.
    EXPECT_EQ(r.field("rpc_id"), std::to_string(i + 2));
    // Where nullopt is expected, the record must have no error field at all; an empty one would
    // not match.
    EXPECT_EQ(r.field("error"), expected[i].error);
    ASSERT_TRUE(r.field("duration_ms").has_value());
    const long duration = std::stol(*r.field("duration_ms"));
    // Only the slow record has a lower bound, the slow mark itself; the other calls may take next
    // to no time.
    if (i == 0) {
      EXPECT_GE(duration, 600);
    }
  }
}

TEST(RpcQuietMethodTest, OnlyTheExactPollingMethodsAreQuiet) {
  for (const char* m :
       {"aria2.getPeers", "aria2.getFiles", "aria2.getVersion", "aria2.tellActive",
        "aria2.tellStatus", "aria2.tellWaiting", "aria2.tellStopped", "aria2.getGlobalStat"}) {
    EXPECT_TRUE(is_quiet_rpc_method(m)) << m;
  }
  // The names are compared whole: a missing prefix, a small s in tellstatus or a trailing space
  // makes a method count as not quiet. system.multicall is not quiet either, whatever calls it
  // carries.
  for (const char* m : {"tellStatus", "aria2.addUri", "system.multicall", "aria2.tellstatus",
                        "aria2.getGlobalStat "}) {
    EXPECT_FALSE(is_quiet_rpc_method(m)) << m;
  }
}

}  // namespace
}  // namespace kestrune::aria2
