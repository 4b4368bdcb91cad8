// The launch and stop primitives against a real child process (the fake
// engine): preparation, spawn, output reader, kill and the two waits.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "aria2/model/task.h"
#include "engine/engine_life_fixture.h"
#include "engine/lifecycle.h"
#include "services/config/store.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the launch and stop functions directly, without the supervisor's start sequence. A test
// therefore has to call want_running(true) itself before a launch goes ahead.
class LifecycleTest : public EngineLifeTest {
 protected:
  // Hands the launch to the runtime's blocking work and waits for its result on the test thread. A
  // successful return means the child was spawned, not that it has written its start record, so
  // tests that read fake_starts() call wait_for_starts() first.
  Result<engine::EngineLaunch> prepare() {
    return runtime_->block_on([this] {
      return app_->runtime().run_blocking(
          [this] { return engine::prepare_and_spawn_engine(*app_); });
    });
  }
  std::expected<void, std::string> kill(bool force) {
    return engine::kill_engine_process(*app_, force);
  }
  // Gives -1 once the slot is empty. Tests that stop the engine must read the pid before the stop,
  // because the stop takes the child out of the slot.
  pid_t held_pid() {
    auto child = state_->child();
    return child ? static_cast<pid_t>(child->pid()) : -1;
  }
};

// want_running() is not called here. The launch must then report success with cancelled set, not
// an error, and must do so before it creates the session file or the configuration.
TEST_F(LifecycleTest, CreatesNothingWhenTheEngineIsNotWanted) {
  write_fake_script();
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
  EXPECT_TRUE(prepared->cancelled);
  EXPECT_FALSE(fs::exists(data_dir() / "download.session"));
  EXPECT_FALSE(fs::exists(conf_dir() / "aria2.conf"));
  EXPECT_FALSE(engine::engine_process_present(*state_));
  EXPECT_TRUE(fake_starts().empty());
}

