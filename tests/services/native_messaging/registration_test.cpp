/*
 * Runs the browser registration pass and the status report against real files in a temporary home,
 * and checks what they leave on disk, return and log. The fixture describes the system in env_;
 * pass() registers with a fresh state, and tests damage files or settings between passes to see
 * what is repaired and what fails. In the status tests the startup section comes from the report
 * stored in the state, while the current section is read from disk. Separate tests cover the path,
 * text and time helpers.
 */
#include "services/native_messaging/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "commands/dispatcher.h"
#include "native-messaging/manifest.h"
#include "services/native_messaging/status.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/fixtures.h"

namespace kestrune::native_messaging {
namespace {

using testing::read_file;
using testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
// An unchanged inode shows that a file was left alone or altered in place, while replacing it
// through a temporary file and a rename gives it a new one even when the bytes match.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A temp home with an XDG configuration directory, a program directory with
// an executable launcher, and the browsers chosen by each test installed.
class RegistrationTest : public testing::SandboxTest {
 protected:
  // The launcher gets mode 0755 because a pass refuses one without execute bits. env_.executable
  // is only a path here: no file is written for it, and the launcher is found in the same
  // directory.
  RegistrationTest() {
    home_ = tmp_.path() / "home";
    env_.home = home_;
    env_.config_dir = home_ / ".config";
    env_.app_data_dir = home_ / ".local/share/dev.morrowvale.kestrune";
    env_.executable = tmp_.path() / "opt/kestrune/kestrune";
    launcher_ = tmp_.path() / "opt/kestrune/kestrune-browser-launcher";
    write_file(launcher_, "#!/bin/sh\necho launcher v1\n");
    fs::permissions(launcher_, fs::perms(0755));
    install_all_browsers();
  }

  // Makes directories for Chrome, Edge and Firefox alone. Chromium, Brave and Vivaldi stay absent,
  // so even the plain tests rely on the pass creating those directories itself.
  void install_all_browsers() {
    fs::create_directories(home_ / ".config/google-chrome");
    fs::create_directories(home_ / ".config/microsoft-edge");
    fs::create_directories(home_ / ".mozilla");
  }
  fs::path manifest(std::string_view browser) const {
    const std::string name = std::string(kHostName) + ".json";
    const fs::path config = home_ / ".config";
    if (browser == "chrome") return config / "google-chrome/NativeMessagingHosts" / name;
    if (browser == "edge") return config / "microsoft-edge/NativeMessagingHosts" / name;
    if (browser == "chromium") return config / "chromium/NativeMessagingHosts" / name;
    if (browser == "brave") {
      return config / "BraveSoftware/Brave-Browser/NativeMessagingHosts" / name;
    }
    if (browser == "vivaldi") return config / "vivaldi/NativeMessagingHosts" / name;
    return home_ / ".mozilla/native-messaging-hosts" / name;
  }

  // Each call needs its own state, because a RegistrationState keeps its first report and refuses
  // a second one. The report is returned as a copy, since the state it lives in ends with the
  // call.
  RegistrationReport pass() {
    RegistrationState state;
    native_messaging_register_task(state, env_);
    EXPECT_NE(state.report(), nullptr);
    return *state.report();
  }

  static std::vector<std::string> outcomes(const RegistrationReport& r) {
    std::vector<std::string> out;
    for (const auto& t : r.targets)
      out.push_back(t.browser + ":" + std::string(outcome_name(t.outcome)));
    return out;
  }

