#include "commands/diagnostics.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/state.h"
#include "services/diagnostics/archive.h"
#include "support/shell_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// Standard output of a shell command (the test's own arguments only).
std::string capture(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get()))
    out.append(buf.data(), n);
  return out;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

void set_mtime(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

class DiagnosticsExportTest : public testing::ShellAppTest {
 protected:
  void SetUp() override { start(); }
  fs::path data_dir() const { return shell_->paths().app_data_dir; }
  fs::path log_dir() const { return shell_->paths().app_log_dir; }
  Result<json> run_export(const fs::path& target) {
    return runtime_->block_on(commands::export_diagnostic_logs(*app_, target.string()));
  }
};

// Planted secrets that must never reach the archive.
const std::array<const char*, 8> kSecrets = {"RPC-SECRET-1", "EXT-API-SECRET-2", "PROXY-PW-3",
                                             "COOKIE-VAL-4", "BEARER-TOK-5",     "QUERY-KEY-6",
                                             "HISTORY-PW-7", "SAVED-PASS-8"};

TEST_F(DiagnosticsExportTest, ArchiveHoldsReportAndLogsWithoutAnyPlantedSecret) {
  write_file(
      data_dir() / "config.json",
      json{{"preferences",
            {{"rpcSecret", "RPC-SECRET-1"},
             {"extensionApiSecret", "EXT-API-SECRET-2"},
             {"proxy", {{"server", "http://bob:PROXY-PW-3@proxy.local:3128/?k=QUERY-KEY-6"}}},
             {"aria2LogLevel", "warn"},
             {"savedPasswords", json::array({"SAVED-PASS-8"})}}}}
          .dump());
  fs::create_directories(log_dir());
  write_file(log_dir() / "kestrune_2025-01-01.log", "old line\nCookie: sid=COOKIE-VAL-4");
  write_file(log_dir() / "kestrune.log",
             "Authorization: Bearer BEARER-TOK-5\nfetch https://h/x?key=QUERY-KEY-6 ok\n"
             "bad byte \xFF here\n");
  write_file(log_dir() / "vantoro.log", "engine rpc-secret=RPC-SECRET-1 started\n");
  write_file(log_dir() / "vantoro.1.log", "rotated\n");
  write_file(log_dir() / "vantoro.x.log", "ignored IGNORED-MARK\n");
  write_file(log_dir() / "kestrune.log.1", "ignored IGNORED-MARK\n");
  set_mtime(log_dir() / "kestrune_2025-01-01.log", 100);
  set_mtime(log_dir() / "vantoro.1.log", 100);
  // A real history database holding a stored password.
  const fs::path history = data_dir() / "history.db";
  // The app may hold the file a moment (its own open at start): wait for it.
  ASSERT_EQ(std::system(("sqlite3 -cmd '.timeout 10000' " + quoted(history) +
                         " \"CREATE TABLE c(pw TEXT); INSERT INTO c VALUES('HISTORY-PW-7');\"")
                            .c_str()),
            0);

  const fs::path target = tmp_.path() / "out dir" / "diag.zip";
  fs::create_directories(target.parent_path());
  write_file(target, "an older file");
  auto reply = run_export(target);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, json(target.string()));
  EXPECT_TRUE(log_.contains("diagnostics_exported"));

  // Members, order, dates and modes.
  const auto listing = capture("zipinfo -T " + quoted(target));
  const auto a = listing.find("diagnostics.json");
  const auto b = listing.find("logs/kestrune.log");
  const auto c = listing.find("logs/vantoro.log");
  ASSERT_NE(a, std::string::npos) << listing;
  ASSERT_NE(b, std::string::npos) << listing;
  ASSERT_NE(c, std::string::npos) << listing;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(listing.find("3 files"), std::string::npos) << listing;
  std::size_t rows = 0;
  for (std::size_t pos = 0; (pos = listing.find("-rw-r--r--", pos)) != std::string::npos; ++pos) {
    ++rows;
  }
  EXPECT_EQ(rows, 3U) << listing;
  std::size_t dated = 0;
  for (std::size_t pos = 0; (pos = listing.find("19800101.000000", pos)) != std::string::npos;
       ++pos) {
    ++dated;
  }
  EXPECT_EQ(dated, 3U) << listing;
  EXPECT_NE(listing.find("defN"), std::string::npos) << listing;

  // Contents: no planted secret anywhere in the archive's members.
  const auto everything = capture("unzip -p " + quoted(target));
  for (const char* secret : kSecrets) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(everything.find("IGNORED-MARK"), std::string::npos);

  const auto app_log = capture("unzip -p " + quoted(target) + " logs/kestrune.log");
  EXPECT_EQ(app_log.find("old line"), 0U) << app_log;  // the older file first
  EXPECT_NE(app_log.find("bad byte \xEF\xBF\xBD here"), std::string::npos);
  const auto engine_log = capture("unzip -p " + quoted(target) + " logs/vantoro.log");
  EXPECT_EQ(engine_log.find("rotated\nengine "), 0U) << engine_log;

  const auto report = json::parse(capture("unzip -p " + quoted(target) + " diagnostics.json"));
  EXPECT_EQ(report["schema_version"], 1);
  EXPECT_EQ(report["configuration"]["preferences"]["rpcSecret"], "[REDACTED]");
  EXPECT_EQ(report["configuration"]["preferences"]["proxy"]["server"], "http://proxy.local:3128/");
  EXPECT_EQ(report["engine"]["log_level"], "warn");
  EXPECT_TRUE(report["engine"]["pid"].is_null());
  EXPECT_EQ(report["application"]["os"], "linux");
  EXPECT_FALSE(report["engine"]["supervisor"].is_null());
  EXPECT_TRUE(report["native_messaging"].contains("host")) << report["native_messaging"];
  // Keys in ascending order in the written text.
  const auto text = capture("unzip -p " + quoted(target) + " diagnostics.json");
  EXPECT_LT(text.find("\"application\""), text.find("\"configuration\""));
  EXPECT_LT(text.find("\"rendering\""), text.find("\"schema_version\""));
  EXPECT_NE(text.back(), '\n');
}

