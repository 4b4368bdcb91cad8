// The main window's task list with 10,000 tasks, in the real WebKitGTK window
// on a private X display: the time from a `tasks:changed` for one task to the
// first frame after its row shows the change, and the engine calls that one
// change costs. The program is the real one (setup, dispatcher, supervisor,
// runtime services); the engine is the fake engine process with a scripted
// JSON-RPC side that holds the 10,000 tasks, so the engine's own reply time
// is in the figure as it is in use.
//
// Run (a build with -DKESTRUNE_BUILD_BENCH=ON; it starts its own Xvfb and bus):
//   build/debug/bin/page_list_bench
// The task that changes is paused (so neither page version polls), shown on
// the first screen; each iteration moves its progress by one percent.
// PAGE_BENCH_SHOTS=<dir> also saves screenshots of the list (top, middle, end).
// Beside the times it reports the memory of the page's web process and of the
// program with the 10,000 tasks listed (MiB of private dirty memory, which
// other programs on the machine do not move, and PSS), read from /proc once
// the list shows.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/logging.h"
#include "app/runtime.h"
#include "engine/lifecycle.h"
#include "engine/listener.h"
#include "engine/supervisor.h"
#include "page_bench_engine.h"
#include "shell/gtk/gtk_shell.h"
#include "startup/exit.h"
#include "startup/handlers.h"
#include "startup/setup.h"
#include "startup/window.h"
#include "support/desktop_session.h"
#include "support/fixtures.h"
#include "support/free_port.h"
#include "support/page_pump.h"
#include "support/scripted_engine.h"

namespace {

using namespace kestrune;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kTasks = 10000;
constexpr std::int64_t kLength = bench::kTaskLength;
constexpr const char* kSecret = "page-bench";

std::string gid_of(int i) {
  return bench::task_gid(i);
}

class PageBench {
 public:
  PageBench() {
    kestrune::testing::DesktopSession::ensure();
    bench::script_task_engine(engine_, tasks_, kSecret);
    ::setenv(std::string(engine::kEnginePathEnv).c_str(),
             (kestrune::testing::test_bin_dir() / "fake-engine").c_str(), 1);

    paths_ = ShellPaths::under(tmp_.path(), kestrune::testing::test_resource_dir());
    bench::write_bench_settings(paths_, engine_.port(), kSecret, tmp_.path() / "downloads");

    shell_ = std::make_unique<gtk::GtkShell>(paths_, std::vector<std::string>{"kestrune"});
    app_ = std::make_unique<App>(*shell_, runtime_);
    // The engine's RPC side is the scripted engine in this process, not the
    // fake engine child, so the child's port check is answered here.
    app_->emplace<engine::EngineRecoveryState>(
        engine::SupervisorTimings{},
        [](std::uint16_t, std::uint32_t) { return engine::ListenerOwner::Ours; });
    const ProgramWiring wiring = wire_program(*app_, log_policy::LogLevelControl(log::Level::Info));
    auto built = build_program_shell(*shell_, *app_, wiring);
    if (!built || !built->primary) throw std::runtime_error("the window could not be built");
    resize(1280, 800);
    if (!kestrune::testing::pump_until([&] { return shell_->page_loaded(kMainWindowLabel); }, 60s,
                                       kIdle) ||
        !wait_page("document.documentElement.dataset.ready === 'true' && "
                   "document.getElementById('engine').dataset.phase === 'running' && "
                   "window.__KESTRUNE_PAGE__.app.listed && "
                   "document.getElementById('row-" +
                       gid_of(0) + "') !== null",
                   180s)) {
      // What the page got to says which part of the start-up stalled.
      const auto seen = page(
          "const text = (id) => (document.getElementById(id) || {}).textContent || null;"
          "const e = document.getElementById('engine');"
          "const p = window.__KESTRUNE_PAGE__;"
          "return {ready: document.documentElement.dataset.ready || null,"
          " phase: e ? e.dataset.phase : null, detail: text('engine-detail'),"
          " listed: p ? p.app.listed : null, tasks: p ? p.app.tasks.size : null,"
          " rows: document.querySelectorAll('#task-rows .row').length,"
          " empty: text('empty-text')};");
      throw std::runtime_error("the page did not show the list: " +
                               (seen ? seen->dump() : seen.error().text()));
    }
    pump_for(2s);
    listed_memory_ = memory_now();
  }

  // Private dirty memory and PSS in MiB of one process, from /proc/<pid>/smaps_rollup.
  struct Memory {
    double web_dirty = 0;
    double web_pss = 0;
    double program_dirty = 0;
    double program_pss = 0;
  };
  [[nodiscard]] const Memory& listed_memory() const { return listed_memory_; }

  ~PageBench() {
    if (!shell_->finished_code()) run_exit_sequence(*app_, ExitSteps::program_defaults());
    (void)wait_for_startup_jobs(*app_, 10s);
    runtime_.discard_pending();
    shell_.reset();
  }

