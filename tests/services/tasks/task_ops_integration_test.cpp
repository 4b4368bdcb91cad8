// Pausing, resuming, file states and deletion against a real aria2c behind
// vantoro, downloading from the local test server (throttled where a task must
// stay active). The desktop trash lives under a temporary HOME and
// XDG_DATA_HOME set before GLib first reads them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "database/history.h"
#include "database/history_db.h"
#include "services/config/store.h"
#include "services/tasks/task_fixture.h"
#include "services/tasks/task_service.h"
#include "support/command_calls.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/http_server.h"

namespace kestrune::tasks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace stdfs = std::filesystem;

// Drives the pause, resume, file-state and deletion commands through the command table and checks
// what they leave in the engine, on disk and in the history database. TrashHome redirects the home
// and data directories before any test body runs. TaskOpsEngineTest then starts an engine, opens
// the database and serves two bodies: a slow one for tasks that must stay active and a small one
// that completes quickly. Tests add tasks, poll with eventually() because the engine changes state
// in its own time, then issue a command and check the result.
struct TrashHome {
  TrashHome() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/kestrune-ops-home-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    // Without a directory of its own the run would put trash into the real home, so it stops here.
    if (made == nullptr) std::abort();
    root = made;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);
  }
  ~TrashHome() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  stdfs::path root;
};
// Constructed during static initialisation, before main() starts a test, and destroyed at exit, so
// the tests here share one trash directory.
TrashHome trash_home;

using testing::eventually;

testing::EngineFixtureOptions engine_options() {
  testing::EngineFixtureOptions options;
  // Two slots let a third unpaused task sit in the queue, which the pause-all test relies on. A
  // single try turns a failed download into an error instead of a retry.
  options.options = {{"max-concurrent-downloads", "2"}, {"max-tries", "1"}};
  return options;
}

class TaskOpsEngineTest : public testing::AppTest {
 protected:
  TaskOpsEngineTest() : engine_(tmp_.path() / "engine", engine_options()) {
    engine_.start();
    state_ = new_task_service_state(engine_.rpc_port(), engine_.secret());
    app_->manage(state_);
    db_ = &app_->emplace<database::DatabaseState>(*runtime_);
    commands::register_all_commands(table_);
    auto opened = run(database::open_database_state(*app_));
    // The gtest ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, so a failed open is thrown to fail the test.
    if (!opened) throw std::runtime_error(opened.error().to_string());
    auto store = config::open_store(*app_, config::kConfigStore);
    (*store)->set("preferences", json{{"dir", engine_.download_dir().string()}});
    // 4 MiB on the throttled route keeps a task active long enough to be paused, resumed or
    // deleted midway.
    body_ = std::string(4 * 1024 * 1024, 'k');
    server_.serve_slow("/slow.bin", body_, 16 * 1024);
    server_.serve_bytes("/small.bin", std::string(2048, 's'));
  }

  TaskServiceState& state() { return *state_; }

  testing::CommandReply call(const std::string& name, json args = json::object()) {
    return testing::call_command(*app_, table_, name, std::move(args));
  }
  json ok(const std::string& name, json args = json::object()) {
    // Taken before args is moved into the call, because the failure message still needs it.
    const std::string shown = args.dump();
    auto reply = call(name, std::move(args));
    // The streamed operands are evaluated only when the expectation fails, so error() is not read
    // from a successful reply.
    EXPECT_TRUE(reply.has_value()) << name << " " << shown << ": " << reply.error().dump();
    return reply ? *reply : json();
  }
  // Goes straight to the service, not through a command, and throws on failure because ASSERT
  // macros need a void function.
  std::string add(const std::string& url, json options = json::object()) {
    auto gid = run(add_uri(state(), {url}, std::move(options)));
    if (!gid) throw std::runtime_error(gid.error().to_string());
    return *gid;
  }
  // A failed lookup of whatever kind reads as "gone", so a polling lambda needs no error branch of
  // its own.
  std::string status_of(const std::string& gid) {
    auto task = run(tell_status(state(), gid));
    return task ? task->status : "gone";
  }
  std::string path_of(const std::string& gid) {
    auto task = run(tell_status(state(), gid));
    return task && !task->files.empty() ? task->files[0].path : "";
  }

