// The program's setup and commands end to end through the kestrune-ipc
// harness: the real engine (vantoro over aria2c) downloads from a local HTTP
// server, the events reach the caller, and the end of input stops the engine.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/paths.h"
#include "support/engine_sandbox.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/spawned_process.h"

namespace kestrune::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts one harness process per test, with its data and config directories inside the test's own
// temporary directory. Replies and events share the harness's standard output, so the helpers tell
// them apart by their "id" and "event" keys.
class IpcEngineTest : public SandboxTest {
 protected:
  // The sandbox is written before the harness starts, into the same share directory that
  // XDG_DATA_HOME points to, so the program finds it on its first read.
  IpcEngineTest() {
    write_engine_sandbox(tmp_.path() / "share" / kAppIdentifier, downloads());
    harness_ = std::make_unique<SpawnedProcess>(
        (test_bin_dir() / "kestrune-ipc").string(), std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{
            {"XDG_DATA_HOME", (tmp_.path() / "share").string()},
            {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
            {"KESTRUNE_ENGINE_PATH", (test_bin_dir() / "vantoro").string()}});
  }

  [[nodiscard]] std::filesystem::path downloads() const { return tmp_.path() / "downloads"; }

  // Every line the harness wrote so far.
  std::vector<json> lines() {
    // Parsing runs without exceptions: a line that is not valid JSON, such as one still being
    // written, becomes a discarded value. That value is not an object, and the callers skip it.
    std::vector<json> out;
    std::istringstream in(harness_->stdout_text());
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

  // Sends one command and waits (bounded) for its reply line.
  json call(const std::string& cmd, const json& args, std::chrono::milliseconds timeout = 30s) {
    // Each call uses a new id, so a late reply to an earlier command cannot be taken for this one.
    const int id = next_id_++;
    harness_->write_stdin(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& l : lines()) {
        // An event line without an id yields null here, which never equals a number.
        if (l.is_object() && l.value("id", json()) == id) return l;
      }
      std::this_thread::sleep_for(20ms);
    }
    // A timeout gives JSON null. contains("ok") is false for it, so the caller's assertion fails
    // instead of an exception being thrown.
    return nullptr;
  }

  // Payloads come in the order in which the harness wrote them.
  std::vector<json> events_named(const std::string& name) {
    std::vector<json> out;
    for (const auto& l : lines()) {
      if (l.is_object() && l.value("event", "") == name) out.push_back(l["payload"]);
    }
    return out;
  }

  std::unique_ptr<SpawnedProcess> harness_;
  int next_id_ = 1;
};

TEST_F(IpcEngineTest, AddsADownloadUntilCompleteAndStopsTheEngineAtEndOfInput) {
  HttpServer server;
  // 262144 bytes of repeating digits: byte 12345 is '5' and the last one is '3'. A block written
  // at a wrong offset therefore shows up, unless it is off by a multiple of ten.
  std::string body(256 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('0' + i % 10);
  server.serve_bytes("/harness.bin", body);

  const auto started = call("engine_ensure_running", {{"cause", "startup"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump() << harness_->stderr_text();
  EXPECT_EQ(started["ok"]["phase"], "running");
  // Collected while the harness lives, because the search starts from its pid and the list is
  // needed again after it has exited.
  const auto engine = engine_processes_under(harness_->pid());
  ASSERT_EQ(engine.size(), 2u) << "vantoro and its aria2c";

  const auto added =
      call("aria2_add_uri", {{"uris", {server.url("/harness.bin")}}, {"options", json::object()}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const auto gid = added["ok"].get<std::string>();
  EXPECT_EQ(gid.size(), 16u);

  json status;
  // At most 150 polls with a pause of 100 ms, so about 15 seconds plus the time of the calls. A
  // download that never completes ends the loop, and the check after it reports the last status.
  for (int i = 0; i < 150 && status != "complete"; ++i) {
    const auto item = call("aria2_fetch_task_item", {{"gid", gid}});
    ASSERT_TRUE(item.contains("ok")) << item.dump();
    status = item["ok"]["status"];
    if (status != "complete") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "complete");
  EXPECT_EQ(read_file(downloads() / "harness.bin"), body);

  // What the program emitted reached the caller as event lines.
  EXPECT_FALSE(events_named("tasks:changed").empty());
  // Read before the input is closed, so the last phase is still that of the running engine.
  std::vector<std::string> phases;
  for (const auto& p : events_named("engine-state-changed")) phases.push_back(p["phase"]);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "running");

  harness_->close_stdin();
  // An exit code of 0 within the time limit shows an orderly stop, not a kill.
  EXPECT_EQ(harness_->wait(20s), 0) << harness_->stderr_text();
  EXPECT_TRUE(wait_processes_gone(engine, 5s));
  const auto log = read_file(tmp_.path() / "share" / kAppIdentifier / "logs" / "kestrune.log");
  EXPECT_NE(log.find("app:exit — stopping engine and runtime services"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::testing