TEST_F(LifecycleTest, SpawnsTheEngineWithItsConfigurationASecretAndNoProxyVariables) {
  CapturedLog logs;
  // The program's own proxy settings must not reach the engine.
  ::setenv("http_proxy", "http://proxy.invalid:3128", 1);
  ::setenv("ALL_PROXY", "socks5://proxy.invalid:1080", 1);
  write_fake_script();
  want_running(true);

  // The result is kept and checked only after both proxy variables are unset: a failing ASSERT
  // returns from the test at once and would leave them set for later tests in the same process.
  auto prepared = prepare();
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
  EXPECT_FALSE(prepared->cancelled);
  ASSERT_TRUE(wait_for_starts(1));

  const auto start = fake_starts().front();
  const fs::path conf = conf_dir() / "aria2.conf";
  EXPECT_EQ(start["args"], nlohmann::json::array({"--conf-path=" + conf.string()}));
  for (std::string_view name : engine::kEngineProxyVariables) {
    SCOPED_TRACE(std::string(name));
    // The variables are expected to be present with an empty value, not absent. The ASSERT also
    // guards the next line, since operator[] on a const json object needs a key that exists.
    ASSERT_TRUE(start["env"].contains(std::string(name)));
    EXPECT_EQ(start["env"][std::string(name)], "");
  }
  // The pid the fake engine reports about itself must be the one held, so signals sent to the held
  // child reach the engine and not some wrapper process.
  EXPECT_EQ(start["pid"].get<pid_t>(), held_pid());
  // The first launch takes the generation from 0 to 1. A stop raises it again, which is how a
  // later exit can be told apart from the end of the current engine.
  EXPECT_EQ(state_->generation(), 1u);

  // The secret is generated once, saved to config.json and written to the engine's conf.
  const auto secret = preferences()["rpcSecret"];
  ASSERT_TRUE(secret.is_string());
  EXPECT_EQ(secret.get<std::string>().size(), 32u);
  EXPECT_NE(read_file(conf).find("rpc-secret=" + secret.get<std::string>()), std::string::npos);
  // Reads the file on disk, because preferences() goes through the store and would not show
  // whether the secret was written out.
  EXPECT_NE(read_file(data_dir() / "config.json").find(secret.get<std::string>()),
            std::string::npos);
  // The client is pointed with what the conf holds.
  EXPECT_EQ(prepared->rpc.secret, secret.get<std::string>());

  // mode_of() gives 0 when stat fails, so these two checks also fail if the session file or the
  // state directory is missing.
  EXPECT_EQ(mode_of(data_dir() / "download.session"), 0600u);
  EXPECT_EQ(mode_of(data_dir() / "engine" / "state"), 0700u);
  EXPECT_TRUE(logs.contains_prefix("engine_spawn_started"));
  const auto started = logs.with_message("engine_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("pid"), std::to_string(held_pid()));
}

// The launch fills in only what is absent: a saved secret is used as it stands, and a session with
// content is not truncated, which would lose the download list.
TEST_F(LifecycleTest, KeepsAnExistingSecretAndSession) {
  set_preferences({{"rpcSecret", "kept-secret"}});
  write_file(data_dir() / "download.session", "http://example.com/a\n");
  write_fake_script();
  want_running(true);
  ASSERT_TRUE(prepare().has_value());
  EXPECT_EQ(preferences()["rpcSecret"], "kept-secret");
  EXPECT_EQ(read_file(data_dir() / "download.session"), "http://example.com/a\n");
  EXPECT_NE(read_file(conf_dir() / "aria2.conf").find("rpc-secret=kept-secret"), std::string::npos);
}

// Files that would stop every start: a session that is no file is kept
// beside (and named to the page), a user option with a line break is left
// out; the engine starts.
TEST_F(LifecycleTest, StartsPastASessionThatIsNoFileAndAnOptionWithALineBreak) {
  // The child directory makes the obstacle non-empty and serves as a marker: finding it under the
  // backup path later shows that the old content was moved, not deleted.
  fs::create_directories(data_dir() / "download.session" / "inside");
  {
    auto store = config::open_store(*app_, config::kSystemStore);
    (*store)->set("header", "X-A: 1\nX-B: 2");
    (*store)->set("max-tries", "3");
  }
  write_fake_script();
  want_running(true);
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
  ASSERT_TRUE(wait_for_starts(1));
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "download.session"));
  EXPECT_EQ(mode_of(data_dir() / "download.session"), 0600u);
  // Exactly one event is expected, and its payload has to lead to the moved directory. The ASSERT
  // on the size protects the damaged[0] accesses below.
  const auto damaged = shell_->events_named("settings:damaged");
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].payload["file"], "download.session");
  const fs::path backup = damaged[0].payload["backupPath"].get<std::string>();
  EXPECT_TRUE(fs::exists(backup / "inside"));
  const std::string conf = read_file(conf_dir() / "aria2.conf");
  EXPECT_EQ(conf.find("header="), std::string::npos);
  EXPECT_NE(conf.find("\nmax-tries=3\n"), std::string::npos);
}

TEST_F(LifecycleTest, StartsWhateverShapeTheUnrelatedSettingsHave) {
  // Preferences of another type read as defaults everywhere; the secret still
  // gets saved. An empty download directory means the default one.
  set_preferences(nlohmann::json::array());
  {
    auto store = config::open_store(*app_, config::kSystemStore);
    (*store)->set("dir", "");
  }
  write_fake_script();
  want_running(true);
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  // The array set above must have been replaced by an object to hold the secret. This has to be
  // checked first, because json's value() throws on anything that is not an object.
  ASSERT_TRUE(preferences().is_object());
  const std::string secret = preferences().value("rpcSecret", std::string());
  EXPECT_EQ(secret.size(), 32u);
  const std::string conf = read_file(conf_dir() / "aria2.conf");
  EXPECT_NE(conf.find("rpc-secret=" + secret + "\n"), std::string::npos);
  // An empty "dir" must not appear as an empty line in the configuration either.
  EXPECT_EQ(conf.find("\ndir="), std::string::npos);
}

