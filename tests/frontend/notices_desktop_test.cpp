// What the program reports on its own, shown in the real window under a
// private X display: the power-off countdown (cancelled, and confirmed, each
// answer reaching the back end), a settings file found damaged at start, the
// engine failing to start with its last error lines, a port moved because
// another program held it, and the update dialog from the check to the
// install against a local signed release. Screenshots of each are saved as
// artefacts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "frontend/page_fixture.h"
#include "services/config/store.h"
#include "services/power/shutdown.h"
#include "services/updater/update.h"
#include "support/http_server.h"
#include "support/tls_relay.h"

namespace kestrune::testing {
namespace notices_desktop_test {

using nlohmann::json;
using namespace std::chrono_literals;

class NoticesTest : public PageTest {
 protected:
  // The page has loaded and asked for the engine, whatever became of it.
  bool wait_page_ready() {
    return pump_until([&] { return shell_->page_loaded(kMainWindowLabel); }, 60s) &&
           wait_page("document.documentElement.dataset.ready === 'true'", 60s);
  }

  // The banner whose key starts with `prefix`, as {key, tone, title, text, lines}.
  json banner(const std::string& prefix) {
    return page(
               "const b = [...document.querySelectorAll('#banners .banner')].find((n) => "
               "n.dataset.key.startsWith(" +
               json(prefix).dump() +
               "));"
               "return b ? {key: b.dataset.key, tone: b.dataset.tone, "
               "title: b.querySelector('.banner-title').textContent, "
               "text: b.querySelector('.banner-body').textContent, "
               "lines: b.querySelector('.banner-lines')?.textContent ?? null} : null;")
        .value_or(nullptr);
  }

  bool wait_banner(const std::string& prefix, json* found, std::chrono::milliseconds timeout) {
    return pump_until(
        [&] {
          *found = banner(prefix);
          return found->is_object();
        },
        timeout);
  }

  [[nodiscard]] std::filesystem::path data_dir() const { return paths_.app_data_dir; }

