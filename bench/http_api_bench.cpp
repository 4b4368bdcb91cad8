// The local HTTP API's cost per request on loopback, over one kept-alive
// connection each:
//   Ping/Api        GET /ping through the API (access checks, CORS, router)
//   Ping/BareBeast  a minimal synchronous Beast server answering the same bytes
//   Stat/Api        GET /stat through the API against the real engine
//   Stat/Engine     aria2.getGlobalStat straight through the task service
// Goals: Ping/Api at most 1.25x Ping/BareBeast; Stat/Api at most 0.1 ms above
// Stat/Engine.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <thread>

#include "app/app.h"
#include "app/runtime.h"
#include "services/config/store.h"
#include "services/http_api/http_test_client.h"
#include "services/http_api/server.h"
#include "services/tasks/task_service.h"
#include "shell/shell.h"
#include "support/engine_fixture.h"
#include "support/fixtures.h"
#include "support/recording_shell.h"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Member order matters: tmp comes first because the shell's paths lie under it, and app comes last
// of the objects because it refers to shell and runtime. Destruction runs the other way, so the
// directory goes last.
struct ApiHarness {
  ApiHarness()
      : runtime(2, 2),
        shell(ShellPaths::under(tmp.path(), kestrune::testing::test_resource_dir())),
        app(shell, runtime) {
    app.emplace<http_api::HttpApiState>();
    auto store = config::open_store(app, config::kConfigStore);
    (*store)->set("preferences", nlohmann::json::object());
    // Port 0 is passed in, so clients have to use the port that the start returns.
    port = runtime.block_on(http_api::http_api_start(app, 0)).value();
  }
  // The API is stopped while the runtime can still run its coroutine; the runtime is shut down
  // after that, before any member is destroyed.
  ~ApiHarness() {
    runtime.block_on(http_api::stop_http_api_on_exit(app));
    runtime.shutdown();
  }
  kestrune::testing::TempDir tmp;
  Runtime runtime;
  kestrune::testing::RecordingShell shell;
  App app;
  std::uint16_t port = 0;
};

// One connection, answered with fixed bytes: the floor any HTTP server has.
class BareBeast {
 public:
  // The acceptor is bound and listening once constructed, so a client may connect before serve()
  // reaches accept. The system picks the port, which is read back before the thread starts.
  explicit BareBeast(std::string body)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), body_(std::move(body)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // The join returns once serve() has seen its client close the connection. A client must
  // therefore have connected and gone before this runs; run_requests does both, as its connection
  // is a local.
  ~BareBeast() { thread_.join(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void serve() {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    // Kept across requests, since a read may take in bytes that belong to the next one; the
    // request object is new each turn.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::beast::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = body_;
      res.keep_alive(true);
      // Sets Content-Length from the body, which tells the client where the reply ends while the
      // connection stays open.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec) return;
    }
  }
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string body_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Connecting and building the request text stay outside the loop, so an iteration is one send and
// one full reply.
void run_requests(benchmark::State& state, std::uint16_t port, std::string_view path) {
  kestrune::testing::RawConnection c(port);
  const std::string text = kestrune::testing::request_text("GET", path, port, {}, {}, false);
  for (auto _ : state) {
    if (!c.send(text)) state.SkipWithError("send failed");
    auto reply = c.read_reply(5s);
    if (!reply) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(reply);
  }
}

void Ping_Api(benchmark::State& state) {
  ApiHarness api;
  run_requests(state, api.port, "/ping");
}
BENCHMARK(Ping_Api)->UseRealTime();

void Ping_BareBeast(benchmark::State& state) {
  BareBeast bare(std::string(R"({"product":"kestrune","status":"ok","version":")") +
                 KESTRUNE_VERSION + "\"}");
  run_requests(state, bare.port(), "/ping");
}
BENCHMARK(Ping_BareBeast)->UseRealTime();

// The base constructor has already started the API when the engine and task service are added, so
// requests may begin only after this constructor returns.
struct EngineHarness : ApiHarness {
  EngineHarness() : engine(tmp.path() / "engine") {
    engine.start();
    tasks_state = tasks::new_task_service_state(engine.rpc_port(), engine.secret());
    app.manage(tasks_state);
  }
  ~EngineHarness() { engine.stop(); }
  kestrune::testing::EngineFixture engine;
  std::shared_ptr<tasks::TaskServiceState> tasks_state;
};

void Stat_Api(benchmark::State& state) {
  EngineHarness h;
  run_requests(state, h.port, "/stat");
}
BENCHMARK(Stat_Api)->UseRealTime();

// Uses the same harness as Stat_Api but sends no HTTP, so the difference between the two is the
// API's share.
void Stat_Engine(benchmark::State& state) {
  EngineHarness h;
  for (auto _ : state) {
    auto stat = h.runtime.block_on(tasks::get_global_stat(*h.tasks_state));
    if (!stat) state.SkipWithError("getGlobalStat failed");
    benchmark::DoNotOptimize(stat);
  }
}
BENCHMARK(Stat_Engine)->UseRealTime();

}  // namespace
