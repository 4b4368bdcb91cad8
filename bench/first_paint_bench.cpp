// The program's start as the user sees it, in the real WebKitGTK window on a
// private X display: from the moment the main window maps to the first frame
// after the page shows the task list (its first rows in the DOM, or the empty
// list's text, then one animation frame), with 10,000 tasks and with none.
// Every iteration is a fresh process (this program again, with
// FIRST_PAINT_CHILD=<tasks>) that starts the real program (shell, setup,
// dispatcher, supervisor, runtime services) with a new data directory; the
// engine is the fake engine process with a scripted JSON-RPC side that holds
// the tasks, so the engine's own reply time is in the figure as it is in use.
//
// Run (a build with -DKESTRUNE_BUILD_BENCH=ON; it starts its own Xvfb and bus):
//   build/release/bin/first_paint_bench
// Counters: map_to_list_ms (the figure), start_to_map_ms (from the shell's
// construction to the window's map event), start_to_list_ms and
// map_to_whole_list_ms (the whole list in, where the first rows came ahead of
// it), each the median over the iterations, with the slowest map_to_list_ms
// beside it.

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
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/logging.h"
#include "app/runtime.h"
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

constexpr const char* kSecret = "first-paint-bench";
// The bench pumps with a short idle sleep: its figure is a time.
constexpr std::chrono::milliseconds kIdle = 1ms;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Resolves with the page's wall clock at the first frame after the list
// shows: a row of it, or, with no tasks, the empty list's own text once the
// first list has arrived.
constexpr const char* kListPainted = R"(
  const shown = () => {
    if (document.querySelector('#task-rows [id^="row-"]')) return true;
    const page = window.__KESTRUNE_PAGE__;
    return Boolean(page && page.app.listed && !document.getElementById('empty').hidden &&
                   document.getElementById('empty-text').textContent === 'No downloads yet.');
  };
  return await new Promise((resolve) => {
    const painted = () => requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()));
    if (shown()) { painted(); return; }
    const watch = new MutationObserver(() => {
      if (!shown()) return;
      watch.disconnect();
      painted();
    });
    watch.observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});
  });)";

// Resolves with the page's wall clock at the first frame after the whole
// list is in (the rows above may come first, from a screenful read ahead).
constexpr const char* kWholeListPainted = R"(
  return await new Promise((resolve) => {
    const whole = () => Boolean(window.__KESTRUNE_PAGE__ && window.__KESTRUNE_PAGE__.app.listed);
    const painted = () => requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()));
    if (whole()) { painted(); return; }
    const check = () => {
      if (!whole()) return;
      watch.disconnect();
      clearInterval(timer);
      painted();
    };
    const watch = new MutationObserver(check);
    watch.observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});
    const timer = setInterval(check, 10);
  });)";

struct StartTimes {
  double start = 0;  // wall ms, before the shell is built
  double mapped = 0;
  double listed = 0;
  double whole = 0;  // the whole list in, after the first rows
};

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* mapped = static_cast<double*>(data);
  if (*mapped == 0) *mapped = wall_ms();
  return FALSE;
}

class FirstPaint {
 public:
  // The display and bus are the parent's.
  explicit FirstPaint(int tasks) : tasks_(tasks) {
    bench::script_task_engine(engine_, tasks_, kSecret);
    ::setenv(std::string(engine::kEnginePathEnv).c_str(),
             (kestrune::testing::test_bin_dir() / "fake-engine").c_str(), 1);
  }

