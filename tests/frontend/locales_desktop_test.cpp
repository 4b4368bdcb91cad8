// The window in three of its languages, in the real WebKitGTK window: the
// `locale` preference picks the catalogue the notifications' negotiation
// picks, Arabic lays the page out right to left, and the main screens (the
// list with a row, the details pane's tabs for a web download and a torrent,
// the add dialog, the power-off countdown, the history, every settings
// group) show no text id in place of words, and no English text the
// language has its own words for. Screenshots of each are saved as
// artefacts.

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "frontend/page_fixture.h"
#include "frontend/torrent_fixture.h"
#include "services/power/shutdown.h"

namespace kestrune::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct LocaleCase {
  std::string setting;   // the `locale` preference
  std::string expected;  // the catalogue the page takes
  std::string add_word;  // the toolbar's Add in that language
  bool rtl;
};

class LocaleWindowTest : public PageTest, public ::testing::WithParamInterface<LocaleCase> {
 protected:
  void before_window() override {
    const auto file = paths_.app_data_dir / "config.json";
    json config;
    {
      std::ifstream in(file);
      config = json::parse(in);
    }
    config["preferences"]["locale"] = GetParam().setting;
    std::ofstream(file) << config.dump();
  }

  // Every visible or hidden text and label of the page that reads like a
  // catalogue id ("add.title"): each is a text without words.
  json untranslated() {
    return page(R"(const id = /^[a-z][A-Za-z]*(\.[A-Za-z0-9]+)+$/;
      const found = new Set();
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const text = n.textContent.trim();
        if (id.test(text)) found.add(text);
      }
      for (const e of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
        for (const a of ['title', 'placeholder', 'aria-label']) {
          const v = (e.getAttribute(a) || '').trim();
          if (id.test(v)) found.add(`${a}=${v}`);
        }
      }
      return [...found];)")
        .value_or(nullptr);
  }

  // The words of `id` in the page's own catalogue.
  json own_text(const std::string& id) {
    return page(
               "const base = new URL('locales/', document.baseURI);"
               "const own = (await import(new URL(`${document.documentElement.lang}.mjs`, "
               "base))).default; return own[" +
               json(id).dump() + "];")
        .value_or(nullptr);
  }

  // Shows a tab of the details pane once `ready` (a page expression) holds.
  bool show_details_tab(const std::string& tab, const std::string& ready) {
    (void)page("document.querySelector('#details-tabs [data-tab=" + tab +
               "]').click(); return true;");
    return wait_page("document.querySelector('#details-tabs [data-tab=" + tab +
                         "]').getAttribute('aria-selected') === 'true' && " + ready,
                     10s);
  }

  // Texts inside `selector` that are the English words of an id the page's
  // catalogue words otherwise: English left where the language has its own.
  json english_in(const std::string& selector) {
    return page(R"(const base = new URL('locales/', document.baseURI);
      const english = (await import(new URL('en-US.mjs', base))).default;
      const own = (await import(new URL(`${document.documentElement.lang}.mjs`, base))).default;
      const leftover = new Set();
      for (const [id, text] of Object.entries(english)) if (own[id] && own[id] !== text) leftover.add(text);
      const root = document.querySelector()" +
                json(selector).dump() + R"();
      const found = new Set();
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const text = n.textContent.trim();
        if (leftover.has(text)) found.add(text);
      }
      for (const e of root.querySelectorAll('[title], [placeholder], [aria-label]')) {
        for (const a of ['title', 'placeholder', 'aria-label']) {
          const v = (e.getAttribute(a) || '').trim();
          if (leftover.has(v)) found.add(`${a}=${v}`);
        }
      }
      return [...found];)")
        .value_or(nullptr);
  }
};

