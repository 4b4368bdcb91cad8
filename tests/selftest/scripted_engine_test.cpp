// The scripted engine itself: what later tests rely on when they script it.

#include "support/scripted_engine.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <string>

namespace kestrune::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Holds copies of what the tests check, so a reply stays usable after post() has dropped its
// connection.
struct HttpReply {
  unsigned status = 0;
  bool keep_alive = false;
  std::string body;
};

// Opens a new connection for each call and blocks until the whole response has been read, so two
// calls never share connection state. The Asio and Beast calls used here throw on a network error,
// which fails the running test.
HttpReply post(std::uint16_t port, const std::string& body, std::string target = "/jsonrpc") {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Version 11 means HTTP/1.1, where a connection persists by default; keep_alive() on the
  // response is therefore false only if the server asks to close or answers with an older version.
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {res.result_int(), res.keep_alive(), res.body()};
}

// A blocking WebSocket client. The constructor connects and completes the upgrade or throws, so an
// existing object can send and receive at once.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    beast::get_lowest_layer(ws_).expires_after(5s);
    ws_.handshake("127.0.0.1", "/jsonrpc");
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  json receive() {
    beast::get_lowest_layer(ws_).expires_after(5s);
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // Performs a single read and is true only when that read ends in a WebSocket close. A message
  // still waiting to be read, or a connection that just breaks, gives false.
  bool closed_by_peer() {
    beast::get_lowest_layer(ws_).expires_after(5s);
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    return ec == websocket::error::closed;
  }

 private:
  // Declared before ws_, which is constructed from it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

TEST(ScriptedEngineTest, AnswersScriptsInOrderAndRecordsEveryRequest) {
  ScriptedEngine engine;
  engine.on("aria2.getVersion", ScriptedReply::result(json{{"version", "1.36.0"}}));
  // The queued reply goes ahead of the standing one although it is registered later, and it is
  // used up by one call: the first request gets "first", the second falls back to version 1.36.0.
  engine.on_next("aria2.getVersion", ScriptedReply::result("first"));

  auto first =
      post(engine.port(), R"({"jsonrpc":"2.0","id":"1","method":"aria2.getVersion","params":[]})");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(json::parse(first.body)["result"], "first");
  EXPECT_EQ(json::parse(first.body)["id"], "1");
  // Uses a numeric id and leaves out params; the log checks below expect the id as the number 7
  // and the params as null.
  auto second = post(engine.port(), R"({"jsonrpc":"2.0","id":7,"method":"aria2.getVersion"})");
  EXPECT_EQ(json::parse(second.body)["result"]["version"], "1.36.0");

  auto unknown =
      post(engine.port(), R"({"jsonrpc":"2.0","id":"3","method":"aria2.nope","params":[]})");
  EXPECT_EQ(unknown.status, 500u);
  EXPECT_FALSE(unknown.keep_alive) << "errors close the connection, as aria2 does";
  EXPECT_EQ(json::parse(unknown.body)["error"],
            (json{{"code", 1}, {"message", "No such method: aria2.nope"}}));

  // The body is no JSON at all, so the answer carries -32700, the JSON-RPC code for a parse error.
  auto garbage = post(engine.port(), "{nope");
  EXPECT_EQ(json::parse(garbage.body)["error"]["code"], -32700);

  const auto seen = engine.requests();
  // Four posts give four entries, the unknown method and the unreadable body included. This must
  // be an ASSERT, because the lines below index up to seen[3].
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].id, 7);
  EXPECT_EQ(seen[1].params, json(nullptr));
  EXPECT_EQ(seen[2].method, "aria2.nope");
  EXPECT_EQ(seen[3].body, "{nope");
  EXPECT_EQ(engine.requests_for("aria2.getVersion").size(), 2u);
}

TEST(ScriptedEngineTest, HandlersSecretsBatchesAndMulticall) {
  ScriptedEngine engine;
  engine.require_secret("s");
  // Reads params[1] because the token stays in the list at index 0: ["token:s","g1"] yields gid
  // "g1". A call without the token is answered "Unauthorized" instead.
  engine.on("aria2.tellStatus", [](const ScriptedRequest& r) {
    return ScriptedReply::result(json{{"gid", r.params[1]}});
  });

  auto refused = post(engine.port(), R"({"id":"1","method":"aria2.tellStatus","params":["x"]})");
  EXPECT_EQ(json::parse(refused.body)["error"]["message"], "Unauthorized");

  auto batch =
      post(engine.port(), R"([{"id":"a","method":"aria2.tellStatus","params":["token:s","g1"]},)"
                          R"({"id":"b","method":"aria2.tellStatus","params":["token:s","g2"]}])");
  const json replies = json::parse(batch.body);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["id"], "b");
  EXPECT_EQ(replies[1]["result"]["gid"], "g2");

  // The outer call carries no token; each inner call is checked by itself, so the second fails
  // without spoiling the first. A success is wrapped in a one-element array while an error is a
  // bare object, which lets a caller tell them apart.
  auto multi = post(engine.port(), R"({"id":"m","method":"system.multicall","params":[[)"
                                   R"({"methodName":"aria2.tellStatus","params":["token:s","g3"]},)"
                                   R"({"methodName":"aria2.tellStatus","params":["g4"]}]]})");
  const json results = json::parse(multi.body)["result"];
  EXPECT_EQ(results[0], json::array({json{{"gid", "g3"}}}));
  EXPECT_EQ(results[1], (json{{"code", 1}, {"message", "Unauthorized"}}));
}

TEST(ScriptedEngineTest, WebSocketCarriesRepliesAndPushedNotifications) {
  ScriptedEngine engine;
  engine.on("aria2.getGlobalStat", ScriptedReply::result(json{{"numActive", "0"}}).after(50ms));
  WsClient client(engine.port());
  // The finished handshake proves only the client's side. This waits, for up to two seconds, until
  // the engine counts the socket too.
  ASSERT_TRUE(engine.wait_for_websockets(1, 2s));

  client.send(R"({"jsonrpc":"2.0","id":"9","method":"aria2.getGlobalStat","params":[]})");
  const json reply = client.receive();
  EXPECT_EQ(reply["id"], "9");
  EXPECT_EQ(reply["result"]["numActive"], "0");
  EXPECT_EQ(engine.requests().at(0).transport, ScriptedRequest::Transport::WebSocket);

  engine.notify("aria2.onDownloadComplete", json::array({json{{"gid", "2089b05ecca3d829"}}}));
  // A notification has a method but no id, which sets it apart from a reply on the same socket.
  // Comparing the whole object also catches extra keys.
  const json note = client.receive();
  EXPECT_EQ(note, (json{{"jsonrpc", "2.0"},
                        {"method", "aria2.onDownloadComplete"},
                        {"params", json::array({json{{"gid", "2089b05ecca3d829"}}})}}));

  // Both messages have been received by now, so the next read in closed_by_peer() can meet the
  // close itself.
  engine.close_websockets();
  EXPECT_TRUE(client.closed_by_peer());
}

}  // namespace
}  // namespace kestrune::testing