TEST_F(LifecycleTest, ASettingsFileThatCannotBeReadIsNamedAsTheCause) {
  write_fake_script();
  want_running(true);
  // A store that failed to open is opened afresh next time.
  for (const char* name : {"system.json", "config.json"}) {
    SCOPED_TRACE(name);
    // A directory in the place of the settings file makes opening it fail.
    std::filesystem::create_directories(data_dir() / name);
    auto prepared = prepare();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind(), AppError::Kind::Store);
    EXPECT_TRUE(prepared.error().text().starts_with(std::string("Failed to open ") + name + ": "))
        << prepared.error().text();
    // Clears the obstacle so that the next round has one unreadable file, and the error can be
    // tied to the name being tested.
    std::filesystem::remove_all(data_dir() / name);
  }
  EXPECT_TRUE(fake_starts().empty());
}

TEST_F(LifecycleTest, ASecondPreparationWhileAnEngineIsHeldDoesNothing) {
  write_fake_script();
  want_running(true);
  auto first = prepare();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(wait_for_starts(1));
  // Removing the configuration is a probe: if the second preparation did any work, the file would
  // be back.
  fs::remove(conf_dir() / "aria2.conf");

  auto again = prepare();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->cancelled);
  // The held engine's settings, the ones its configuration was written with.
  EXPECT_EQ(again->rpc, first->rpc);
  EXPECT_FALSE(fs::exists(conf_dir() / "aria2.conf"));
  // Gives a wrongly started second engine time to write its record; counting at once could pass
  // before it got that far.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake_starts().size(), 1u);
  EXPECT_EQ(state_->generation(), 1u);
}

TEST_F(LifecycleTest, ReportsPreparationFailuresAsEngineErrors) {
  write_fake_script();
  want_running(true);
  // A regular file used as a parent directory makes creating the download directory fail whatever
  // rights the test runs with, root included.
  write_file(tmp_.path() / "a-file", "x");
  {
    auto store = config::open_store(*app_, config::kSystemStore);
    (*store)->set("dir", (tmp_.path() / "a-file" / "downloads").string());
  }
  auto prepared = prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind(), AppError::Kind::Engine);
  EXPECT_TRUE(prepared.error().text().starts_with("Failed to create download directory '" +
                                                  (tmp_.path() / "a-file" / "downloads").string() +
                                                  "': "))
      << prepared.error().text();

  // A "dir" that is not text is ignored; a missing program fails the spawn.
  {
    auto store = config::open_store(*app_, config::kSystemStore);
    (*store)->set("dir", 5);
  }
  ::setenv(std::string(engine::kEnginePathEnv).c_str(), (tmp_.path() / "no-such-engine").c_str(),
           1);
  prepared = prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind(), AppError::Kind::Engine);
  EXPECT_TRUE(prepared.error().text().starts_with("Failed to spawn Vantoro: "))
      << prepared.error().text();
  // A failed spawn must leave the slot empty, or the next preparation would take the engine as
  // already held and do nothing.
  EXPECT_FALSE(engine::engine_process_present(*state_));
}

TEST_F(LifecycleTest, NotesTheRpcPortValueAndLeavesConflictsToThePortGuard) {
  // The spawn fails at once, so no engine is held between the cases.
  ::setenv(std::string(engine::kEnginePathEnv).c_str(), (tmp_.path() / "no-such-engine").c_str(),
           1);
  want_running(true);
  struct Case {
    nlohmann::json value;  // null: no entry
    std::string logged;
    bool valid;
  };
  // Text is logged as written, so "+65535" and "029100" keep their sign and leading zero. A
  // missing entry and the number 6800, which is not text, are both noted as the default 29100. An
  // empty string does not fall back to the default: it is rejected, as is "65536", one above the
  // highest port.
  const Case cases[] = {
      {"+65535", "+65535", true},
      {"029100", "029100", true},
      {nullptr, "29100", true},
      {6800, "29100", true},
      {"65536", "65536", false},
      {"-1", "-1", false},
      {"", "", false},
      {"+", "+", false},
      {"12a", "12a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    {
      auto store = config::open_store(*app_, config::kSystemStore);
      if (c.value.is_null()) {
        (*store)->erase("rpc-listen-port");
      } else {
        (*store)->set("rpc-listen-port", c.value);
      }
    }
    // A new capture for each case, so the count of one below covers this round's launch alone.
    CapturedLog logs;
    // The launch always fails here for want of a program; the port note is logged before that
    // point and is what the case examines.
    ASSERT_FALSE(prepare().has_value());
    const auto noted = logs.with_message(c.valid ? "engine: leaving occupied port "
                                                 : "cleanup_port: rejected invalid port value: ");
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].message,
              c.valid ? "engine: leaving occupied port " + c.logged + " to native conflict recovery"
                      : "cleanup_port: rejected invalid port value: " + c.logged);
    EXPECT_EQ(noted[0].level, c.valid ? log::Level::Debug : log::Level::Warn);
    EXPECT_EQ(noted[0].target, "kestrune_lib::engine::cleanup");
  }
}