TEST_P(LocaleWindowTest, TheMainScreensSpeakTheChosenLanguage) {
  const auto& c = GetParam();
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(page("return document.documentElement.lang;").value_or(nullptr), c.expected);
  EXPECT_EQ(page("return document.documentElement.dir;").value_or(nullptr), c.rtl ? "rtl" : "ltr");
  EXPECT_EQ(page("return document.querySelector('#btn-add .label').textContent.trim();")
                .value_or(nullptr),
            c.add_word);
  // A paused row gives the list, the filters and the status bar something to say.
  ASSERT_TRUE(page("return await window.__KESTRUNE__.invoke('aria2_add_uri', {uris: "
                   "['http://127.0.0.1:9/walk-album.zip'], options: {pause: 'true'}});")
                  .has_value());
  ASSERT_TRUE(wait_page("document.querySelectorAll('#task-rows .row').length === 1", 20s));
  EXPECT_EQ(untranslated(), json::array());
  EXPECT_EQ(english_in("#engine-button"), json::array());
  // The filter counts are written in the language's digits, as the status bar's are.
  EXPECT_EQ(page("return document.querySelector('#filter-buttons [data-filter=\"all\"] .count')"
                 ".textContent;")
                .value_or(nullptr),
            c.rtl ? "\u0661" : "1");
  screenshot("locale-" + c.expected + "-list");

  // The details pane of the web download: its facts, options and history record.
  ASSERT_TRUE(
      page("window.__KESTRUNE_PAGE__.list.body.focus();"
           "document.querySelector('#task-rows .row').dispatchEvent(new MouseEvent('mousedown', "
           "{bubbles: true, button: 0})); return true;"));
  press("Enter");
  ASSERT_TRUE(wait_page("!document.getElementById('details').hidden", 10s));
  struct Tab {
    const char* name;
    const char* ready;
  };
  for (const auto& [tab, ready] : {
           Tab{"general", "!!document.querySelector('#details-body dl.facts')"},
           Tab{"options", "!!document.getElementById('opt-max-download-limit')"},
           Tab{"record", "!!document.querySelector('#details-body p, #details-body dl')"},
       }) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(show_details_tab(tab, ready));
    EXPECT_EQ(untranslated(), json::array());
    EXPECT_EQ(english_in("#details"), json::array());
    screenshot("locale-" + c.expected + "-details-" + tab);
  }

  // A paused torrent: its peers and trackers.
  const auto torrent = bencoded_torrent("Walk Album", {{{"a.flac"}, 40000}, {{"b.flac"}, 20000}});
  const json gid = page("return await window.__KESTRUNE__.invoke('aria2_add_torrent', {torrent: " +
                        json(base64_of(torrent)).dump() + ", options: {pause: 'true'}});")
                       .value_or(nullptr);
  ASSERT_TRUE(gid.is_string()) << gid.dump();
  const std::string row =
      "document.querySelector('#task-rows .row[data-gid=\"' + " + gid.dump() + " + '\"]')";
  ASSERT_TRUE(wait_page("!!" + row, 20s));
  ASSERT_TRUE(page(row + ".dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}));"
                         "return true;"));
  ASSERT_TRUE(wait_page("!document.querySelector('#details-tabs [data-tab=peers]').hidden", 10s));
  for (const auto& [tab, ready] : {
           Tab{"peers", "!!document.querySelector('#details-body p, #details-body table')"},
           Tab{"trackers", "!!document.querySelector('#details-body p, #details-body ul')"},
       }) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(show_details_tab(tab, ready));
    EXPECT_EQ(untranslated(), json::array());
    EXPECT_EQ(english_in("#details"), json::array());
    screenshot("locale-" + c.expected + "-details-" + tab);
  }
  (void)page("document.getElementById('details-close').click(); return true;");

  // The power-off countdown, answered with "keep it on"; a runner that counts
  // stands in for the real power-off.
  auto powered_off = std::make_shared<std::atomic<int>>(0);
  app_->emplace<services::power::PowerOffRunner>(services::power::PowerOffRunner{[powered_off] {
    ++*powered_off;
    return Result<void>{};
  }});
  auto* holder = app_->state<std::shared_ptr<services::power::ShutdownCancelState>>();
  ASSERT_NE(holder, nullptr);
  (void)services::power::begin_power_off_request(**holder);
  ASSERT_TRUE(app_->shell().emit("power:countdown", nullptr));
  ASSERT_TRUE(wait_page("document.getElementById('power-dialog').open", 10s));
  EXPECT_EQ(untranslated(), json::array());
  EXPECT_EQ(english_in("#power-dialog"), json::array());
  screenshot("locale-" + c.expected + "-power-off");
  (void)page("document.getElementById('power-cancel').click(); return true;");
  const json stays_on = own_text("power.staysOn");
  ASSERT_TRUE(stays_on.is_string());
  EXPECT_TRUE(
      wait_page("!document.getElementById('power-dialog').open && "
                "document.getElementById('status').textContent === " +
                    stays_on.dump(),
                10s));
  EXPECT_EQ(powered_off->load(), 0);

  (void)page("document.getElementById('task-list').focus(); return true;");
  press("n", true);
  ASSERT_TRUE(wait_page("document.getElementById('add-dialog').open", 10s));
  (void)page("document.getElementById('add-more').open = true; return true;");
  EXPECT_EQ(untranslated(), json::array());
  screenshot("locale-" + c.expected + "-add");
  (void)page("document.getElementById('add-cancel').click(); return true;");

  (void)page("document.getElementById('nav-history').click(); return true;");
  ASSERT_TRUE(wait_page("!document.getElementById('history-page').hidden", 10s));
  EXPECT_EQ(untranslated(), json::array());
  screenshot("locale-" + c.expected + "-history");

  (void)page("document.getElementById('nav-settings').click(); return true;");
  ASSERT_TRUE(wait_page("!!document.getElementById('settings-tab-general')", 10s));
  for (const char* group : {"general", "downloads", "speed", "bittorrent", "network", "browser",
                            "notifications", "ports", "advanced"}) {
    SCOPED_TRACE(group);
    const std::string tab = std::string("settings-tab-") + group;
    (void)page("document.getElementById('" + tab + "').click(); return true;");
    ASSERT_TRUE(wait_page("document.getElementById('" + tab +
                              "').getAttribute('aria-selected') === 'true' && "
                              "!!document.getElementById('group-" +
                              group + "')",
                          10s));
    EXPECT_EQ(untranslated(), json::array());
    EXPECT_EQ(english_in("#settings-page"), json::array());
    if (std::string(group) == "general" || std::string(group) == "advanced")
      screenshot("locale-" + c.expected + "-settings-" + group);
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, LocaleWindowTest,
                         ::testing::Values(LocaleCase{"de_DE", "de", "Hinzufügen", false},
                                           LocaleCase{"ar", "ar", "إضافة", true},
                                           LocaleCase{"fr-CA", "fr", "Ajouter", false}),
                         [](const auto& info) {
                           std::string name = info.param.expected;
                           for (auto& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace kestrune::testing
