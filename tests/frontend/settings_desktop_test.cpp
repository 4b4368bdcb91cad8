// The settings page as a user drives it, in the real WebKitGTK window under a
// private X display with the real engine (vantoro over aria2c): a new
// download folder and a speed limit reach the running engine's global
// options, remote access without a secret is refused in the form, a failed
// save keeps what was typed, engine options that need a restart offer it,
// diagnostics are exported and a settings backup is written and restored.
// A screenshot of every group is saved as an artefact.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "frontend/page_fixture.h"
#include "services/config/store.h"
#include "support/engine_fixture.h"

namespace kestrune::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class SettingsPageTest : public PageTest {
 protected:
  // The settings page on `group`, rendered.
  void open_group(const std::string& group) {
    ASSERT_TRUE(page("window.__KESTRUNE_PAGE__.showPage('settings'); return true;"));
    ASSERT_TRUE(wait_page("!!document.getElementById('settings-tab-" + group + "')", 10s));
    ASSERT_TRUE(
        page("document.getElementById('settings-tab-" + group + "').click(); return true;"));
    ASSERT_TRUE(wait_page("!!document.getElementById('group-" + group + "')", 10s));
  }

  // Types into a field as a user does (input event) or ticks a box.
  void type_into(const std::string& id, const std::string& text) {
    ASSERT_TRUE(page("const f = document.getElementById(" + json(id).dump() +
                     "); f.value = " + json(text).dump() +
                     "; f.dispatchEvent(new Event('input', {bubbles: true})); return true;"))
        << id;
  }
  void tick(const std::string& id, bool on) {
    ASSERT_TRUE(page("const f = document.getElementById(" + json(id).dump() +
                     "); if (f.checked !== " + (on ? "true" : "false") +
                     ") f.click(); return f.checked;"))
        << id;
  }

  // Clicks Save and waits for the group's status line to change; returns it.
  std::string save(const std::string& group) {
    (void)page("document.getElementById('group-status-" + group +
               "').dataset.before = 'x'; document.getElementById('group-save-" + group +
               "').click(); return true;");
    json status;
    (void)wait_page("(() => { const s = document.getElementById('group-status-" + group +
                        "'); return s && !s.dataset.before && s.textContent; })()",
                    30s, &status);
    return status.is_string() ? status.get<std::string>() : status.dump();
  }

  json preferences() {
    auto store = config::open_store(*app_, config::kConfigStore);
    if (!store) return nullptr;
    return (*store)->get("preferences").value_or(nullptr);
  }
  json system_option(const std::string& key) {
    auto store = config::open_store(*app_, config::kSystemStore);
    if (!store) return nullptr;
    return (*store)->get(key).value_or(nullptr);
  }

  // The running engine's global options, asked over its own JSON-RPC port.
  json engine_global_options() {
    const json prefs = preferences();
    const auto port = prefs.value("rpcListenPort", 0);
    const auto secret = prefs.value("rpcSecret", std::string());
    const json request{{"jsonrpc", "2.0"},
                       {"id", "t"},
                       {"method", "aria2.getGlobalOption"},
                       {"params", json::array({"token:" + secret})}};
    const auto reply = post_jsonrpc(static_cast<std::uint16_t>(port), request.dump());
    const auto body = json::parse(reply.body, nullptr, false);
    return body.is_object() ? body.value("result", json(nullptr)) : json(nullptr);
  }

  std::string text_of(const std::string& id) {
    return page("return document.getElementById(" + json(id).dump() + ")?.textContent ?? null;")
        .value_or(nullptr)
        .dump();
  }
};

