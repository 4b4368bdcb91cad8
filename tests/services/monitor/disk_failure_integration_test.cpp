// Downloads that fail because of the disk, with the real engine: the words the
// task view, the history record and the failure notice carry.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "aria2/model/task.h"
#include "services/config/runtime_config.h"
#include "services/notifications/texts.h"
#include "services/tasks/history_record.h"
#include "services/tasks/view.h"
#include "support/engine_fixture.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::monitor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A small tmpfs for the download folder, mounted in a mount namespace of this
// test's process before the engine starts, so that the engine sees it and it
// goes away with the process.
class DiskFailureTest : public ::testing::Test {
 protected:
  void mount_folder(unsigned long flags) {
    folder_ = tmp_.path() / "small";
    fs::create_directories(folder_);
    mounted_ = ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", folder_.c_str(), "tmpfs", flags, "size=256k") == 0;
    if (!mounted_) GTEST_SKIP() << "needs a mount namespace (root): " << std::strerror(errno);
    engine_.start();
  }
  void TearDown() override {
    engine_.stop();
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  // Downloads 4 MiB into the folder and waits for the engine to give up.
  TaskMonitorView failed_download() {
    server_.serve_bytes("/big.bin", std::string(4 * 1024 * 1024, 'k'));
    kestrune::testing::EngineNotifications events(engine_.rpc_port());
    const std::string gid = engine_.result(
        "aria2.addUri", json::array({json::array({server_.url("/big.bin")}),
                                     {{"dir", folder_.string()}, {"file-allocation", "none"}}}));
    EXPECT_TRUE(events.wait_for("aria2.onDownloadError", gid, std::chrono::seconds(60)));
    auto status = engine_.result("aria2.tellStatus", json::array({gid}));
    engine_message_ = status.value("errorCode", "") + " " + status.value("errorMessage", "");
    auto task = aria2::aria2_task_from_value(std::move(status));
    EXPECT_TRUE(task.has_value());
    return task ? monitor_task_view(*task) : TaskMonitorView{};
  }

  static void expect_words_everywhere(const TaskMonitorView& view, const std::string& words) {
    EXPECT_EQ(view.error_message, words);
    const auto record =
        build_history_record_at(view, kTagError, std::nullopt, "2026-01-01T00:00:00Z");
    const auto meta = json::parse(record.meta.value_or("{}"));
    EXPECT_EQ(meta.value("errorMessage", ""), words);
    auto config = config::runtime_config_default();
    config.locale = "en-US";
    const auto notice = notifications::lifecycle_notification_text(kTagError, view, config);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->body, view.name + ": " + words);
  }

  kestrune::testing::TempDir tmp_;
  kestrune::testing::EngineFixture engine_{tmp_.path() / "engine"};
  kestrune::testing::HttpServer server_;
  fs::path folder_;
  bool mounted_ = false;
  std::string engine_message_;
};

TEST_F(DiskFailureTest, AFullDiskSaysTheDiskIsFull) {
  mount_folder(0);
  const auto view = failed_download();
  SCOPED_TRACE("engine said: " + engine_message_);
  expect_words_everywhere(view, "The disk is full");
}

TEST_F(DiskFailureTest, AReadOnlyFolderSaysItCannotBeWritten) {
  mount_folder(MS_RDONLY);
  const auto view = failed_download();
  SCOPED_TRACE("engine said: " + engine_message_);
  expect_words_everywhere(view, "The folder " + folder_.string() + " cannot be written");
}

}  // namespace
}  // namespace kestrune::monitor