  testing::EngineFixture engine_;
  testing::HttpServer server_;
  std::string body_;
  std::shared_ptr<TaskServiceState> state_;
  database::DatabaseState* db_ = nullptr;
  commands::CommandTable table_;
};

TEST_F(TaskOpsEngineTest, ThrottledTasksPauseAndResumeOneAtATimeAndAllTogether) {
  const std::string a = add(server_.url("/slow.bin") + "?a");
  const std::string b = add(server_.url("/slow.bin") + "?b");
  ASSERT_TRUE(eventually([&] { return status_of(a) == "active" && status_of(b) == "active"; }));

  // The reply carries the gid and not the new status, so the change of state is awaited
  // separately.
  EXPECT_EQ(ok("aria2_pause", {{"gid", a}}), a);
  ASSERT_TRUE(eventually([&] { return status_of(a) == "paused"; }));
  EXPECT_EQ(ok("aria2_unpause", {{"gid", a}}), a);
  ASSERT_TRUE(eventually([&] { return status_of(a) == "active"; }));

  EXPECT_EQ(ok("aria2_force_pause_all"), "OK");
  // The command waited for its targets to stop.
  EXPECT_EQ(status_of(a), "paused");
  EXPECT_EQ(status_of(b), "paused");

  // A hidden paused task is held back.
  const std::string hidden = add(server_.url("/slow.bin") + "?h", {{"pause", "true"}});
  // The hidden mark is kept in the service's policy; to the engine this is an ordinary paused
  // task.
  run(set_hidden_task(state().policy, hidden, true));
  // Tasks a and b are resumed and the hidden one is counted as blocked. Two slots are enough for
  // both to become active again.
  EXPECT_EQ(ok("aria2_resume_eligible"), json({{"resumed", 2}, {"blocked", 1}}));
  ASSERT_TRUE(eventually([&] { return status_of(a) == "active" && status_of(b) == "active"; }));
  EXPECT_EQ(status_of(hidden), "paused");
}

TEST_F(TaskOpsEngineTest, PauseAllBesideAHiddenTaskDoesNotWaitForTasksItLeftQueued) {
  const std::string hidden = add(server_.url("/slow.bin") + "?h", {{"pause", "true"}});
  run(set_hidden_task(state().policy, hidden, true));
  const std::string a = add(server_.url("/slow.bin") + "?a");
  const std::string b = add(server_.url("/slow.bin") + "?b");
  const std::string queued = add(server_.url("/slow.bin") + "?q");  // two slots: it waits
  ASSERT_TRUE(eventually([&] { return status_of(a) == "active" && status_of(b) == "active"; }));
  ASSERT_EQ(status_of(queued), "waiting");

  // The wait may cover a and b only. If it included the queued task, which was not paused, it
  // would go on polling and exceed the bound.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("aria2_force_pause_all"), "OK");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(status_of(a), "paused");
  EXPECT_EQ(status_of(b), "paused");
  // Pausing a and b frees both slots, so the queued task may be waiting or already active by now;
  // only "paused" would be wrong.
  EXPECT_NE(status_of(queued), "paused");  // only the active tasks were paused
}

TEST_F(TaskOpsEngineTest, MoreThanAThousandPausedTasksAreResumedAcrossPages) {
  // Three more than one page of 1000, so a resume that stopped after the first page would report
  // 1000.
  constexpr int kTasks = 1003;
  std::vector<EngineCall> adds;
  for (int i = 0; i < kTasks; ++i) {
    adds.push_back(EngineCall{
        "addUri", json::array({json::array({server_.url("/slow.bin") + "?n=" + std::to_string(i)}),
                               json{{"pause", "true"}}})});
  }
  auto added = run(multicall(state(), std::move(adds)));
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  ASSERT_EQ(added->items.size(), static_cast<std::size_t>(kTasks));

  EXPECT_EQ(ok("aria2_resume_eligible"), json({{"resumed", kTasks}, {"blocked", 0}}));
  // The window of 2000 covers the whole queue. Tasks that got a slot are listed as active, so
  // whatever is left here must be waiting, and a paused entry would be one the resume missed.
  auto waiting = run(tell_waiting(state(), 0, 2000));
  ASSERT_TRUE(waiting.has_value());
  for (const auto& task : *waiting) EXPECT_EQ(task.status, "waiting") << task.gid;
  EXPECT_EQ(ok("aria2_force_pause_all"), "OK");
  auto active = run(tell_active(state()));
  ASSERT_TRUE(active.has_value());
  EXPECT_TRUE(active->empty());
}