TEST_F(LifecycleTest, RejectsAProxyBypassListTheEngineCannotUse) {
  write_fake_script();
  want_running(true);
  {
    auto store = config::open_store(*app_, config::kSystemStore);
    (*store)->set("all-proxy", "http://127.0.0.1:3128");
    (*store)->set("no-proxy", 5);
  }
  auto prepared = prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind(), AppError::Kind::InvalidInput);
  // The refusal has to come before the session file is created, so a rejected setting leaves no
  // trace of a launch.
  EXPECT_FALSE(fs::exists(data_dir() / "download.session"));
}

TEST_F(LifecycleTest, LogsRedactedStderrLinesAndKeepsTheLast24) {
  CapturedLog logs;
  nlohmann::json lines = nlohmann::json::array();
  // A line of blanks is expected to be dropped, both from the log and from the tail.
  lines.push_back("   ");
  for (int i = 1; i <= 29; ++i) lines.push_back("line " + std::to_string(i));
  lines.push_back("  fetch https://user:pw@example.com/f?sig=1 failed  ");
  write_fake_script({{"stderr", lines}});
  want_running(true);
  ASSERT_TRUE(prepare().has_value());

  // The output is read while the test goes on, so wait for the last scripted line before counting.
  ASSERT_TRUE(wait_until([&] {
    auto tail = engine::engine_stderr_tail(*state_);
    return !tail.empty() && tail.back().starts_with("fetch");
  }));
  const auto tail = engine::engine_stderr_tail(*state_);
  ASSERT_EQ(tail.size(), 24u);
  EXPECT_EQ(tail.front(), "line 7");
  EXPECT_EQ(tail.back(), "fetch https://***@example.com/f?*** failed");
  const auto logged = logs.with_message("engine stderr: ");
  // The log has all 30 lines, as the limit of 24 applies to the tail alone. The fetch line is
  // trimmed, and its login and query are masked in both places.
  ASSERT_EQ(logged.size(), 30u);
  EXPECT_EQ(logged.back().message, "engine stderr: fetch https://***@example.com/f?*** failed");
  EXPECT_EQ(logged.back().level, log::Level::Warn);
  EXPECT_EQ(logged.back().target, "kestrune_lib::engine::lifecycle");
}

TEST_F(LifecycleTest, ATerminatedEngineIsAStaleEndThatLeavesTheSlotAlone) {
  CapturedLog logs;
  write_fake_script();
  want_running(true);
  ASSERT_TRUE(prepare().has_value());
  ASSERT_TRUE(wait_for_starts(1));
  const pid_t pid = held_pid();

  ASSERT_TRUE(kill(false).has_value());
  // The slot is empty as soon as the stop returns, whether or not the process has ended yet;
  // wait_engine_process_exit() covers the rest.
  EXPECT_FALSE(engine::engine_process_present(*state_));
  EXPECT_EQ(state_->generation(), 2u);
  EXPECT_TRUE(engine::wait_engine_process_exit(*app_, 5s));
  EXPECT_FALSE(process_alive(pid));
  // The engine was launched as generation 1 and the stop made it 2, so its exit no longer belongs
  // to the current generation and is logged as stale instead of as a crash.
  ASSERT_TRUE(logs.wait_for("stale_engine_terminated"));
  EXPECT_EQ(logs.with_message("stale_engine_terminated")[0].field("exit_code"), "0");
  EXPECT_TRUE(logs.contains_prefix("stopped engine process: PID " + std::to_string(pid)));
  EXPECT_FALSE(logs.contains_prefix("engine_crashed"));
}