  fs::path home_;
  fs::path launcher_;
  RegistrationEnvironment env_;
};

TEST_F(RegistrationTest, WritesMissingManifestsThenLeavesThemAlone) {
  testing::CapturedLog log;
  auto first = pass();
  EXPECT_FALSE(first.shared_error);
  EXPECT_EQ(outcomes(first),
            (std::vector<std::string>{"chrome:repaired", "edge:repaired", "firefox:repaired",
                                      "chromium:repaired", "brave:repaired", "vivaldi:repaired"}));
  for (const char* browser : {"chrome", "edge", "chromium", "brave", "vivaldi"}) {
    EXPECT_EQ(read_file(manifest(browser)), *write_chromium_manifest(launcher_)) << browser;
  }
  EXPECT_EQ(read_file(manifest("firefox")), *write_firefox_manifest(launcher_));
  EXPECT_EQ(mode_of(manifest("edge")), 0600u);
  const auto chrome_inode = inode_of(manifest("chrome"));

  // find_if below takes the first matching record, so without this the counts checked would be
  // those of the first pass.
  log.clear();
  auto second = pass();
  EXPECT_EQ(outcomes(second), (std::vector<std::string>{"chrome:unchanged", "edge:unchanged",
                                                        "firefox:unchanged", "chromium:unchanged",
                                                        "brave:unchanged", "vivaldi:unchanged"}));
  EXPECT_EQ(inode_of(manifest("chrome")), chrome_inode);
  const auto records = log.records();
  auto checked = std::find_if(records.begin(), records.end(),
                              [](const auto& r) { return r.message == "registration_checked"; });
  ASSERT_NE(checked, records.end());
  EXPECT_EQ(checked->target, "native_messaging");
  EXPECT_EQ(checked->level, log::Level::Info);
  auto field = [&](std::string_view key) {
    for (const auto& f : checked->fields)
      if (f.key == key) return f.value;
    return std::string("?");
  };
  EXPECT_EQ(field("repaired"), "0");
  EXPECT_EQ(field("failed"), "0");
  EXPECT_EQ(field("unchanged"), "6");
  EXPECT_TRUE(std::regex_match(
      second.checked_at,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << second.checked_at;
}

TEST_F(RegistrationTest, RepairsWrongAndForeignManifestsByteForByte) {
  pass();
  // Same JSON, other spacing: rewritten, since installed bytes are compared.
  auto respaced = nlohmann::json::parse(read_file(manifest("chrome"))).dump();
  write_file(manifest("chrome"), respaced);
  write_file(manifest("edge"), R"({"name":"other.host","path":"/usr/bin/evil"})");
  auto report = pass();
  EXPECT_EQ(outcomes(report), (std::vector<std::string>{"chrome:repaired", "edge:repaired",
                                                        "firefox:unchanged", "chromium:unchanged",
                                                        "brave:unchanged", "vivaldi:unchanged"}));
  EXPECT_EQ(read_file(manifest("chrome")), *write_chromium_manifest(launcher_));
  EXPECT_EQ(read_file(manifest("edge")), *write_chromium_manifest(launcher_));
}

// A browser installed after the program started finds its host at once: the
// directories are made for browsers that are not there yet.
TEST_F(RegistrationTest, BrowsersThatAreNotInstalledYetGetTheirManifestsToo) {
  fs::remove_all(home_ / ".config");
  fs::remove_all(home_ / ".mozilla");
  auto report = pass();
  for (const auto& target : report.targets) {
    SCOPED_TRACE(target.browser);
    EXPECT_EQ(target.outcome, RegistrationOutcome::Repaired);
    EXPECT_TRUE(fs::is_regular_file(manifest(target.browser)));
  }
  // The loop above would also pass on an empty list, so this count is what proves that six
  // browsers were handled.
  EXPECT_EQ(report.targets.size(), 6u);
  EXPECT_EQ(read_file(manifest("chromium")), *write_chromium_manifest(launcher_));
  EXPECT_EQ(read_file(manifest("firefox")), *write_firefox_manifest(launcher_));
}

// The manifests share one launcher, so a bad one ends the pass early: shared_error is set and
// targets stays empty, instead of six entries with the same failure.
TEST_F(RegistrationTest, ALauncherWithoutExecuteBitsStopsThePassBeforeAnyManifest) {
  testing::CapturedLog log;
  fs::permissions(launcher_, fs::perms(0644));
  auto report = pass();
  ASSERT_TRUE(report.shared_error);
  EXPECT_TRUE(report.targets.empty());
  EXPECT_EQ(report.shared_error->stage, "inspect_launcher");
  EXPECT_EQ(report.shared_error->error_kind, "PermissionDenied");
  EXPECT_EQ(report.shared_error->message, "Launcher has no executable permission bits");
  // No system call failed here, the mode bits were merely found wanting, so there is no errno to
  // report. The missing launcher further down does carry ENOENT.
  EXPECT_EQ(report.shared_error->os_code, std::nullopt);
  EXPECT_FALSE(fs::exists(manifest("chrome")));
  const auto records = log.records();
  auto failed = std::find_if(records.begin(), records.end(),
                             [](const auto& r) { return r.message == "registration_failed"; });
  ASSERT_NE(failed, records.end());
  EXPECT_EQ(failed->level, log::Level::Warn);
  bool shared = false;
  for (const auto& f : failed->fields) shared |= f.key == "browser" && f.value == "shared";
  EXPECT_TRUE(shared);
  EXPECT_FALSE(log.contains("registration_checked"));

  // A new directory normally has execute bits of its own, so a check of the mode alone would
  // accept it. The file type has to be tested as well.
  fs::remove(launcher_);
  fs::create_directories(launcher_);
  report = pass();
  EXPECT_EQ(report.shared_error->message, "Launcher is not a regular file");
  EXPECT_EQ(report.shared_error->error_kind, "InvalidInput");
  fs::remove(launcher_);
  report = pass();
  EXPECT_EQ(report.shared_error->error_kind, "NotFound");
  EXPECT_EQ(report.shared_error->os_code, ENOENT);
}

TEST_F(RegistrationTest, AManifestThatCannotBeWrittenFailsOnlyThatBrowser) {
  // A directory in the manifest's place cannot be read as a file or replaced.
  fs::create_directories(manifest("edge"));
  write_file(manifest("edge") / "keep", "x");
  // Root ignores permission bits, so as root the read-only directory would not stop the write and
  // the Firefox part is left out.
  if (::geteuid() != 0) {
    fs::create_directories(manifest("firefox").parent_path());
    // Mode 0555 still allows lookups, so the absent manifest is simply not found, and the failure
    // comes later, when the temporary file is to be created beside it.
    fs::permissions(manifest("firefox").parent_path(), fs::perms(0555));
  }
  auto report = pass();
  ASSERT_EQ(report.targets.size(), 6u);
  EXPECT_EQ(report.targets[0].outcome, RegistrationOutcome::Repaired);
  EXPECT_EQ(report.targets[1].outcome, RegistrationOutcome::Failed);
  EXPECT_EQ(report.targets[1].failure->stage, "read_file");
  EXPECT_EQ(report.targets[1].failure->error_kind, "IsADirectory");
  EXPECT_EQ(report.targets[1].failure->path,
            "~/.config/microsoft-edge/NativeMessagingHosts/" + std::string(kHostName) + ".json");
  if (::geteuid() != 0) {
    EXPECT_EQ(report.targets[2].outcome, RegistrationOutcome::Failed);
    EXPECT_EQ(report.targets[2].failure->stage, "create_temporary_file");
    EXPECT_EQ(report.targets[2].failure->os_code, std::nullopt);
    // Only the start of the temporary name is compared. It shows that the file is made in the
    // manifest's own directory, where a rename onto the manifest stays within one file system.
    EXPECT_NE(report.targets[2].failure->message.find(
                  " at path \"~/.mozilla/native-messaging-hosts/.tmp"),
              std::string::npos);
    fs::permissions(manifest("firefox").parent_path(), fs::perms(0755));
  }
}

// An AppImage is mounted at a path that goes away when the program exits, so a manifest pointing
// at the launcher inside it would soon be dead. The pass therefore copies the launcher into the
// data directory, puts a link to the AppImage beside it and names the copy in the manifest.
TEST_F(RegistrationTest, AnAppImageRunCopiesTheLauncherAndLinksTheAppImage) {
  const auto appimage = tmp_.path() / "Kestrune.AppImage";
  write_file(appimage, "appimage");
  env_.appimage = appimage;
  const auto copy = *env_.app_data_dir / "native-messaging/kestrune-browser-launcher";
  const auto link = copy.parent_path() / "kestrune";

  auto report = pass();
  ASSERT_FALSE(report.shared_error) << report.shared_error->message;
  EXPECT_EQ(read_file(copy), read_file(launcher_));
  EXPECT_EQ(mode_of(copy), 0755u);
  // The link stores the resolved path, so the expected value must be canonical too; the plain one
  // would differ wherever the temporary directory is itself reached through a link.
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(appimage));
  EXPECT_EQ(nlohmann::json::parse(read_file(manifest("firefox")))["path"], copy.string());

  // Right bytes, lost mode: only the mode is restored.
  fs::permissions(copy, fs::perms(0644));
  const auto inode = inode_of(copy);
  pass();
  EXPECT_EQ(mode_of(copy), 0755u);
  // The same inode proves that the mode was restored on the existing file, without writing a new
  // copy.
  EXPECT_EQ(inode_of(copy), inode);

  // A changed launcher is copied again; a link pointing elsewhere or a file in its place is
  // replaced.
  write_file(launcher_, "#!/bin/sh\necho launcher v2\n");
  fs::permissions(launcher_, fs::perms(0755));
  fs::remove(link);
  fs::create_symlink("/somewhere/else", link);
  pass();
  EXPECT_EQ(read_file(copy), read_file(launcher_));
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(appimage));
  fs::remove(link);
  write_file(link, "not a link");
  pass();
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(appimage));
  for (const auto& entry : fs::directory_iterator(copy.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }

  env_.appimage = tmp_.path() / "missing.AppImage";
  report = pass();
  ASSERT_TRUE(report.shared_error);
  EXPECT_EQ(report.shared_error->stage, "resolve_appimage");
}

// Each case starts from a new copy of env_, so one location is missing at a time and the stage
// must name that one.
TEST_F(RegistrationTest, UnresolvableLocationsAreSharedErrors) {
  auto env = env_;
  env.home.reset();
  auto regs = native_messaging_registrations(env);
  ASSERT_FALSE(regs);
  EXPECT_EQ(regs.error().stage, "resolve_home");
  EXPECT_EQ(regs.error().message, "User home directory is unavailable");
  env = env_;
  env.config_dir.reset();
  EXPECT_EQ(native_messaging_registrations(env).error().message,
            "User config directory is unavailable");
  env = env_;
  env.appimage = "/x.AppImage";
  env.app_data_dir.reset();
  EXPECT_EQ(native_messaging_registrations(env).error().stage, "resolve_app_data");
  env = env_;
  env.executable.reset();
  EXPECT_EQ(native_messaging_registrations(env).error().stage, "resolve_executable");
}

// In std::filesystem the parent path of "/" is "/" itself, while that of "" is empty. A test for
// an empty parent alone would let the root through, so both are tried.
TEST(WriteFileAtomically, NeedsAParentDirectory) {
  for (const char* path : {"/", ""}) {
    SCOPED_TRACE(path);
    auto r = write_file_atomically(path, "x", false, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, "create_directory");
    EXPECT_EQ(r.error().message, "Destination has no parent directory");
    EXPECT_EQ(r.error().error_kind, "InvalidInput");
  }
}

TEST(SanitizeText, HidesTheHomeAndControlCharactersAndCuts) {
  const std::optional<fs::path> home = fs::path("/home/ann");
  EXPECT_EQ(sanitize_text("/home/ann/.mozilla and /home/ann", home), "~/.mozilla and ~");
  // The literals are split because a hex escape takes in the hex digits that follow it, and d and
  // e are such digits. The bytes c2 85 form one control character, U+0085, and become one space,
  // not two.
  EXPECT_EQ(sanitize_text("a\nb\tc\x7f"
                          "d\xc2\x85"
                          "e",
                          home),
            "a b c d e");
  EXPECT_EQ(sanitize_text("/home/ann/x", std::nullopt), "/home/ann/x");
  std::string long_text;
  // Each of these characters takes two bytes, so 1100 of them make 2200. The 2048 bytes left are
  // 1024 whole characters: the limit counts characters and not bytes, and the cut does not split a
  // sequence.
  for (int i = 0; i < 1100; ++i) long_text += "\xc3\xa9";
  EXPECT_EQ(sanitize_text(long_text, home).size(), 2048u);
  EXPECT_EQ(sanitize_text(std::string(5000, 'a'), home).size(), 1024u);
}

TEST(Rfc3339, WritesUtcWithTheShortestFractionOfThree) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2024y / 3 / 5} + 7h + 8min + 9s;
  EXPECT_EQ(rfc3339_utc(base), "2024-03-05T07:08:09+00:00");
  // The fraction grows in steps of three digits until nothing is lost: 120 ms fits in three, with
  // its trailing zero kept, 5 us needs six and 7 ns needs nine.
  EXPECT_EQ(rfc3339_utc(base + 120ms), "2024-03-05T07:08:09.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + 5us), "2024-03-05T07:08:09.000005+00:00");
  EXPECT_EQ(rfc3339_utc(base + 7ns), "2024-03-05T07:08:09.000000007+00:00");
}

// --- the status report ------------------------------------------------------------------

TEST_F(RegistrationTest, StatusShowsPendingBeforeThePassAndTheDiskAsItIs) {
  // Nothing has registered with this state, so startup is pending, while current already shows the
  // launcher found on disk and the first manifest missing.
  RegistrationState state;
  auto status = native_messaging_status_task(&state, env_);
  EXPECT_EQ(status["host"], "dev.morrowvale.kestrune.browser");
  EXPECT_EQ(status["startup"], (nlohmann::json{{"status", "pending"}}));
  EXPECT_EQ(status["current"]["launcher"]["status"], "present");
  EXPECT_EQ(status["current"]["launcher"]["mode"], "755");
  EXPECT_EQ(status["current"]["manifests"][0]["status"], "missing");
  EXPECT_EQ(native_messaging_status_task(nullptr, env_)["startup"]["status"], "pending");

  native_messaging_register_task(state, env_);
  status = native_messaging_status_task(&state, env_);
  EXPECT_EQ(status["startup"]["status"], "completed");
  EXPECT_EQ(status["startup"]["report"]["targets"][2],
            (nlohmann::json{{"browser", "firefox"}, {"status", "repaired"}}));
  const auto& firefox = status["current"]["manifests"][2];
  EXPECT_EQ(firefox["status"], "valid");
  EXPECT_EQ(firefox["path"],
            "~/.mozilla/native-messaging-hosts/dev.morrowvale.kestrune.browser.json");
  // The launcher lies outside the home, under opt, so its path is shown in full and not shortened
  // to ~ like the manifest's.
  EXPECT_EQ(firefox["launcher_path"], launcher_.string());

  // A second report is dropped.
  EXPECT_FALSE(state.offer(RegistrationReport{"x", {}, std::nullopt}));
}

TEST_F(RegistrationTest, StatusTellsMissingMismatchedAndBrokenManifests) {
  RegistrationState state;
  native_messaging_register_task(state, env_);
  fs::remove(manifest("firefox"));
  auto edited = nlohmann::json::parse(read_file(manifest("chrome")));
  // The manifest stays valid JSON and differs in its path alone, which makes it a mismatch and not
  // an error. The path lies under the home, so the shortening to ~ is seen too.
  edited["path"] = (home_ / "bin/other").string();
  write_file(manifest("chrome"), edited.dump(4));
  write_file(manifest("edge"), "not json");
  auto status = native_messaging_status_task(&state, env_);
  // This refers into status and holds only until status is assigned again; the checks after that
  // point start from status anew.
  const auto& manifests = status["current"]["manifests"];
  EXPECT_EQ(manifests[0]["status"], "mismatch");
  EXPECT_EQ(manifests[0]["launcher_path"], "~/bin/other");
  EXPECT_EQ(manifests[1]["status"], "error");
  EXPECT_EQ(manifests[1]["error"]["stage"], "parse_manifest");
  EXPECT_EQ(manifests[1]["error"]["error_kind"], "InvalidData");
  EXPECT_TRUE(manifests[1]["error"]["os_code"].is_null());
  EXPECT_EQ(manifests[2]["status"], "missing");
  EXPECT_FALSE(manifests[2].contains("launcher_path"));

  // A missing directory counts the same as a missing file. The launcher is damaged after the pass,
  // which shows that current follows the disk and not the stored report.
  fs::remove_all(home_ / ".mozilla");
  fs::permissions(launcher_, fs::perms(0644));
  status = native_messaging_status_task(&state, env_);
  EXPECT_EQ(status["current"]["manifests"][2]["status"], "missing");
  EXPECT_EQ(status["current"]["launcher"]["status"], "error");
  EXPECT_EQ(status["current"]["launcher"]["error"]["message"],
            "Launcher has no executable permission bits");

  auto env = env_;
  env.home.reset();
  status = native_messaging_status_task(&state, env);
  EXPECT_EQ(status["current"]["error"]["stage"], "resolve_home");
}

// A shared error turns the startup status into not_attempted rather than completed, because no
// browser was tried. The report is still included, so its shared_error tells the reason.
TEST_F(RegistrationTest, StatusOfAFailedPassIsNotAttempted) {
  fs::permissions(launcher_, fs::perms(0600));
  RegistrationState state;
  native_messaging_register_task(state, env_);
  auto status = native_messaging_status_task(&state, env_);
  EXPECT_EQ(status["startup"]["status"], "not_attempted");
  EXPECT_EQ(status["startup"]["report"]["shared_error"]["stage"], "inspect_launcher");
  EXPECT_TRUE(status["startup"]["report"]["targets"].empty());
}

class StatusCommandTest : public testing::AppTest {};

TEST_F(StatusCommandTest, ReportsThroughTheDispatcherFromTheShellsEnvironment) {
  commands::CommandTable table;
  commands::register_all_commands(table);
  auto status =
      testing::call_command_ok(*app_, table, "native_messaging_status", nlohmann::json::object());
  EXPECT_EQ(status["host"], "dev.morrowvale.kestrune.browser");
  EXPECT_EQ(status["startup"]["status"], "pending");
  // The launcher built beside the test binaries; no browser in the test's own home.
  EXPECT_EQ(status["current"]["launcher"]["status"], "present") << status.dump();
  ASSERT_EQ(status["current"]["manifests"].size(), 6u);
  for (const auto& m : status["current"]["manifests"]) EXPECT_EQ(m["status"], "missing");

  // The state is put into the app, where the command picks it up. The environment is taken from
  // the app's shell, so that registration and the status command look at the same home and
  // launcher.
  auto& state = app_->emplace<RegistrationState>();
  native_messaging_register_task(state, registration_environment(app_->shell()));
  status =
      testing::call_command_ok(*app_, table, "native_messaging_status", nlohmann::json::object());
  EXPECT_EQ(status["startup"]["status"], "completed");
  for (const auto& m : status["current"]["manifests"]) EXPECT_EQ(m["status"], "valid") << m.dump();
}

}  // namespace
}  // namespace kestrune::native_messaging