  // One start of the program, up to the list on screen, and its exit.
  StartTimes start_once() {
    kestrune::testing::TempDir tmp;
    const auto paths = ShellPaths::under(tmp.path(), kestrune::testing::test_resource_dir());
    bench::write_bench_settings(paths, engine_.port(), kSecret, tmp.path() / "downloads");

    StartTimes times;
    times.start = wall_ms();
    Runtime runtime(2, 3);
    auto shell = std::make_unique<gtk::GtkShell>(paths, std::vector<std::string>{"kestrune"});
    App app(*shell, runtime);
    const ProgramWiring wiring = wire_program(app, log_policy::LogLevelControl(log::Level::Info));
    auto built = build_program_shell(*shell, app, wiring);
    if (!built) throw std::runtime_error("the window could not be built: " + built.error().text());
    if (!built->primary) throw std::runtime_error("another instance owns the bus name");
    // The map event is read from the main loop, which has not run yet.
    GtkWindow* window = kestrune::testing::find_main_window();
    if (window == nullptr) throw std::runtime_error("no main window");
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), &times.mapped);

    std::optional<Result<json>> painted;
    std::optional<Result<json>> whole;
    bool asked = false;
    const bool ok = kestrune::testing::pump_until(
        [&] {
          if (!asked && shell->page_loaded(kMainWindowLabel)) {
            asked = true;
            shell->call_page_function(kMainWindowLabel, kListPainted,
                                      [&](Result<json> r) { painted = std::move(r); });
            shell->call_page_function(kMainWindowLabel, kWholeListPainted,
                                      [&](Result<json> r) { whole = std::move(r); });
          }
          return painted.has_value() && whole.has_value();
        },
        120s, kIdle);
    if (!ok || !*painted || !(**painted).is_number() || !*whole || !(**whole).is_number()) {
      throw std::runtime_error("the page did not show the list");
    }
    times.listed = (**painted).get<double>();
    times.whole = (**whole).get<double>();
    if (times.mapped == 0) throw std::runtime_error("the window never mapped");

    if (!shell->finished_code()) run_exit_sequence(app, ExitSteps::program_defaults());
    (void)wait_for_startup_jobs(app, 10s);
    runtime.discard_pending();
    shell.reset();
    kestrune::testing::pump_for(50ms, kIdle);
    return times;
  }

 private:
  bench::EngineTasks tasks_;
  kestrune::testing::ScriptedEngine engine_;
};

constexpr const char* kChildEnv = "FIRST_PAINT_CHILD";
constexpr const char* kChildLine = "FIRST_PAINT";

// The child: one start, its three times on standard output, and out (a
// process's GTK application cannot be registered a second time).
[[noreturn]] void run_child(const char* tasks) {
  int code = 0;
  try {
    FirstPaint bench(std::atoi(tasks));
    const StartTimes t = bench.start_once();
    std::printf("%s %.3f %.3f %.3f %.3f\n", kChildLine, t.start, t.mapped, t.listed, t.whole);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "first start failed: %s\n", e.what());
    code = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

StartTimes start_child(int tasks) {
  const std::string cmd = std::string(kChildEnv) + "=" + std::to_string(tasks) + " /proc/" +
                          std::to_string(::getpid()) + "/exe";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) throw std::runtime_error("cannot start " + cmd);
  StartTimes t;
  bool read = false;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    char tag[32];
    if (std::sscanf(line, "%31s %lf %lf %lf %lf", tag, &t.start, &t.mapped, &t.listed, &t.whole) ==
            5 &&
        std::string(tag) == kChildLine) {
      read = true;
    }
  }
  const int status = ::pclose(out);
  if (!read || status != 0) throw std::runtime_error("the start failed");
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_MapToListPainted(benchmark::State& state) {
  if (const char* child = std::getenv(kChildEnv)) run_child(child);
  const int tasks = static_cast<int>(state.range(0));
  kestrune::testing::DesktopSession::ensure();  // one display and bus for every start
  (void)start_child(tasks);                     // warm-up: the page cache of every library
  std::vector<double> to_map, to_list, map_to_list, map_to_whole;
  for (auto _ : state) {
    const StartTimes t = start_child(tasks);
    const double ms = t.listed - t.mapped;
    state.SetIterationTime(ms / 1000.0);
    map_to_list.push_back(ms);
    to_map.push_back(t.mapped - t.start);
    to_list.push_back(t.listed - t.start);
    map_to_whole.push_back(t.whole - t.mapped);
  }
  state.counters["map_to_list_ms"] = median(map_to_list);
  state.counters["map_to_list_max_ms"] = *std::max_element(map_to_list.begin(), map_to_list.end());
  state.counters["start_to_map_ms"] = median(to_map);
  state.counters["start_to_list_ms"] = median(to_list);
  state.counters["map_to_whole_list_ms"] = median(map_to_whole);
}
BENCHMARK(BM_MapToListPainted)
    ->Arg(10000)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