TEST_F(LifecycleTest, AnEngineThatIgnoresTermIsNotForgotten) {
  write_fake_script({{"ignore_term", true}});
  want_running(true);
  ASSERT_TRUE(prepare().has_value());
  ASSERT_TRUE(wait_for_starts(1));
  const pid_t pid = held_pid();

  // Success means that the signal was sent, not that the engine ended.
  ASSERT_TRUE(kill(false).has_value());
  EXPECT_FALSE(engine::wait_engine_process_exit(*app_, 300ms));
  EXPECT_TRUE(process_alive(pid));
  // The slot was emptied by the stop above, yet the process is still found and counted, so
  // forgetting the child does not lose track of its pid.
  EXPECT_EQ(engine::kill_lingering_engine_processes(*app_), 1u);
  EXPECT_TRUE(engine::wait_engine_process_exit(*app_, 5s));
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
}

TEST_F(LifecycleTest, AForcedStopTakesTheEnginesHelpersWithIt) {
  const auto helper_file = tmp_.path() / "helper.pid";
  write_fake_script({{"helper_pid_file", helper_file.string()}});
  want_running(true);
  ASSERT_TRUE(prepare().has_value());
  ASSERT_TRUE(wait_for_starts(1));
  // The file can exist before the pid is in it, hence the check on the size as well.
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(helper_file) && fs::file_size(helper_file) > 0; }));
  pid_t helper = 0;
  std::ifstream(helper_file) >> helper;
  // Stops here if no pid could be read, before it is used to look up a process.
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(process_alive(helper));

  ASSERT_TRUE(kill(true).has_value());
  // The helper was started by the engine, not by this test, so its end is watched through
  // process_alive(), which also counts a zombie as gone.
  EXPECT_TRUE(wait_until([&] { return !process_alive(helper); }));
}

// A child whose signals fail, as when the process belongs to someone else.
class UnkillableChild : public engine::EngineChild {
 public:
  std::uint32_t pid() const override { return 4242; }
  Result<void> kill() override {
    return fail(AppError::engine("Operation not permitted (os error 1)"));
  }
  // Both ways of stopping fail with the same text, so the two messages below differ only in their
  // opening words.
  Result<void> terminate() override { return kill(); }
};

TEST_F(LifecycleTest, AChildThatCouldNotBeStoppedStaysHeld) {
  state_->set_child(std::make_shared<UnkillableChild>());
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    auto killed = kill(force);
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error(), std::string(force ? "Failed to stop" : "Failed to terminate") +
                                  " engine PID 4242: Operation not permitted (os error 1)");
    // The child must stay in the slot so that the stop can be tried again. The second round relies
    // on this: it finds the child that the first one failed to stop.
    EXPECT_TRUE(engine::engine_process_present(*state_));
  }
  (void)state_->take_child();
}

TEST_F(LifecycleTest, KillWithoutAProcessSucceedsAndRaisesTheGeneration) {
  CapturedLog logs;
  ASSERT_TRUE(kill(false).has_value());
  ASSERT_TRUE(kill(true).has_value());
  // Each stop raises the generation even with nothing to stop: two calls take it from 0 to 2.
  EXPECT_EQ(state_->generation(), 2u);
  EXPECT_FALSE(logs.contains_prefix("stopped engine process"));
  EXPECT_TRUE(engine::wait_engine_process_exit(*app_, 0ms));
}

TEST_F(LifecycleTest, AnEngineThatEndsWhileNotRunningIsAnExpectedStop) {
  CapturedLog logs;
  write_fake_script({{"exit_after_ms", 50}, {"exit_code", 3}});
  want_running(true);
  ASSERT_TRUE(prepare().has_value());
  // Read at once, because the engine ends by itself after 50 ms and the slot is then cleared.
  const pid_t pid = held_pid();
  ASSERT_TRUE(logs.wait_for("engine_stopped"));
  const auto stopped = logs.with_message("engine_stopped")[0];
  EXPECT_EQ(stopped.field("pid"), std::to_string(pid));
  EXPECT_EQ(stopped.field("generation"), "1");
  EXPECT_EQ(stopped.field("exit_code"), "3");
  // The launch alone does not mark the engine as running, so even an exit code of 3 counts as
  // expected and not as a crash.
  EXPECT_EQ(stopped.field("reason"), "expected");
  EXPECT_EQ(stopped.field("signal"), "None");
  // The log entry may come before the slot is cleared, so this is polled.
  EXPECT_TRUE(wait_until([&] { return !engine::engine_process_present(*state_); }));
}