TEST_F(TaskOpsEngineTest, ACompletedDownloadIsAvailableThenMissingOnceItsFileIsGone) {
  const std::string done = add(server_.url("/small.bin"));
  ASSERT_TRUE(eventually([&] { return status_of(done) == "complete"; }));
  const std::string running = add(server_.url("/slow.bin"));
  ASSERT_TRUE(eventually([&] { return status_of(running) == "active"; }));

  // The running task is asked about too but gets no entry: the reply holds the completed one
  // alone.
  auto states = ok("task_file_states", {{"gids", json::array({done, running})}});
  EXPECT_EQ(states, json({{done, "available"}}));
  stdfs::remove(path_of(done));
  states = ok("task_file_states", {{"gids", json::array({done})}});
  EXPECT_EQ(states[done], "missing");

  // One more than the accepted 1000, and the whole request is refused.
  auto too_many = call("task_file_states", {{"gids", json(std::vector<std::string>(1001, "x"))}});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), json({{"InvalidInput", "Too many task IDs"}}));
}

TEST_F(TaskOpsEngineTest, DeletingAStoppedTaskToTheTrashKeepsTheSharedDirectory) {
  const stdfs::path shared = engine_.download_dir() / "shared";
  const std::string first =
      add(server_.url("/small.bin") + "?1", {{"dir", shared.string()}, {"out", "first.bin"}});
  const std::string second =
      add(server_.url("/small.bin") + "?2", {{"dir", shared.string()}, {"out", "second.bin"}});
  ASSERT_TRUE(eventually(
      [&] { return status_of(first) == "complete" && status_of(second) == "complete"; }));

  EXPECT_EQ(ok("aria2_delete_task", {{"gid", first}, {"deleteMode", "trash"}}), json(nullptr));
  EXPECT_FALSE(stdfs::exists(shared / "first.bin"));
  EXPECT_TRUE(stdfs::exists(shared / "second.bin"));
  EXPECT_TRUE(stdfs::exists(shared));
  EXPECT_EQ(status_of(first), "gone");
  // The outer value is the query's success and the inner one the row, so this checks that the
  // query worked and found nothing.
  EXPECT_FALSE(run(database::get_history_record(*db_, first))->has_value());

  const stdfs::path trash = trash_home.root / "data" / "Trash";
  ASSERT_TRUE(stdfs::exists(trash / "files" / "first.bin"));
  std::ifstream info(trash / "info" / "first.bin.trashinfo");
  std::stringstream text;
  text << info.rdbuf();
  // Trash info files percent-encode special characters in the path; the plain comparison works
  // because this path has none.
  EXPECT_NE(text.str().find("Path=" + (shared / "first.bin").string()), std::string::npos)
      << text.str();
}

TEST_F(TaskOpsEngineTest, DeletingAnActiveTaskPermanentlyRemovesItsFileAndEmptiedDirectory) {
  const stdfs::path dir = engine_.download_dir() / "active";
  const std::string gid =
      add(server_.url("/slow.bin"), {{"dir", dir.string()}, {"out", "sub/file.bin"}});
  ASSERT_TRUE(eventually([&] { return status_of(gid) == "active"; }));
  // A task can be active before its file exists, and the deletion needs a file on disk to prove
  // anything.
  ASSERT_TRUE(eventually([&] { return stdfs::exists(dir / "sub" / "file.bin"); }));

  EXPECT_EQ(ok("aria2_batch_delete_tasks",
               {{"tasks", json::array({json{{"gid", gid}, {"deleteMode", "permanent"}}})}}),
            json({{"succeeded", json::array({gid})}, {"failed", json::array()}}));
  EXPECT_EQ(status_of(gid), "gone");
  EXPECT_FALSE(stdfs::exists(dir / "sub" / "file.bin"));
  // The task's own directory stays even after its content is deleted.
  EXPECT_TRUE(stdfs::exists(dir));
  // The pending mark outlives a successful deletion.
  EXPECT_TRUE(is_deletion_pending(state().policy, gid));
}

}  // namespace
}  // namespace kestrune::tasks