TEST_F(SettingsPageTest, ANewDownloadFolderAndASpeedLimitReachTheRunningEngine) {
  ASSERT_TRUE(wait_ready());
  const auto folder = tmp_.path() / "elsewhere";
  std::filesystem::create_directories(folder);

  open_group("general");
  type_into("set-prefs-dir", folder.string());
  EXPECT_EQ(save("general"), "Saved.");
  EXPECT_EQ(preferences()["dir"], folder.string());
  EXPECT_EQ(system_option("dir"), folder.string());
  EXPECT_EQ(engine_global_options()["dir"], folder.string());

  open_group("speed");
  tick("set-prefs-speedLimitEnabled", true);
  type_into("set-prefs-maxOverallDownloadLimit", "1M");
  EXPECT_EQ(save("speed"), "Saved.");
  const json options = engine_global_options();
  EXPECT_EQ(options["max-overall-download-limit"], "1048576") << options.dump();
  EXPECT_EQ(options["max-overall-upload-limit"], "0") << options.dump();
  EXPECT_EQ(preferences()["speedLimitEnabled"], true);
  EXPECT_EQ(system_option("max-overall-download-limit"), "1M");

  // A value the engine would not read is refused in the form; nothing changes.
  type_into("set-prefs-maxOverallDownloadLimit", "fast");
  const auto refused = save("speed");
  EXPECT_NE(refused.find("Not saved"), std::string::npos) << refused;
  EXPECT_NE(text_of("set-prefs-maxOverallDownloadLimit-problem").find("K or M"), std::string::npos);
  EXPECT_EQ(page("return document.getElementById('set-prefs-maxOverallDownloadLimit').value;")
                .value_or(nullptr),
            "fast");
  EXPECT_EQ(preferences()["maxOverallDownloadLimit"], "1M");
  EXPECT_EQ(engine_global_options()["max-overall-download-limit"], "1048576");

  // Switching the limit off lifts it at once.
  type_into("set-prefs-maxOverallDownloadLimit", "1M");
  tick("set-prefs-speedLimitEnabled", false);
  EXPECT_EQ(save("speed"), "Saved.");
  EXPECT_EQ(engine_global_options()["max-overall-download-limit"], "0");
}

TEST_F(SettingsPageTest, RemoteAccessWithoutASecretIsRefusedInTheForm) {
  ASSERT_TRUE(wait_ready());
  open_group("browser");
  tick("set-prefs-allowRemoteAccess", true);
  const auto refused = save("browser");
  EXPECT_NE(refused.find("Not saved"), std::string::npos) << refused;
  const auto problem = text_of("set-prefs-allowRemoteAccess-problem");
  EXPECT_NE(problem.find("secret is empty"), std::string::npos) << problem;
  EXPECT_NE(preferences().value("allowRemoteAccess", false), true);
  EXPECT_EQ(page("return document.getElementById('set-prefs-allowRemoteAccess').checked;")
                .value_or(nullptr),
            true)
      << "the box stays ticked";
  screenshot("settings-browser-refused");

  // With a secret the same change is saved and the API restarts with it.
  type_into("set-prefs-extensionApiSecret", "a-long-test-secret");
  const auto saved = save("browser");
  EXPECT_EQ(saved.rfind("Saved.", 0), 0u) << saved;
  EXPECT_NE(saved.find("listens on port"), std::string::npos) << saved;
  EXPECT_EQ(preferences()["allowRemoteAccess"], true);
  EXPECT_EQ(preferences()["extensionApiSecret"], "a-long-test-secret");
}

TEST_F(SettingsPageTest, AFailedSaveKeepsWhatWasTypedAndSaysWhy) {
  ASSERT_TRUE(wait_ready());
  open_group("notifications");
  tick("set-prefs-notifyOnStart", false);
  // config.json cannot be replaced while a directory with something in it
  // stands in its place (this holds for root too).
  const auto config_file = paths_.app_data_dir / "config.json";
  const auto aside = paths_.app_data_dir / "config.json.aside";
  std::filesystem::rename(config_file, aside);
  std::filesystem::create_directories(config_file / "blocker");

  const auto failed = save("notifications");
  EXPECT_NE(failed.find("Not saved"), std::string::npos) << failed;
  EXPECT_NE(failed.find("config.json"), std::string::npos) << failed;
  EXPECT_EQ(
      page("return [document.getElementById('set-prefs-notifyOnStart').checked, "
           "document.getElementById('group-save-notifications').disabled, "
           "document.getElementById('settings-tab-notifications').classList.contains('dirty')];")
          .value_or(nullptr),
      json::array({false, false, true}));
  // Away and back: the unsaved choice is still there.
  open_group("general");
  open_group("notifications");
  EXPECT_EQ(
      page("return document.getElementById('set-prefs-notifyOnStart').checked;").value_or(nullptr),
      false);

  std::filesystem::remove_all(config_file);
  std::filesystem::rename(aside, config_file);
  EXPECT_EQ(save("notifications"), "Saved.");
  EXPECT_EQ(preferences()["notifyOnStart"], false);
  EXPECT_EQ(json::parse(std::ifstream(config_file))["preferences"]["notifyOnStart"], false);
}

