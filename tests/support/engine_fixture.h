#pragma once
// A real engine for tests: the built `vantoro` over Debian's aria2c, started
// from a hand-written aria2.conf in a test's temp directory, on free loopback
// ports, with an RPC secret. Network traffic stays on 127.0.0.1 (no DHT, no
// local peer discovery). The adapter is stopped by its pid at teardown, and
// the conf's stop-with-process names the test process, so even a crashed test
// leaves no engine behind.
//
//   testing::EngineFixture engine(tmp_.path());
//   engine.start();                                   // waits until it answers
//   nlohmann::json reply = engine.call("aria2.addUri", {{url}});
//   std::string gid = reply["result"];
//   testing::EngineNotifications events(engine.rpc_port());
//   events.wait_for("aria2.onDownloadComplete", gid);

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/free_port.h"

namespace kestrune::testing {

struct EngineFixtureOptions {
  std::string secret = "engine-fixture-secret";
  std::string log_level = "info";
  // Further "name=value" lines, written after the fixture's own (the last one wins).
  std::vector<std::pair<std::string, std::string>> options;
  // Without it the engine picks the XDG download directory.
  bool write_dir = true;
  // Environment variables set (or replaced) for the adapter only.
  std::vector<std::pair<std::string, std::string>> environment;
};

struct HttpTextReply {
  unsigned status = 0;
  std::string body;
};

// A raw POST to /jsonrpc on 127.0.0.1:`port`, for tests that reach an engine
// the program started.
HttpTextReply post_jsonrpc(std::uint16_t port, std::string_view body);

class EngineFixture {
 public:
  // Everything lives under `root`: aria2.conf, downloads/, download.session,
  // engine/state/, logs/vantoro.log and the adapter's captured output.
  explicit EngineFixture(std::filesystem::path root, EngineFixtureOptions options = {});
  // Stops the adapter if it still runs.
  ~EngineFixture();
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  // Writes aria2.conf (the same ports every time) and starts vantoro with it.
  void spawn();
  // Waits until getVersion answers with the Vantoro product. False when the
  // adapter ended or the time ran out.
  [[nodiscard]] bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // spawn() + wait_ready(); throws std::runtime_error (with the adapter's stderr) on failure.
  void start();
  // SIGTERM by pid, then SIGKILL when it has not ended within `timeout`; reaps it.
  void stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // SIGKILL by pid and reap.
  void kill_hard();
  // The exit status (a signal N gives 128+N) once the adapter ended within `timeout`.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running();
  // The adapter's child processes (its aria2c), read from /proc.
  [[nodiscard]] std::vector<pid_t> children() const;

  [[nodiscard]] std::uint16_t rpc_port() const { return rpc_port_; }
  [[nodiscard]] std::uint16_t listen_port() const { return listen_port_; }
  [[nodiscard]] const std::string& secret() const { return options_.secret; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path conf_path() const { return root_ / "aria2.conf"; }
  [[nodiscard]] std::filesystem::path session_path() const { return root_ / "download.session"; }
  [[nodiscard]] std::filesystem::path state_dir() const { return root_ / "engine" / "state"; }
  [[nodiscard]] std::filesystem::path download_dir() const { return root_ / "downloads"; }
  [[nodiscard]] std::filesystem::path log_path() const { return root_ / "logs" / "vantoro.log"; }
  [[nodiscard]] std::string stdout_text() const;
  [[nodiscard]] std::string stderr_text() const;

  // A JSON-RPC call over HTTP POST with the token first; returns the whole reply.
  nlohmann::json call(std::string_view method, nlohmann::json params = nlohmann::json::array());
  // The `result` of a call; throws std::runtime_error with the error otherwise.
  nlohmann::json result(std::string_view method, nlohmann::json params = nlohmann::json::array());
  // A raw POST to /jsonrpc.
  HttpTextReply post(std::string_view body);

  EngineFixtureOptions& options() { return options_; }

 private:
  void write_conf() const;

  std::filesystem::path root_;
  EngineFixtureOptions options_;
  std::uint16_t rpc_port_;
  static constexpr int kStartAttempts = 3;
  std::uint16_t listen_port_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::uint64_t next_id_ = 1;
};

// A WebSocket client on an engine's /jsonrpc: receives its notifications and
// can send requests. Messages are collected by a thread of its own.
class EngineNotifications {
 public:
  explicit EngineNotifications(std::uint16_t port);
  ~EngineNotifications();
  EngineNotifications(const EngineNotifications&) = delete;
  EngineNotifications& operator=(const EngineNotifications&) = delete;

  void send(std::string text);
  // The next message received, as text.
  [[nodiscard]] std::optional<std::string> next(std::chrono::milliseconds timeout);
  // Waits for a notification `method` whose first event names `gid`; other
  // messages received meanwhile are kept for later calls.
  [[nodiscard]] bool wait_for(std::string_view method, std::string_view gid,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::testing