TEST_F(LifecycleTest, ASignalledEndWithoutExitCodeIsLoggedAsMinusOne) {
  CapturedLog logs;
  write_fake_script();
  want_running(true);
  ASSERT_TRUE(prepare().has_value());
  ASSERT_TRUE(wait_for_starts(1));
  // Since the generation is unchanged, the exit is reported as engine_stopped and not as a stale
  // end.
  ASSERT_TRUE(state_->child()->kill().has_value());  // not through the stop: the generation stays
  ASSERT_TRUE(logs.wait_for("engine_stopped"));
  const auto stopped = logs.with_message("engine_stopped")[0];
  EXPECT_EQ(stopped.field("exit_code"), "-1");
  // The same -1 read as an unsigned 32-bit number: 4294967296 - 1.
  EXPECT_EQ(stopped.field("exit_code_unsigned"), "4294967295");
  EXPECT_EQ(stopped.field("signal"), "Some(9)");
}

// Binds 127.0.0.1:0 and keeps the socket; the port is taken until it closes.
class HeldPort {
 public:
  // The type picks TCP (SOCK_STREAM) or UDP (SOCK_DGRAM). Port 0 lets the kernel choose a free
  // port, so tests do not depend on a fixed number.
  explicit HeldPort(int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname() reports the chosen port in network byte order.
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::uint16_t free_port() {
  // The temporary closes its socket when the statement ends, so the port is free again on return
  // but not reserved.
  return HeldPort(SOCK_STREAM).port();
}

TEST_F(LifecycleTest, PortWaitReturnsAtOnceWhenThePortsAreFree) {
  set_preferences({{"rpcListenPort", free_port()},
                   {"listenPort", free_port()},
                   {"ed2kListenPort", 0},
                   {"ed2kUdpListenPort", 0}});
  CapturedLog logs;
  const auto began = std::chrono::steady_clock::now();
  engine::wait_engine_ports_released(*app_, 2s);
  // One second is half the allowed wait, which separates an early return from a full wait even on
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_FALSE(logs.contains_prefix("restart: engine ports still occupied"));
}

TEST_F(LifecycleTest, PortWaitGivesUpWhenTheBitTorrentPortStaysTakenForUdp) {
  // Only UDP is held; the same port number is left alone for TCP, so a check of TCP alone would
  // miss it.
  HeldPort udp(SOCK_DGRAM);
  set_preferences({{"rpcListenPort", free_port()},
                   {"listenPort", udp.port()},
                   {"ed2kListenPort", 0},
                   {"ed2kUdpListenPort", 0}});
  CapturedLog logs;
  const auto began = std::chrono::steady_clock::now();
  engine::wait_engine_ports_released(*app_, 300ms);
  // The whole limit must be used before giving up. The 300 ms appear as 0.3s in the warning.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  const auto warned = logs.with_message("restart: engine ports still occupied after 0.3s");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
}

TEST(CompletedResultsTest, KeepsTheCompleteTasksInOrder) {
  std::vector<aria2::Aria2Task> tasks(4);
  const char* statuses[] = {"complete", "error", "removed", "complete"};
  for (int i = 0; i < 4; ++i) {
    tasks[i].gid = "gid" + std::to_string(i);
    tasks[i].status = statuses[i];
  }
  // Only "complete" counts, so gid1 (error) and gid2 (removed) are left out, and the rest keep the
  // order of the input.
  EXPECT_EQ(engine::collect_completed_results(tasks), (std::vector<std::string>{"gid0", "gid3"}));
}

}  // namespace
}  // namespace kestrune::testing