// The engine child the program holds, as engine control hands it over.
class HeldChild final : public engine::EngineChild {
 public:
  explicit HeldChild(std::uint32_t pid) : pid_(pid) {}
  [[nodiscard]] std::uint32_t pid() const override { return pid_; }
  Result<void> kill() override { return {}; }
  Result<void> terminate() override { return {}; }

 private:
  std::uint32_t pid_;
};

TEST_F(DiagnosticsExportTest, TheReportNamesTheEngineProcessTheProgramHolds) {
  fs::create_directories(log_dir());
  write_file(log_dir() / "kestrune.log", "line\n");
  auto* engine_state = app_->state<engine::EngineState>();
  ASSERT_NE(engine_state, nullptr);
  engine_state->set_child(std::make_shared<HeldChild>(4242));
  const fs::path target = tmp_.path() / "held.zip";
  auto reply = run_export(target);
  (void)engine_state->take_child();
  ASSERT_TRUE(reply) << reply.error().to_string();
  const auto report = json::parse(capture("unzip -p " + quoted(target) + " diagnostics.json"));
  EXPECT_EQ(report["engine"]["pid"], 4242);
  // This engine does not report a BitTorrent session: asked, and left null.
  EXPECT_TRUE(report["engine"].contains("bt_session"));
}

