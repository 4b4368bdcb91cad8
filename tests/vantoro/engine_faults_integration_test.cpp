// What every user of the engine meets: how failed links end, the modes of
// downloaded files, and what vantoro.log keeps of a URL. Real aria2c behind
// vantoro, on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/engine_fixture.h"
#include "support/fixtures.h"
#include "support/free_port.h"
#include "support/http_server.h"
#include "vantoro/torrent_maker.h"

namespace kestrune::testing {
namespace engine_faults {

using json = nlohmann::json;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The test process's umask for the engines it starts, restored afterwards.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

class EngineFaultsTest : public SandboxTest {
 protected:
  EngineFixture& engine() { return *engine_; }

  std::string add_uri(const std::string& url, json options = json::object()) {
    return engine()
        .result("aria2.addUri", json::array({json::array({url}), options}))
        .get<std::string>();
  }

  json status_of(const std::string& gid) {
    return engine().result(
        "aria2.tellStatus",
        json::array({gid, json::array({"status", "errorCode", "errorMessage"})}));
  }

  std::unique_ptr<EngineFixture> engine_ = std::make_unique<EngineFixture>(tmp_.path() / "engine");
};

// A link aria2c can never handle fails at once, whether all downloads or
// only this one retry forever; a refused connection still waits for its next try.
TEST_F(EngineFaultsTest, ALinkNoTryCanGetPastFailsAtOnceEvenWhenRetriedForever) {
  RefusingPort dead;
  const std::string port = std::to_string(dead.port());
  engine().options().options.emplace_back("max-tries", "0");
  engine().options().options.emplace_back("retry-wait", "60");
  engine().start();
  EngineNotifications events(engine().rpc_port());

  struct Case {
    const char* name;
    std::string url;
    json options;
  };
  const std::array<Case, 2> cases{{
      {"upper-case scheme, every download forever", "HTTP://127.0.0.1:" + port + "/a.bin",
       json::object()},
      {"upper-case scheme, this download forever", "HTTP://127.0.0.1:" + port + "/b.bin",
       json{{"max-tries", "0"}}},
  }};
  for (const auto& [name, url, options] : cases) {
    SCOPED_TRACE(name);
    const std::string gid = add_uri(url, options);
    EXPECT_TRUE(events.wait_for("aria2.onDownloadError", gid, 20s))
        << status_of(gid).dump() << "\n"
        << read_file(engine().log_path());
    EXPECT_EQ(status_of(gid)["status"], "error");
  }
  // A refused connection is a network failure: it waits for its next try.
  const std::string refused = add_uri("http://127.0.0.1:" + port + "/c.bin");
  EXPECT_TRUE(wait_until([&] {
    return read_file(engine().log_path()).find("download " + refused + " failed on the network") !=
           std::string::npos;
  }));
  EXPECT_EQ(status_of(refused)["status"], "waiting");
}

// aria2c creates the downloads: they get the user's umask, while the engine's
// own files (session, log, state) stay private.
TEST_F(EngineFaultsTest, DownloadsGetTheUsersUmaskAndTheEnginesFilesStayPrivate) {
  HttpServer server;
  const std::string body = pattern_bytes(64 * 1024, 11);
  server.serve_bytes("/shared.bin", body);
  const UmaskScope mask(022);
  engine().start();
  EngineNotifications events(engine().rpc_port());
  const auto folder = engine().download_dir() / "new-folder";
  const std::string gid = add_uri(server.url("/shared.bin"), json{{"dir", folder.string()}});
  ASSERT_TRUE(events.wait_for("aria2.onDownloadComplete", gid));
  EXPECT_EQ(read_file(folder / "shared.bin"), body);
  EXPECT_EQ(mode_of(folder / "shared.bin"), 0644u);
  EXPECT_EQ(mode_of(folder), 0755u);

  // A download still to come, so aria2c writes a session.
  RefusingPort dead;
  add_uri("http://127.0.0.1:" + std::to_string(dead.port()) + "/later.bin",
          json{{"pause", "true"}});
  EXPECT_EQ(engine().result("aria2.saveSession"), "OK");
  ASSERT_TRUE(wait_until(
      [&] { return read_file(engine().session_path()).find("later.bin") != std::string::npos; }));
  EXPECT_TRUE(wait_until([&] { return mode_of(engine().session_path()) == 0600u; }))
      << std::oct << mode_of(engine().session_path());
  EXPECT_EQ(mode_of(engine().log_path()), 0600u);
  EXPECT_EQ(mode_of(engine().state_dir()), 0700u);
  engine().stop();
  EXPECT_EQ(mode_of(engine().session_path()), 0600u);
}

// vantoro.log keeps where a download came from, not its tokens or passwords.
TEST_F(EngineFaultsTest, TheLogKeepsUrlSummariesWithoutQueryOrUserInformation) {
  HttpServer server;
  server.serve_bytes("/signed.bin", pattern_bytes(4096, 12));
  engine().start();
  EngineNotifications events(engine().rpc_port());
  const std::string url = "http://someone:PASSWORD@127.0.0.1:" + std::to_string(server.port()) +
                          "/signed.bin?signature=TOKENVALUE";
  const std::string gid = add_uri(url);
  ASSERT_TRUE(events.wait_for("aria2.onDownloadComplete", gid));
  std::string log;
  ASSERT_TRUE(wait_until([&] {
    log = read_file(engine().log_path());
    return log.find("Download complete") != std::string::npos;
  }));
  EXPECT_NE(log.find("/signed.bin"), std::string::npos) << log;
  EXPECT_EQ(log.find("TOKENVALUE"), std::string::npos) << log;
  EXPECT_EQ(log.find("PASSWORD"), std::string::npos) << log;
}

}  // namespace engine_faults
}  // namespace kestrune::testing