  // One change of task 0: its progress moves, the program announces it, and
  // the page's own clock says when the first frame after the row changed
  // began. Answers milliseconds from the announcement.
  double change_once(int step) {
    const std::string gid = gid_of(0);
    const auto armed = page(R"(
      const gid = )" + json(gid).dump() +
                            R"(;
      const pct = () => { const r = document.getElementById('row-' + gid); return r ? r.querySelector('.pct').textContent : null; };
      const before = pct();
      window.__benchDone = null;
      const watch = new MutationObserver(() => {
        if (window.__benchDone !== null || pct() === before) return;
        watch.disconnect();
        window.__benchDone = 0;
        requestAnimationFrame(() => { window.__benchDone = performance.timeOrigin + performance.now(); });
      });
      watch.observe(document.getElementById('task-rows'), {subtree: true, childList: true, characterData: true, attributes: true});
      return before;)");
    if (!armed) throw std::runtime_error("arming failed: " + armed.error().text());
    {
      std::lock_guard lock(tasks_.mutex);
      const std::string done = std::to_string(kLength / 100 * (1 + step % 98));
      tasks_.all[0]["completedLength"] = done;
      tasks_.all[0]["files"][0]["completedLength"] = done;
    }
    engine_.clear_requests();
    const double sent = wall_ms();
    (void)shell_->emit("tasks:changed", json{{"gid", gid}});
    json done;
    if (!wait_page("window.__benchDone", 60s, &done) || !done.is_number()) {
      throw std::runtime_error("the row did not change: " + done.dump());
    }
    calls_ = engine_.request_count();
    pump_for(300ms);  // what the change set off settles before the next one
    return done.get<double>() - sent;
  }

  [[nodiscard]] std::size_t calls() const { return calls_; }

  static std::pair<double, double> dirty_and_pss(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/smaps_rollup");
    double dirty_kib = 0;
    double pss_kib = 0;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      double value = 0;
      if (!(fields >> key >> value)) continue;  // the range line at the top
      if (key == "Private_Dirty:") dirty_kib += value;
      if (key == "Pss:") pss_kib = value;
    }
    return {dirty_kib / 1024, pss_kib / 1024};
  }

  // This process and its web process (a child whose command is WebKit's web process).
  static Memory memory_now() {
    Memory m;
    std::tie(m.program_dirty, m.program_pss) = dirty_and_pss("self");
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      std::string ppid;
      rest >> state >> ppid;
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (ppid == self && name.starts_with("WebKitWebProces")) {
        std::tie(m.web_dirty, m.web_pss) = dirty_and_pss(pid);
      }
    }
    return m;
  }

  // With PAGE_BENCH_SHOTS=<dir>: the screen at the top of the list, scrolled
  // to its middle and to its end (imagemagick's import, on the bench's display).
  void screenshots() {
    const char* dir = std::getenv("PAGE_BENCH_SHOTS");
    if (dir == nullptr || *dir == '\0') return;
    std::filesystem::create_directories(dir);
    const std::pair<const char*, const char*> places[] = {
        {"top", "0"}, {"middle", "b.scrollHeight / 2"}, {"end", "b.scrollHeight"}};
    for (const auto& [name, where] : places) {
      (void)page(std::string("const b = document.getElementById('task-list'); b.scrollTop = ") +
                 where + "; return b.scrollTop;");
      pump_for(500ms);
      const std::string cmd =
          std::string("import -window root '") + dir + "/page-list-" + name + ".png'";
      if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "screenshot failed: %s\n", cmd.c_str());
    }
    (void)page("document.getElementById('task-list').scrollTop = 0; return true;");
  }

 private:
  static double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The bench pumps with a shorter idle sleep than the tests: its figure is a time.
  static constexpr std::chrono::milliseconds kIdle = 1ms;

  static void pump_for(std::chrono::milliseconds d) { kestrune::testing::pump_for(d, kIdle); }

  Result<json> page(const std::string& body) {
    return kestrune::testing::eval_page(*shell_, body, 60s, kIdle);
  }

  bool wait_page(const std::string& expression, std::chrono::milliseconds timeout,
                 json* last = nullptr) {
    return kestrune::testing::wait_page(*shell_, expression, timeout, 60s, kIdle, last);
  }

  static void resize(int width, int height) {
    if (GtkWindow* w = kestrune::testing::find_main_window()) gtk_window_resize(w, width, height);
  }

  kestrune::testing::TempDir tmp_;
  bench::EngineTasks tasks_{kTasks};
  kestrune::testing::ScriptedEngine engine_;
  ShellPaths paths_;
  Runtime runtime_{2, 2};
  std::unique_ptr<gtk::GtkShell> shell_;
  std::unique_ptr<App> app_;
  std::size_t calls_ = 0;
  Memory listed_memory_;
};

void BM_TaskChangedToRowOnScreen(benchmark::State& state) {
  static PageBench* bench = nullptr;
  if (bench == nullptr) bench = new PageBench();  // one window for the whole run
  int step = 0;
  double calls = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const double ms = bench->change_once(++step);
    state.SetIterationTime(ms / 1000.0);
    times.push_back(ms);
    calls += static_cast<double>(bench->calls());
  }
  // The engine also serves the program's own whole-list reads now and then,
  // so the median says more than the mean on a busy machine.
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2];
  state.counters["min_ms"] = times.front();
  state.counters["max_ms"] = times.back();
  state.counters["engine_calls"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
  const auto& memory = bench->listed_memory();
  state.counters["web_dirty_mib"] = memory.web_dirty;
  state.counters["web_pss_mib"] = memory.web_pss;
  state.counters["program_dirty_mib"] = memory.program_dirty;
  state.counters["program_pss_mib"] = memory.program_pss;
  bench->screenshots();
  delete bench;
  bench = nullptr;
}
BENCHMARK(BM_TaskChangedToRowOnScreen)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