  json read_json(const std::filesystem::path& file) {
    return json::parse(testing::read_file(file), nullptr, false);
  }
};

// --- power-off ----------------------------------------------------------------------

TEST_F(NoticesTest, ThePowerOffCountdownIsCancelledOrConfirmedAndTheAnswerReachesTheProgram) {
  auto powered_off = std::make_shared<std::atomic<int>>(0);
  app_->emplace<services::power::PowerOffRunner>(services::power::PowerOffRunner{[powered_off] {
    ++*powered_off;
    return Result<void>{};
  }});
  auto* holder = app_->state<std::shared_ptr<services::power::ShutdownCancelState>>();
  ASSERT_NE(holder, nullptr);
  auto& cancel = **holder;
  ASSERT_TRUE(wait_ready());

  // The request as the task monitor makes it.
  const auto first = services::power::begin_power_off_request(cancel);
  ASSERT_TRUE(app_->shell().emit("power:countdown", nullptr));
  json shown;
  ASSERT_TRUE(
      wait_page("document.getElementById('power-dialog').open && "
                "[document.getElementById('power-text').textContent, document.activeElement.id]",
                10s, &shown));
  // The safe answer has the focus, so Enter or Space keeps the computer on.
  EXPECT_EQ(shown[1], "power-cancel") << shown.dump();
  const auto text = shown[0].get<std::string>();
  EXPECT_NE(text.find("The computer powers off in"), std::string::npos) << text;
  // It counts down.
  json later;
  EXPECT_TRUE(
      wait_page("document.getElementById('power-text').textContent !== " + json(text).dump() +
                    " && document.getElementById('power-text').textContent",
                5s, &later))
      << later.dump();
  screenshot("power-countdown");

  (void)page("document.getElementById('power-cancel').click(); return true;");
  ASSERT_TRUE(
      pump_until([&] { return !services::power::power_off_request_live(cancel, first); }, 10s))
      << "cancel_shutdown did not reach the program";
  EXPECT_TRUE(
      wait_page("!document.getElementById('power-dialog').open && "
                "document.getElementById('status').textContent === 'The computer stays on.'",
                5s));
  EXPECT_EQ(powered_off->load(), 0);

  // A new request; this time the user wants it now.
  const auto second = services::power::begin_power_off_request(cancel);
  ASSERT_TRUE(app_->shell().emit("power:countdown", nullptr));
  ASSERT_TRUE(wait_page("document.getElementById('power-dialog').open", 10s));
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (wait_page("matchMedia('(prefers-color-scheme: dark)').matches", 10s)) {
    screenshot("power-countdown-dark");
  }
  (void)page("document.getElementById('power-now').click(); return true;");
  EXPECT_TRUE(pump_until([&] { return powered_off->load() == 1; }, 10s));
  EXPECT_TRUE(services::power::power_off_request_live(cancel, second));
}

// --- damaged settings -------------------------------------------------------------------

// config.json is damaged when the program starts; the sandbox's preferences
// are put back into the fresh store, so the engine still runs on its own ports.
class DamagedSettingsTest : public NoticesTest {
 protected:
  void before_window() override {
    const auto file = data_dir() / "config.json";
    const auto sandbox = read_json(file);
    ASSERT_TRUE(sandbox.is_object());
    testing::write_file(file, "{\"preferences\": {\"rpcListenPort\": 1");  // cut short
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store) << store.error();
    (*store)->set("preferences", sandbox["preferences"]);
  }
};

TEST_F(DamagedSettingsTest, ADamagedSettingsFileFoundAtStartIsAnnouncedWithWhereItWasKept) {
  ASSERT_TRUE(wait_ready());
  json shown;
  ASSERT_TRUE(wait_banner("settings:", &shown, 10s));
  EXPECT_EQ(shown["tone"], "warn");
  const auto text = shown["text"].get<std::string>();
  EXPECT_NE(text.find("Your preferences (config.json) could not be read (not valid JSON)"),
            std::string::npos)
      << text;
  // The path it names is the kept file, with the damaged bytes.
  const auto at = text.find((data_dir() / "config.json.damaged-").string());
  ASSERT_NE(at, std::string::npos) << text;
  auto kept = text.substr(at);
  kept.pop_back();  // the sentence's full stop
  EXPECT_EQ(testing::read_file(kept), "{\"preferences\": {\"rpcListenPort\": 1");
  // Reported once, though the page both listens and asks at start.
  EXPECT_EQ(page("return document.querySelectorAll('#banners .banner').length;").value_or(nullptr),
            1);
  screenshot("banner-settings-damaged");

  // Dismissed: gone, and the focus is not lost with it.
  (void)page(
      "const c = document.querySelector('#banners .banner-close'); c.focus(); c.click(); return "
      "true;");
  EXPECT_TRUE(wait_page(
      "document.querySelectorAll('#banners .banner').length === 0 && document.activeElement.id", 5s,
      &shown));
  EXPECT_EQ(shown, "task-list");
}

// --- engine failure ------------------------------------------------------------------------

// aria2c refuses a value the configuration passes through unchecked.
class EngineRefusesTest : public NoticesTest {
 protected:
  void before_window() override {
    const auto file = data_dir() / "system.json";
    auto system = read_json(file);
    ASSERT_TRUE(system.is_object());
    system["max-tries"] = "many";
    testing::write_file(file, system.dump());
  }
};

TEST_F(EngineRefusesTest, AnEngineThatCannotStartShowsItsLastErrorLinesInADetailsSection) {
  ASSERT_TRUE(wait_page_ready());
  json shown;
  ASSERT_TRUE(wait_banner("engine:", &shown, 120s)) << shown.dump();
  EXPECT_EQ(shown["tone"], "bad");
  EXPECT_NE(shown["title"].get<std::string>().find("The download engine stopped"),
            std::string::npos)
      << shown.dump();
  ASSERT_TRUE(shown["lines"].is_string()) << shown.dump();
  EXPECT_NE(shown["lines"].get<std::string>().find("max-tries"), std::string::npos) << shown.dump();
  // The lines open from a button (keyboard reachable), and "Start again" is offered.
  EXPECT_EQ(page("const b = document.querySelector('#banners [data-action=details]'); b.focus(); "
                 "b.click(); return [b.getAttribute('aria-expanded'), "
                 "document.getElementById(b.getAttribute('aria-controls')).hidden, "
                 "!!document.querySelector('#banners [data-action=engine-start-again]')];")
                .value_or(nullptr),
            json::array({"true", false, true}));
  screenshot("banner-engine-failure");
  (void)page("document.querySelector('#banners [data-action=details]').click(); return true;");
  resize(373, 240);
  const auto layout = page(R"(
    const box = document.getElementById('banners').getBoundingClientRect();
    const close = document.querySelector('#banners .banner-close').getBoundingClientRect();
    return {banners: box.height <= innerHeight * 0.4 + 1, close: close.right <= innerWidth + 1 && close.bottom <= innerHeight,
            list: document.getElementById('task-list').clientHeight > 20,
            overflowX: document.documentElement.scrollWidth > innerWidth};)");
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(*layout,
            (json{{"banners", true}, {"close", true}, {"list", true}, {"overflowX", false}}));
  screenshot("banner-engine-failure-373x240");
}

// --- ports -------------------------------------------------------------------------------

// Another program holds the BitTorrent port (UDP) when the engine starts.
class PortTakenTest : public NoticesTest {
 protected:
  void before_window() override {
    const auto prefs = read_json(data_dir() / "config.json")["preferences"];
    bt_port_ = prefs["listenPort"].get<std::uint16_t>();
    holder_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(bt_port_);
    ASSERT_EQ(::bind(holder_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    NoticesTest::TearDown();
    if (holder_ >= 0) ::close(holder_);
  }
  std::uint16_t bt_port_ = 0;
  int holder_ = -1;
};

TEST_F(PortTakenTest, APortMovedAtStartAndAPortThatStaysTakenAreShown) {
  ASSERT_TRUE(wait_ready());
  json shown;
  ASSERT_TRUE(wait_banner("ports:", &shown, 20s)) << shown.dump();
  EXPECT_EQ(shown["tone"], "info");
  const auto moved =
      read_json(data_dir() / "config.json")["preferences"]["listenPort"].get<std::uint16_t>();
  EXPECT_NE(moved, bt_port_);
  EXPECT_NE(
      shown["text"].get<std::string>().find("the BitTorrent port from " + std::to_string(bt_port_) +
                                            " to " + std::to_string(moved)),
      std::string::npos)
      << shown.dump();

  // The HTTP API's bind failure, as the runtime services report it.
  ASSERT_TRUE(app_->shell().emit("port-auto-switch-failed", json{{"kind", "extensionApi"},
                                                                 {"port", 29110},
                                                                 {"reason", "bindFailed"},
                                                                 {"source", "startup"}}));
  ASSERT_TRUE(wait_banner("port-failed:", &shown, 10s));
  EXPECT_EQ(shown["title"], "Port 29110 is not available");
  // A torrent whose files could not be chosen, twice: one banner that counts.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(app_->shell().emit("bt-selection:error", json("Engine error: gone")));
  }
  ASSERT_TRUE(
      wait_page("document.querySelector('#banners .banner-count')?.textContent === ' (2 "
                "times)'",
                10s));
  screenshot("banners-ports");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (wait_page("matchMedia('(prefers-color-scheme: dark)').matches", 10s)) {
    screenshot("banners-ports-dark");
  }
  resize(373, 240);
  screenshot("banners-ports-373x240");
  // Every banner can be dismissed from the keyboard: Tab reaches its button.
  EXPECT_EQ(page("return [...document.querySelectorAll('#banners .banner')].every((b) => "
                 "b.querySelector('.banner-close').tabIndex === 0);")
                .value_or(nullptr),
            true);
}

// --- updates -------------------------------------------------------------------------------

std::string base64_of(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A signed release on a local HTTPS server, a package file standing for the
// running AppImage, and the updater pointed at both.
class UpdateDialogTest : public NoticesTest {
 protected:
  static constexpr const char* kBase = "/releases/download/updater";

  // APPIMAGE names the file an install replaces. It is set before any thread
  // of the test starts (setenv is not safe beside threads that read the
  // environment), in a directory of the suite's own.
  static void SetUpTestSuite() {
    NoticesTest::SetUpTestSuite();
    std::string dir =
        (std::filesystem::temp_directory_path() / "kestrune-appimage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    appimage_ = std::filesystem::path(dir) / "Kestrune.AppImage";
    ::setenv("APPIMAGE", appimage_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(appimage_.parent_path(), ec);
  }

  void before_window() override {
    pki_ = std::make_unique<TestPki>(tmp_.path() / "pki");
    tls_ = std::make_unique<TlsRelay>(*pki_, server_.port());
    const auto keys = tmp_.path() / "keys";
    std::filesystem::create_directories(keys);
    ASSERT_EQ(std::system(("minisign -G -W -q -p '" + (keys / "k.pub").string() + "' -s '" +
                           (keys / "k.key").string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    package_.assign(256 * 1024, '\0');
    for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>(i * 31 % 253);
    testing::write_file(tmp_.path() / "pkg.bin", package_);
    // The trusted comment names the offered version and file, as a release's does.
    ASSERT_EQ(
        std::system(("minisign -S -t 'version:2.1.0 file:Kestrune.AppImage' -s '" +
                     (keys / "k.key").string() + "' -x '" + (tmp_.path() / "pkg.minisig").string() +
                     "' -m '" + (tmp_.path() / "pkg.bin").string() + "' >/dev/null 2>&1")
                        .c_str()),
        0);
    server_.serve_bytes("/pkg/Kestrune.AppImage", package_, {.bytes_per_second = 512 * 1024});
    const json manifest = {
        {"version", "2.1.0"},
        {"notes", "Faster lists.\nA power-off countdown you can cancel."},
        {"pub_date", "2026-12-01T08:05:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", tls_->url("/pkg/Kestrune.AppImage")},
            {"signature", base64_of(testing::read_file(tmp_.path() / "pkg.minisig"))}}}}}};
    server_.serve_bytes(std::string(kBase) + "/latest.json", manifest.dump(),
                        {.content_type = "application/json"});
    auto* settings = app_->state<updater::UpdaterSettings>();
    ASSERT_NE(settings, nullptr);
    settings->release_base_url = tls_->url(kBase);
    settings->pubkey = base64_of(testing::read_file(keys / "k.pub"));
    settings->ca_file = pki_->ca_file().string();
    settings->current_version = "2.0.0";
    settings->target = "linux-x86_64";
    testing::write_file(appimage_, "the running version");
  }

  json dialog_state() {
    return page(R"(const d = document.getElementById('update-dialog');
      const shown = (id) => !document.getElementById(id).hidden;
      return {open: d.open, title: document.getElementById('update-title').textContent,
              text: document.getElementById('update-text').textContent,
              notes: shown('update-notes') ? document.getElementById('update-notes').textContent : null,
              progress: shown('update-progress') ? document.getElementById('update-progress-text').textContent : null,
              problem: shown('update-problem') ? document.getElementById('update-problem').textContent : null,
              primary: shown('update-primary') ? document.getElementById('update-primary').textContent : null,
              secondary: shown('update-secondary') ? document.getElementById('update-secondary').textContent : null};)")
        .value_or(nullptr);
  }

  bool wait_title(const std::string& prefix, json* state, std::chrono::milliseconds timeout) {
    return pump_until(
        [&] {
          *state = dialog_state();
          return state->is_object() && (*state)["title"].get<std::string>().starts_with(prefix);
        },
        timeout);
  }

  HttpServer server_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<TlsRelay> tls_;
  std::string package_;
  static inline std::filesystem::path appimage_;
};

TEST_F(UpdateDialogTest, AnUpdateIsFoundDownloadedWithProgressAndInstalled) {
  ASSERT_TRUE(wait_ready());
  (void)page("document.getElementById('nav-updates').click(); return true;");
  json state;
  ASSERT_TRUE(wait_title("An update is available", &state, 30s)) << state.dump();
  EXPECT_EQ(state["text"], "Version 2.1.0 is available. Released 2026-12-01.");
  EXPECT_EQ(state["notes"], "Faster lists.\nA power-off countdown you can cancel.");
  EXPECT_EQ(state["primary"], "Download");
  EXPECT_EQ(state["secondary"], "Later");
  screenshot("update-available");

  (void)page("document.getElementById('update-primary').click(); return true;");
  // Progress shows while the package arrives (it is served at 512 KiB/s).
  json progress;
  EXPECT_TRUE(pump_until(
      [&] {
        progress = dialog_state();
        return progress["progress"].is_string() &&
               progress["progress"].get<std::string>().find(" of 256.0 KiB (") != std::string::npos;
      },
      20s))
      << progress.dump();
  if (progress["title"].get<std::string>().starts_with("Downloading")) {
    screenshot("update-downloading");
  }
  ASSERT_TRUE(wait_title("Version 2.1.0 is ready", &state, 30s)) << state.dump();
  EXPECT_EQ(state["primary"], "Install");
  // Each step puts the focus on its forward button: Enter goes on.
  EXPECT_EQ(page("return document.activeElement.id;").value_or(nullptr), "update-primary");
  screenshot("update-ready");

  (void)page("document.getElementById('update-primary').click(); return true;");
  ASSERT_TRUE(wait_title("Version 2.1.0 is installed", &state, 60s)) << state.dump();
  EXPECT_EQ(state["primary"], "Restart now");
  EXPECT_EQ(testing::read_file(appimage_), package_);
  screenshot("update-installed");
}

TEST_F(UpdateDialogTest, ACancelledDownloadReturnsToTheOfferAndAFailureIsShownInTheDialog) {
  // Slow enough to cancel in the middle even when a loaded machine takes its
  // time between seeing the progress and clicking (a whole download: two minutes).
  server_.serve_bytes("/pkg/Kestrune.AppImage", package_, {.bytes_per_second = 2 * 1024});
  ASSERT_TRUE(wait_ready());
  (void)page("document.getElementById('nav-updates').click(); return true;");
  json state;
  ASSERT_TRUE(wait_title("An update is available", &state, 30s)) << state.dump();
  (void)page("document.getElementById('update-primary').click(); return true;");
  ASSERT_TRUE(wait_title("Downloading", &state, 30s)) << state.dump();
  EXPECT_EQ(state["secondary"], "Cancel download");
  // The status line clears itself after a few seconds, which a loaded machine
  // may take between two looks: every text it shows is kept for the test.
  (void)page(
      "window.__statusTexts = [];"
      "const bar = document.getElementById('status');"
      "new MutationObserver(() => window.__statusTexts.push(bar.textContent))"
      "  .observe(bar, {childList: true, characterData: true, subtree: true});"
      "return true;");
  (void)page("document.getElementById('update-secondary').click(); return true;");
  EXPECT_TRUE(
      wait_page("!document.getElementById('update-dialog').open && "
                "window.__statusTexts.includes('The update download was cancelled.')",
                60s));
  EXPECT_FALSE(std::filesystem::exists(appimage_) && testing::read_file(appimage_) == package_);

  // The release server goes away: the check's failure is shown with the
  // program's own words, and "Try again" is offered.
  server_.serve_status(std::string(kBase) + "/latest.json", 500);
  (void)page("document.getElementById('nav-updates').click(); return true;");
  ASSERT_TRUE(wait_title("Kestrune could not check for updates", &state, 30s)) << state.dump();
  ASSERT_TRUE(state["problem"].is_string()) << state.dump();
  EXPECT_NE(state["problem"].get<std::string>().find("Update metadata (stable) failed"),
            std::string::npos)
      << state.dump();
  EXPECT_EQ(state["primary"], "Try again");
  screenshot("update-check-failed");
}

}  // namespace notices_desktop_test
}  // namespace kestrune::testing