TEST_F(SettingsPageTest, AnEngineOptionThatNeedsARestartOffersItAndTheRestartApplies) {
  ASSERT_TRUE(wait_ready());
  open_group("bittorrent");
  tick("set-system-keep-sharing", true);
  const auto saved = save("bittorrent");
  EXPECT_NE(saved.find("must restart to apply: keep-sharing"), std::string::npos) << saved;
  ASSERT_TRUE(wait_page("!!document.getElementById('settings-restart-engine')", 5s));
  EXPECT_EQ(system_option("keep-sharing"), "true");
  ASSERT_TRUE(page("document.getElementById('settings-restart-engine').click(); return true;"));
  json status;
  ASSERT_TRUE(wait_page(
      "document.getElementById('group-status-bittorrent').textContent.includes('restarting')", 20s,
      &status))
      << status.dump();
  ASSERT_TRUE(wait_page("document.getElementById('engine').dataset.phase === 'running'", 60s));
  // keep-sharing makes the new engine seed without end.
  json ratio;
  ASSERT_TRUE(pump_until(
      [&] {
        ratio = engine_global_options()["seed-ratio"];
        return ratio == "0" || ratio == "0.0";
      },
      30s))
      << ratio.dump();
}

TEST_F(SettingsPageTest, ExportsDiagnosticsAndWritesAndRestoresASettingsBackup) {
  ASSERT_TRUE(wait_ready());
  const auto out = tmp_.path() / "out";
  std::filesystem::create_directories(out);

  const auto zip = (out / "diagnostics.zip").string();
  ASSERT_TRUE(page("return await window.__KESTRUNE_PAGE__.settings.exportDiagnostics(" +
                   json(zip).dump() + ");"));
  ASSERT_TRUE(std::filesystem::exists(zip));
  EXPECT_EQ(read_file(zip).substr(0, 2), "PK");

  open_group("notifications");
  tick("set-prefs-keepAwake", true);
  ASSERT_EQ(save("notifications"), "Saved.");
  const auto backup = (out / "settings.json").string();
  ASSERT_TRUE(page("return await window.__KESTRUNE_PAGE__.settings.backupTo(" +
                   json(backup).dump() + ");"));
  const json written = json::parse(read_file(backup));
  EXPECT_EQ(written["format"], "kestrune-settings");
  EXPECT_EQ(written["config"]["preferences"]["keepAwake"], true);
  EXPECT_EQ(written["system"]["dir"], downloads().string());
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the backup holds secrets";

  // Changed afterwards, then restored: the backup's values are back, in the
  // stores, in the running services' snapshot and on the page.
  tick("set-prefs-keepAwake", false);
  ASSERT_EQ(save("notifications"), "Saved.");
  ASSERT_EQ(preferences()["keepAwake"], false);
  const auto restored = page("return await window.__KESTRUNE_PAGE__.settings.restoreFrom(" +
                             json(backup).dump() + ");");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(preferences()["keepAwake"], true);
  EXPECT_EQ(system_option("dir"), downloads().string());
  EXPECT_EQ(
      page("return document.getElementById('set-prefs-keepAwake').checked;").value_or(nullptr),
      true);

  // A file that is not a backup changes nothing and says why.
  const auto bogus = (out / "bogus.json").string();
  std::ofstream(bogus) << "{\"config\": {}}";
  const auto refused =
      page("try { await window.__KESTRUNE_PAGE__.settings.restoreFrom(" + json(bogus).dump() +
           "); return 'restored'; } catch (e) { return e.message; }");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->get<std::string>().find("not a Kestrune settings backup"), std::string::npos)
      << refused->dump();
  EXPECT_EQ(preferences()["keepAwake"], true);
}

