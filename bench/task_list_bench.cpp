// aria2_fetch_task_list with type "all" over 10,000 tasks served by the
// scripted engine, end to end: the command through the dispatcher, the
// snapshot multicall through the RPC client, decoding, the BitTorrent
// selection annotation (real history.db), the hidden filter, the task views
// and the reply written as JSON text, as the IPC bridge sends it.
//
// Next to it, in the same run, the engine's own reply time for the same bytes:
// the same multicall exchanged through the client without decoding anything
// (the scripted engine serialises its reply for every request, as an engine
// does). The program's own share is the difference between the two.
// Target: under 50 ms for 10,000 tasks, and no more than the engine's reply time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/runtime.h"
#include "aria2/model/task.h"
#include "aria2/rpc.h"
#include "commands/dispatcher.h"
#include "database/history_db.h"
#include "record_io/reader_paths.h"
#include "record_io/valid_utf8_writer.h"
#include "services/config/store.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"
#include "startup/run.h"
#include "support/fixtures.h"
#include "support/recording_shell.h"
#include "support/scripted_engine.h"

namespace {

using namespace kestrune;
using nlohmann::json;

// 10,000 tasks (1% active, 9% waiting, the rest stopped); KESTRUNE_BENCH_TASKS
// runs the same mix at another size.
int total_tasks() {
  const char* v = std::getenv("KESTRUNE_BENCH_TASKS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n >= 100 ? n : 10000;
}
const int kActive = total_tasks() / 100;
const int kWaiting = total_tasks() * 9 / 100;
const int kStopped = total_tasks() - kActive - kWaiting;

std::string gid_of(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", 0x2089b05eu, static_cast<unsigned>(i));
  return buf;
}

// A task record as aria2 writes it: an HTTP download, or every tenth a torrent.
json engine_task(int i, const char* status) {
  const std::string name = "file-" + std::to_string(i) + ".iso";
  const std::string length = std::to_string(1048576 + i * 17);
  json task{{"gid", gid_of(i)},
            {"status", status},
            {"totalLength", length},
            {"completedLength", std::string(status) == "complete" ? length : "524288"},
            {"uploadLength", "0"},
            {"bitfield", "ffffffffffffff80"},
            {"downloadSpeed", std::string(status) == "active" ? "81920" : "0"},
            {"uploadSpeed", "0"},
            {"connections", std::string(status) == "active" ? "4" : "0"},
            {"numPieces", "57"},
            {"pieceLength", "1048576"},
            {"errorCode", "0"},
            {"errorMessage", ""},
            {"dir", "/home/user/Downloads"}};
  json file{
      {"index", "1"},
      {"path", "/home/user/Downloads/" + name},
      {"length", length},
      {"completedLength", task["completedLength"]},
      {"selected", "true"},
      {"uris",
       json::array({{{"uri", "https://mirror.example.org/pub/" + name}, {"status", "used"}},
                    {{"uri", "https://mirror2.example.org/pub/" + name}, {"status", "waiting"}}})}};
  task["files"] = json::array({file});
  if (i % 10 == 0) {
    task["infoHash"] = "0123456789abcdef0123456789abcdef01234567";
    task["numSeeders"] = "3";
    task["seeder"] = "false";
    task["bittorrent"] = {
        {"announceList", json::array({json::array({"udp://tracker.example.org:1337/announce"})})},
        {"info", {{"name", name}}},
        {"mode", "single"},
        {"creationDate", 1700000000}};
    task["files"][0]["uris"] = json::array();
  }
  return task;
}

struct Env {
  Env()
      : allocator((tune_process_allocator(), 0)),
        runtime(2, 2),
        shell(ShellPaths::under(tmp.path(), kestrune::testing::test_resource_dir())),
        app(shell, runtime) {
    json active = json::array();
    json waiting = json::array();
    json stopped = json::array();
    for (int i = 0; i < kActive; ++i) active.push_back(engine_task(i, "active"));
    for (int i = kActive; i < kActive + kWaiting; ++i) {
      json task = engine_task(i, i % 100 == 0 ? "paused" : "waiting");
      // A few torrents wait for their choice of files, so the annotation has work.
      if (i % 100 == 0) task["bittorrent"]["fileSelectionState"] = "awaiting";
      waiting.push_back(std::move(task));
    }
    for (int i = kActive + kWaiting; i < kActive + kWaiting + kStopped; ++i) {
      stopped.push_back(engine_task(i, i % 50 == 0 ? "error" : "complete"));
    }
    engine.on("aria2.tellActive", kestrune::testing::ScriptedReply::result(std::move(active)));
    engine.on("aria2.tellWaiting", kestrune::testing::ScriptedReply::result(std::move(waiting)));
    engine.on("aria2.tellStopped", kestrune::testing::ScriptedReply::result(std::move(stopped)));

    state = tasks::new_task_service_state(engine.port(), "");
    app.manage(state);
    db = &app.emplace<database::DatabaseState>(runtime);
    if (!runtime.block_on(database::open_database_state(app))) throw std::runtime_error("db");
    auto store = config::open_store(app, config::kConfigStore);
    (*store)->set("preferences", json{{"magnetFileSelectionPolicy", "prompt"}});
    commands::register_all_commands(table);
    // One media probe is hidden, as while the browser extension probes a stream.
    runtime.block_on(tasks::set_hidden_task(state->policy, gid_of(5), true));

    json calls = json::array();
    calls.push_back({{"methodName", "aria2.tellActive"}, {"params", json::array()}});
    calls.push_back(
        {{"methodName", "aria2.tellWaiting"}, {"params", {0, tasks::kSnapshotAllTasks}}});
    calls.push_back(
        {{"methodName", "aria2.tellStopped"}, {"params", {0, tasks::kSnapshotAllTasks}}});
    snapshot_params = json::array({calls});
  }
  ~Env() { runtime.shutdown(); }

  commands::Reply fetch_all() {
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto future = promise->get_future();
    commands::invoke_dispatcher(
        app, table,
        commands::Invoke{"aria2_fetch_task_list", json{{"type", "all"}},
                         [promise](commands::Reply r) { promise->set_value(std::move(r)); }});
    return future.get();
  }

  int allocator;  // set first: the program's allocator settings
  kestrune::testing::TempDir tmp;
  Runtime runtime;
  kestrune::testing::RecordingShell shell;
  App app;
  kestrune::testing::ScriptedEngine engine;
  std::shared_ptr<tasks::TaskServiceState> state;
  database::DatabaseState* db = nullptr;
  commands::CommandTable table;
  json snapshot_params;
};

Env& env() {
  static Env e;
  return e;
}

// The engine alone: the snapshot request and its reply bytes, nothing decoded.
void BM_EngineReplyTime(benchmark::State& st) {
  auto& e = env();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto exchange =
        e.runtime.block_on(e.state->rpc.exchange("system.multicall", e.snapshot_params));
    if (exchange.transport_error) st.SkipWithError("exchange failed");
    bytes = exchange.body.size();
    benchmark::DoNotOptimize(exchange.body.data());
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EngineReplyTime)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The whole command, ending with the reply as JSON text.
void BM_FetchTaskListAll(benchmark::State& st) {
  auto& e = env();
  std::string text;
  for (auto _ : st) {
    auto reply = e.fetch_all();
    if (!reply) {
      st.SkipWithError(reply.error().dump().c_str());
      break;
    }
    text = reply->dump();
    benchmark::DoNotOptimize(text.data());
  }
  if (text.empty()) return;
  st.counters["tasks"] = static_cast<double>(json::parse(text).size());
  st.counters["reply_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FetchTaskListAll)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The program's own share, measured as one difference per round: the engine's
// reply time and the whole command, taken back to back in each round so both
// see the same load (two separate benchmarks, seconds apart on a busy
// machine, each carry a noise as large as the share itself). Medians of the rounds.
void measure_own_share(benchmark::State& st) {
  using clock = std::chrono::steady_clock;
  auto& e = env();
  std::vector<double> engine_ms, command_ms, own_ms;
  const auto ms = [](clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  for (auto _ : st) {
    const auto t0 = clock::now();
    auto exchange =
        e.runtime.block_on(e.state->rpc.exchange("system.multicall", e.snapshot_params));
    if (exchange.transport_error) st.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(exchange.body.data());
    const auto t1 = clock::now();
    // Handed back as every reader of a reply does, so the command finds the
    // room it would find after its own last call.
    e.state->rpc.recycle_body(std::move(exchange.body));
    auto reply = e.fetch_all();
    if (!reply) {
      st.SkipWithError(reply.error().dump().c_str());
      break;
    }
    std::string text = reply->dump();
    benchmark::DoNotOptimize(text.data());
    const auto t2 = clock::now();
    engine_ms.push_back(ms(t1 - t0));
    command_ms.push_back(ms(t2 - t1));
    own_ms.push_back(ms((t2 - t1) - (t1 - t0)));
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::ranges::nth_element(v, v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
    return v[v.size() / 2];
  };
  st.counters["engine_ms"] = median(engine_ms);
  st.counters["command_ms"] = median(command_ms);
  st.counters["own_ms"] = median(own_ms);
}
void BM_FetchTaskListAll_OwnShare(benchmark::State& st) {
  measure_own_share(st);
}
BENCHMARK(BM_FetchTaskListAll_OwnShare)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();

// The snapshot alone (exchange and decoding into task records), for the breakdown.
void BM_FetchTaskSnapshot(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) {
    auto tasks = e.runtime.block_on(tasks::fetch_task_snapshot(*e.state, true));
    if (!tasks) st.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(tasks->data());
  }
}
BENCHMARK(BM_FetchTaskSnapshot)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Breakdown on one captured reply, without the network: decoding the reply
// into task records, and writing 10,000 task views as the JSON reply text.
using SnapshotSlots = std::vector<std::vector<std::vector<aria2::Aria2Task>>>;

aria2::RpcExchange& captured() {
  static aria2::RpcExchange exchange =
      env().runtime.block_on(env().state->rpc.exchange("system.multicall", env().snapshot_params));
  return exchange;
}

void BM_DecodeSnapshotReply(benchmark::State& st) {
  auto& exchange = captured();
  for (auto _ : st) {
    auto slots = exchange.decode<SnapshotSlots>();
    if (!slots) st.SkipWithError(slots.error().to_string().c_str());
    benchmark::DoNotOptimize(slots->data());
  }
  st.counters["reply_bytes"] = static_cast<double>(exchange.body.size());
}
BENCHMARK(BM_DecodeSnapshotReply)->Unit(benchmark::kMillisecond);

// The same decoding through the SAX reference reader alone (the reader every
// reply went through before the direct one), interleaved with the direct one
// so both see the same load.
void BM_DecodeSnapshotReply_DirectVsReference(benchmark::State& st) {
  using clock = std::chrono::steady_clock;
  auto& exchange = captured();
  const auto& type = kestrune::record_io::type_desc<aria2::JsonRpcResponse<SnapshotSlots>>();
  clock::duration direct_total{}, reference_total{};
  std::int64_t rounds = 0;
  for (auto _ : st) {
    const auto t0 = clock::now();
    {
      aria2::JsonRpcResponse<SnapshotSlots> reply;
      if (!kestrune::record_io::detail::read_text_direct(exchange.body, type, &reply))
        st.SkipWithError("direct");
      benchmark::DoNotOptimize(reply.result);
    }
    const auto t1 = clock::now();
    {
      aria2::JsonRpcResponse<SnapshotSlots> reply;
      if (kestrune::record_io::detail::read_text_reference(exchange.body, type, &reply))
        st.SkipWithError("ref");
      benchmark::DoNotOptimize(reply.result);
    }
    const auto t2 = clock::now();
    direct_total += t1 - t0;
    reference_total += t2 - t1;
    ++rounds;
  }
  if (rounds == 0) return;
  st.counters["direct_ms"] =
      std::chrono::duration<double, std::milli>(direct_total).count() / static_cast<double>(rounds);
  st.counters["reference_ms"] = std::chrono::duration<double, std::milli>(reference_total).count() /
                                static_cast<double>(rounds);
}
BENCHMARK(BM_DecodeSnapshotReply_DirectVsReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: a plain JSON tree of the same bytes, as a generic reader would build it.
void BM_ParseReplyAsTree(benchmark::State& st) {
  auto& exchange = captured();
  for (auto _ : st) {
    json tree = json::parse(exchange.body);
    benchmark::DoNotOptimize(tree.size());
  }
}
BENCHMARK(BM_ParseReplyAsTree)->Unit(benchmark::kMillisecond);

void BM_WriteTaskViews(benchmark::State& st) {
  auto slots = captured().decode<SnapshotSlots>().value();
  std::vector<aria2::Aria2Task> tasks;
  for (auto& slot : slots) {
    for (auto& task : slot.front()) tasks.push_back(std::move(task));
  }
  for (auto _ : st) {
    json list = json::array();
    for (const auto& task : tasks) list.push_back(aria2::aria2_task_to_value(task));
    std::string text = list.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteTaskViews)->Unit(benchmark::kMillisecond);

std::vector<aria2::Aria2Task> captured_tasks() {
  auto slots = captured().decode<SnapshotSlots>().value();
  std::vector<aria2::Aria2Task> tasks;
  for (auto& slot : slots) {
    for (auto& task : slot.front()) tasks.push_back(std::move(task));
  }
  return tasks;
}

// The same views written as text straight from the records, as the task list
// reply is written now (strings made valid UTF-8 on the way).
void BM_WriteTaskViewText(benchmark::State& st) {
  const auto tasks = captured_tasks();
  for (auto _ : st) {
    std::string text;
    aria2::write_aria2_task_list_reply(text, tasks);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteTaskViewText)->Unit(benchmark::kMillisecond);

// The same text through the generic record writer, for comparison.
void BM_WriteTaskViewText_Generic(benchmark::State& st) {
  const auto tasks = captured_tasks();
  for (auto _ : st) {
    std::string text;
    kestrune::record_io::write_valid_utf8_text(text, tasks);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteTaskViewText_Generic)->Unit(benchmark::kMillisecond);

// The own share again with the engine's reply written once beforehand and
// served as bytes: the engine's time then is little more than the transfer, so
// the difference is not buried under the noise of serialising 6 MB per request
// (the engine's side, tens of milliseconds apart from round to round on a busy
// machine). Runs last: the snapshot it scripts stays in place.
void BM_FetchTaskListAll_OwnShare_ServedBytes(benchmark::State& st) {
  auto& e = env();
  const std::string reply = captured().body;
  e.engine.on("system.multicall", [reply](const kestrune::testing::ScriptedRequest&) {
    return kestrune::testing::ScriptedReply::raw(reply);
  });
  measure_own_share(st);
}
BENCHMARK(BM_FetchTaskListAll_OwnShare_ServedBytes)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime();

}  // namespace