TEST_F(DiagnosticsExportTest, TheReportReadsTheWebViewFromTheWindowShell) {
  fs::create_directories(log_dir());
  write_file(log_dir() / "kestrune.log", "line\n");
  using Read = testing::RecordingShell::PolicyRead;
  struct Case {
    const char* what;
    bool window;
    Read how;
    std::optional<std::string> policy;
    json expected_policy;
    json expected_error;
  };
  const std::vector<Case> cases = {
      {"answered", true, Read::Answer, "Never", "Never", nullptr},
      {"other value", true, Read::Answer, "__Unknown(4)", "__Unknown(4)", nullptr},
      {"no settings", true, Read::Answer, std::nullopt, nullptr,
       "WebKitGTK settings are not available"},
      {"refused", true, Read::Refuse, "Never", nullptr,
       "Failed to inspect the WebView: the shell is shutting down"},
      {"dropped", true, Read::Drop, "Never", nullptr,
       "The WebView closed before its policy could be read"},
      {"no window", false, Read::Answer, "Never", nullptr, "The main WebView is not available"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell_->set_window_present("main", c.window);
    shell_->set_acceleration_policy(c.how, c.policy);
    const fs::path target = tmp_.path() / ("webview" + std::to_string(n++) + ".zip");
    auto reply = run_export(target);
    ASSERT_TRUE(reply) << reply.error().to_string();
    const auto report = json::parse(capture("unzip -p " + quoted(target) + " diagnostics.json"));
    const auto& rendering = report["rendering"];
    EXPECT_EQ(rendering["webkitgtk_version"], "2.40.5");
    EXPECT_EQ(rendering["version_error"], nullptr);
    EXPECT_EQ(rendering["hardware_acceleration_policy"], c.expected_policy);
    EXPECT_EQ(rendering["policy_error"], c.expected_error);
  }
}

// Exporting onto a full disk says so and leaves no partial archive behind
// (nor harms an older one). A small tmpfs stands for the full disk, mounted in
// a mount namespace of this test's process before its threads start, so that
// they all see it and it goes away with the process.
class FullDiskExportTest : public DiagnosticsExportTest {
 protected:
  void SetUp() override {
    small_ = tmp_.path() / "small";
    fs::create_directories(small_);
    mounted_ = ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted_) GTEST_SKIP() << "needs a mount namespace (root): " << std::strerror(errno);
    start();
  }
  void TearDown() override {
    if (mounted_) ::umount2(small_.c_str(), MNT_DETACH);
  }
  fs::path small_;
  bool mounted_ = false;
};

TEST_F(FullDiskExportTest, AFullDiskLeavesNoPartialArchive) {
  fs::create_directories(log_dir());
  // Incompressible, so the archive cannot fit.
  std::string noise(512 * 1024, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('!' + x % 90);
  }
  write_file(log_dir() / "kestrune.log", noise);
  write_file(small_ / "older.zip", "an older archive");

  for (const fs::path& target : {small_ / "diag.zip", small_ / "older.zip"}) {
    SCOPED_TRACE(target.filename().string());
    auto reply = run_export(target);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().to_string().find("The disk is full"), std::string::npos)
        << reply.error().to_string();
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(small_)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"older.zip"});
  EXPECT_EQ(read_file(small_ / "older.zip"), "an older archive");
}

TEST_F(DiagnosticsExportTest, MissingLogDirectoryIsNotFoundAndWritesNothing) {
  fs::remove_all(log_dir());
  const fs::path target = tmp_.path() / "diag.zip";
  auto reply = run_export(target);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "Not found: Log directory does not exist");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(DiagnosticsExportTest, BadConfigAndUnrelatedLogsStillGiveThreeMembers) {
  write_file(data_dir() / "config.json", "{not json");
  fs::create_directories(log_dir());
  for (const auto& e : fs::directory_iterator(log_dir())) fs::remove_all(e.path());
  write_file(log_dir() / "notes.txt", "unrelated\n");
  const fs::path target = tmp_.path() / "diag.zip";
  auto reply = run_export(target);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_FALSE(
      log_.messages("diagnostic export: config parse failed, omitting raw config: ").empty());
  const auto listing = capture("zipinfo -1 " + quoted(target));
  EXPECT_EQ(listing, "diagnostics.json\nlogs/kestrune.log\nlogs/vantoro.log\n");
  EXPECT_EQ(capture("unzip -p " + quoted(target) + " logs/vantoro.log"), "");
  const auto report = json::parse(capture("unzip -p " + quoted(target) + " diagnostics.json"));
  EXPECT_TRUE(report["configuration"].is_null());
}