TEST_F(SettingsPageTest, EveryGroupRendersAndMissingBackEndsSayNotAvailable) {
  ASSERT_TRUE(wait_ready());
  const std::vector<std::string> groups = {"general",       "downloads", "speed",
                                           "bittorrent",    "network",   "browser",
                                           "notifications", "ports",     "advanced"};
  for (const auto& group : groups) {
    SCOPED_TRACE(group);
    open_group(group);
    // Sections that fill themselves from a command have answered.
    ASSERT_TRUE(
        wait_page("![...document.querySelectorAll('#settings-body p')].some((p) => "
                  "/^(Reading|Asking)/.test(p.textContent))",
                  20s));
    const auto layout = page(R"(
      const body = document.getElementById('settings-body');
      return {overflowX: body.scrollWidth > body.clientWidth + 1,
              save: !!document.querySelector('#settings-body button[type=submit]'),
              labelled: [...body.querySelectorAll('input, select, textarea')].every((c) =>
                c.labels?.length || c.getAttribute('aria-label') || c.closest('label'))};)");
    ASSERT_TRUE(layout) << layout.error().text();
    EXPECT_EQ(*layout, (json{{"overflowX", false}, {"save", true}, {"labelled", true}}));
    screenshot("settings-" + group);
  }
  // The shipped ED2K lists name no server and no node, and the page says so in words.
  open_group("ports");
  ASSERT_TRUE(
      wait_page("/^No servers known/.test(document.getElementById("
                "'settings-ed2k-bootstrap-status')?.textContent || '')",
                20s));
  // The list editors: a new category and a user-agent rule, as a user adds them.
  open_group("general");
  ASSERT_TRUE(page("document.getElementById('settings-add-category').click();"
                   "document.getElementById('settings-categories-section').scrollIntoView();"
                   "return document.querySelectorAll('#settings-categories fieldset').length;")
                  .value_or(nullptr) == 1);
  EXPECT_EQ(
      page("return document.getElementById('group-save-general').disabled;").value_or(nullptr),
      false);
  screenshot("settings-general-category");
  open_group("downloads");
  ASSERT_TRUE(page("document.getElementById('settings-add-userAgentProfiles').click();"
                   "document.getElementById('settings-add-userAgentRules').click();"
                   "document.getElementById('settings-user-agents-section').scrollIntoView();"
                   "return document.querySelectorAll('#settings-userAgentRules .record').length;")
                  .value_or(nullptr) == 1);
  screenshot("settings-downloads-user-agents");

  // Saved HTTP passwords are listed from the database: none in a fresh profile.
  open_group("network");
  EXPECT_TRUE(wait_page(
      "document.getElementById('settings-passwords')?.textContent === 'No saved passwords.'", 10s));

  // The keyboard moves between the groups.
  ASSERT_TRUE(page("document.getElementById('settings-tab-network').focus(); return true;"));
  press("ArrowDown");
  EXPECT_TRUE(
      wait_page("document.activeElement.id === 'settings-tab-browser' && "
                "!!document.getElementById('group-browser')",
                5s));

  resize(800, 600);
  open_group("downloads");
  EXPECT_EQ(page("const b = document.getElementById('settings-body');"
                 "return b.scrollWidth > b.clientWidth + 1;")
                .value_or(nullptr),
            false);
  screenshot("settings-downloads-800x600");

  resize(373, 240);
  open_group("general");
  const auto small =
      page(R"(const r = document.getElementById('group-save-general').getBoundingClientRect();
    return {overflowX: document.documentElement.scrollWidth > innerWidth,
            saveVisible: r.width > 0 && r.right <= innerWidth + 1 && r.bottom <= innerHeight + 1};)");
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(*small, (json{{"overflowX", false}, {"saveVisible", true}}));
  screenshot("settings-general-373x240");
}

TEST_F(SettingsPageTest, SettingsFollowTheDarkPreference) {
  ASSERT_TRUE(wait_ready());
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (!wait_page("matchMedia('(prefers-color-scheme: dark)').matches", 10s)) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    GTEST_SKIP() << "this WebKitGTK does not pass the dark preference to the page";
  }
  open_group("speed");
  screenshot("settings-speed-dark");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace
}  // namespace kestrune::testing