TEST_F(DiagnosticsExportTest, ArchiveInAMissingDirectoryFailsToCreate) {
  fs::create_directories(log_dir());
  auto reply = run_export(tmp_.path() / "missing" / "diag.zip");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string().rfind("IO error: Failed to create archive: ", 0), 0U)
      << reply.error().to_string();
}

TEST(CollectLogFiles, EqualTimesGoByNameAndMissingLineFeedsAreMadeUp) {
  testing::TempDir tmp;
  const auto dir = tmp.path();
  write_file(dir / "kestrune.log", "a");
  write_file(dir / "kestrune_a.log", "b\n");
  write_file(dir / "kestrune_b.log", "");
  write_file(dir / "kestrune_c.log", "c");
  const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  for (const char* n : {"kestrune.log", "kestrune_a.log", "kestrune_b.log", "kestrune_c.log"}) {
    fs::last_write_time(dir / n, t);
  }
  fs::create_symlink(dir / "nowhere", dir / "kestrune_d.log");
  auto logs = diagnostics::collect_log_files(dir);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->first, "a\nb\nc");
  EXPECT_EQ(logs->second, "");
}

TEST(CollectLogFiles, EachCopiedLogKeepsOnlyItsNewestPart) {
  testing::TempDir tmp;
  std::string big(diagnostics::kMaxCopiedLogBytes + 4096, 'x');
  for (std::size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
  big.replace(0, 11, "OLDEST-PART");
  write_file(tmp.path() / "vantoro.log", big);
  auto logs = diagnostics::collect_log_files(tmp.path());
  ASSERT_TRUE(logs);
  EXPECT_LE(logs->second.size(), diagnostics::kMaxCopiedLogBytes);
  EXPECT_GT(logs->second.size(), diagnostics::kMaxCopiedLogBytes - 200);
  EXPECT_EQ(logs->second.find("OLDEST-PART"), std::string::npos);
}

TEST(CollectLogFiles, RotatedFilesFillTheTailFromTheNewestBack) {
  // The newest file holds most of the limit, so the tail reaches into the
  // middle file and the oldest one is left out.
  testing::TempDir tmp;
  const auto dir = tmp.path();
  const std::size_t limit = diagnostics::kMaxCopiedLogBytes;
  auto lines = [](char c, std::size_t n, std::string head) {
    std::string s(n, c);
    for (std::size_t i = 99; i < s.size(); i += 100) s[i] = '\n';
    s.replace(0, head.size(), head);
    return s;
  };
  write_file(dir / "vantoro.1.log", lines('o', 4096, "OLDEST"));
  write_file(dir / "vantoro.2.log", lines('m', limit / 2, "MIDDLE-HEAD"));
  std::string newest = lines('n', limit - limit / 4, "NEWEST-HEAD");
  newest += "NEWEST-END";
  write_file(dir / "vantoro.log", newest);
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "vantoro.1.log", now - std::chrono::seconds(30));
  fs::last_write_time(dir / "vantoro.2.log", now - std::chrono::seconds(20));
  fs::last_write_time(dir / "vantoro.log", now - std::chrono::seconds(10));

  auto logs = diagnostics::collect_log_files(dir);
  ASSERT_TRUE(logs);
  const auto& text = logs->second;
  EXPECT_LE(text.size(), limit);
  EXPECT_GT(text.size(), limit - 200);
  EXPECT_EQ(text.find("OLDEST"), std::string::npos);
  EXPECT_EQ(text.find("MIDDLE-HEAD"), std::string::npos);
  EXPECT_NE(text.find("mmm"), std::string::npos);
  EXPECT_NE(text.find("NEWEST-HEAD"), std::string::npos);
  EXPECT_TRUE(text.ends_with("NEWEST-END"));
}

}  // namespace
}  // namespace kestrune
