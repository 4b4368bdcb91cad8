/*
 * Checks how a notification gets its wording, from the JSON locale files through key lookup,
 * placeholder filling and locale choice to the finished title and body. The catalogue tests read
 * the real resource files through one shared, read-only catalogue. The lookup test builds a tiny
 * catalogue by hand, so its fallback cases do not depend on translations, and the locale tests
 * pass in a made-up environment. Builder tests compare whole sentences, so a changed text in the
 * resource files also has to be changed here.
 */
#include "services/notifications/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "support/fixtures.h"

namespace kestrune::notifications {
namespace {

using testing::test_resource_dir;

// The local static loads the files once per process and hands out a reference that stays valid for
// later tests. A failed load throws the loader's message; the static then stays uninitialised, so
// the next caller tries the load again.
const NotificationCatalogue& shipped() {
  static const NotificationCatalogue catalogue = [] {
    auto loaded = load_notification_catalogue(test_resource_dir() / kCatalogueResourceDir);
    if (!loaded) throw std::runtime_error(loaded.error());
    return *loaded;
  }();
  return catalogue;
}

// A multiset ignores order but counts repeats, so a translation may move its placeholders but not
// drop, double or rename one. "%{task_name}: %{reason}" gives {reason, task_name}.
std::multiset<std::string> placeholders(const std::string& text) {
  std::multiset<std::string> out;
  // The name runs up to the first closing brace, and capture 1 holds it without the markers. An
  // unclosed "%{reason" does not match and so is not counted.
  static const std::regex pattern(R"(%\{([^}]*)\})");
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// The lookup owns its map, so it may outlive the caller's. It tells an unset variable (nullopt)
// from one set to an empty string, which the empty LANGUAGE case below needs.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

config::RuntimeConfig config_with_locale(std::string locale) {
  auto c = config::runtime_config_default();
  c.locale = std::move(locale);
  return c;
}

// --- catalogue -------------------------------------------------------------------

TEST(NotificationCatalogue, EveryLocaleHasEveryKeyWithTheEnglishPlaceholders) {
  const auto& catalogue = shipped();
  ASSERT_EQ(catalogue.size(), kCatalogueLocales.size());
  const auto& english = catalogue.at("en-US");
  for (auto locale : kCatalogueLocales) {
    SCOPED_TRACE(std::string(locale));
    const auto& table = catalogue.at(std::string(locale));
    EXPECT_EQ(table.size(), kCatalogueKeys.size()) << "a key too many";
    for (auto key : kCatalogueKeys) {
      SCOPED_TRACE(std::string(key));
      auto it = table.find(std::string(key));
      // Has to be ASSERT, as the next lines dereference the iterator. A missing key therefore ends
      // the whole test, and later locales go unchecked in that run.
      ASSERT_NE(it, table.end());
      EXPECT_FALSE(it->second.empty());
      EXPECT_EQ(it->second.find_first_not_of(" \t\n"), 0u) << "leading blank";
      EXPECT_EQ(placeholders(it->second), placeholders(english.at(std::string(key))));
    }
  }
}

TEST(NotificationCatalogue, EnglishTextsAreTheReferenceWording) {
  const auto& en = shipped().at("en-US");
  EXPECT_EQ(en.at("notification.download-start-title"), "Download Started");
  EXPECT_EQ(en.at("notification.download-batch-start-body"),
            "Downloading: %{task_name} and %{count} other task(s)");
  EXPECT_EQ(en.at("notification.download-failed-body"), "%{task_name}: %{reason}");
  EXPECT_EQ(en.at("notification.bt-complete-title"), "BT Download Complete");
  EXPECT_EQ(en.at("notification.ed2k-complete-body"), "Sharing: %{task_name}");
  EXPECT_EQ(en.at("notification.selection-title"), "Waiting for content selection");
  EXPECT_EQ(en.at("notification.error-unknown"), "Unknown error");
}

TEST(NotificationCatalogue, FixedTextsHoldInEveryLocale) {
  // These sets list the locales whose wording departs from the general rule. translated_unknown is
  // checked both ways: a locale in it must differ from the English text, one outside it must equal
  // it. Translating "Unknown error" for one more locale means adding it here.
  const std::set<std::string> translated_unknown = {"hi", "ja", "ko", "zh-CN", "zh-TW"};
  const std::set<std::string> english_seeding = {"de", "es", "hi", "id"};
  for (auto loc : kCatalogueLocales) {
    const std::string locale(loc);
    SCOPED_TRACE(locale);
    const auto& t = shipped().at(locale);
    EXPECT_EQ(t.at("notification.selection-body"), "%{task_name}");
    std::string failed = "%{task_name}: %{reason}";
    // French sets a space before the colon; Japanese and Chinese use the full-width colon U+FF1A
    // with no space after it.
    if (locale == "fr") failed = "%{task_name} : %{reason}";
    if (locale == "ja" || locale == "zh-CN" || locale == "zh-TW")
      failed = "%{task_name}\uFF1A%{reason}";
    EXPECT_EQ(t.at("notification.download-failed-body"), failed);
    if (translated_unknown.contains(locale)) {
      EXPECT_NE(t.at("notification.error-unknown"), "Unknown error");
    } else {
      EXPECT_EQ(t.at("notification.error-unknown"), "Unknown error");
    }
    if (english_seeding.contains(locale)) {
      EXPECT_EQ(t.at("notification.bt-complete-body"), "Seeding: %{task_name}");
    }
    if (locale == "hi") {
      EXPECT_EQ(t.at("notification.ed2k-complete-body"), "Sharing: %{task_name}");
    }
    if (locale != "en-US") {
      EXPECT_NE(t.at("notification.download-complete-title"), "Download Complete")
          << "untranslated";
    }
  }
}

TEST(NotificationCatalogue, AMissingFileIsAnErrorNamingIt) {
  testing::TempDir dir;
  auto loaded = load_notification_catalogue(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("ar.json"), std::string::npos);
}

// One missing or broken locale file costs that locale only: the others load,
// and its lookups fall back to the default locale instead of showing keys.
TEST(NotificationCatalogue, ABrokenLocaleFileCostsOnlyThatLocale) {
  testing::TempDir dir;
  std::filesystem::copy(test_resource_dir() / kCatalogueResourceDir, dir.path(),
                        std::filesystem::copy_options::recursive);
  // Three different kinds of damage: a missing file, JSON cut off after the colon, and valid JSON
  // whose value is a number instead of a text.
  std::filesystem::remove(dir.path() / "de.json");
  testing::write_file(dir.path() / "fr.json", "{\"notification.download-complete-title\": ");
  testing::write_file(dir.path() / "ja.json", R"({"notification.download-complete-title": 7})");
  std::vector<std::string> problems;
  auto loaded = load_notification_catalogue(dir.path(), &problems);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(problems.size(), 3u);
  for (const char* name : {"de.json", "fr.json", "ja.json"}) {
    EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
      return p.find(name) != std::string::npos;
    })) << name;
  }
  EXPECT_EQ(loaded->size(), shipped().size() - 3);
  EXPECT_EQ(loaded->at("es"), shipped().at("es"));
  EXPECT_EQ(loaded->at("en-US"), shipped().at("en-US"));
  for (const char* locale : {"de", "fr", "ja"}) {
    SCOPED_TRACE(locale);
    EXPECT_FALSE(loaded->contains(locale));
    EXPECT_EQ(catalogue_text(*loaded, locale, "notification.download-complete-title"),
              "Download Complete");
  }
}

TEST(NotificationCatalogue, TheProcessCatalogueIsTheShippedOne) {
  EXPECT_EQ(notification_catalogue(), shipped());
}

// --- lookup and placeholders ---------------------------------------------------------

TEST(NotificationText, LooksUpWithFallbacksAndFillsPlaceholdersOnce) {
  NotificationCatalogue c;
  c["en-US"] = {{"a", "A %{x}"}, {"only-en", "english"}};
  c["pt"] = {{"a", "pt %{x}"}};
  // This table exists but is empty: a table without the key must pass the lookup on to the parent,
  // just as a missing table would.
  c["pt-BR"] = {};
  struct Case {
    std::string locale, key;
    TextArgs args;
    std::string expected;
  };
  // In the first row pt-BR lacks "a", its parent pt supplies "pt %{x}", and x=1 makes it "pt 1".
  // In the fourth, the inserted value is itself "%{x}", which a filler that rescanned its own
  // output would try to replace again.
  const std::vector<Case> cases = {
      {"pt-BR", "a", {{"x", "1"}}, "pt 1"},       // parent locale
      {"pt-BR", "only-en", {}, "english"},        // default locale
      {"de", "missing", {}, "missing"},           // the key itself
      {"en-US", "a", {{"x", "%{x}"}}, "A %{x}"},  // inserted text not rescanned
      {"en-US", "a", {{"y", "1"}}, "A %{x}"},     // other name stays
  };
  for (const auto& [locale, key, args, expected] : cases) {
    SCOPED_TRACE(locale + " " + key);
    EXPECT_EQ(catalogue_text(c, locale, key, args), expected);
  }
  EXPECT_EQ(fill_placeholders("%{task_name}: %{reason", {{"task_name", "t"}}), "t: %{reason");
  EXPECT_EQ(fill_placeholders("%{count}%{count}", {{"count", "2"}}), "22");
}

// --- locale choice -----------------------------------------------------------------------

TEST(NotificationLocale, NegotiatesSettingsAgainstTheCatalogue) {
  const auto no_env = env_of({});
  // Case, underscores and outer blanks do not matter, and a region without its own table goes to a
  // relative: zh-HK and zh-Hant-HK reach zh-TW, while zh and zh-Hans reach zh-CN. There are
  // limits: nb-NO gives nb but plain no gives en-US, and "de-DE-u-co-phonebk" gives en-US although
  // de exists.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zh_TW", "zh-TW"},
      {"pt", "pt-BR"},
      {"zh", "zh-CN"},
      {"zh-HK", "zh-TW"},
      {"pt-PT", "pt-BR"},
      {"en-GB", "en-US"},
      {"nb-NO", "nb"},
      {"sr", "en-US"},
      {"de-AT", "de"},
      {"zh-Hant-HK", "zh-TW"},
      {"zh-Hans", "zh-CN"},
      {"FR-ca", "fr"},
      {" ja ", "ja"},
      {"ko_KR", "ko"},
      {"es-419", "es"},
      {"x", "en-US"},
      {"Auto", "en-US"},
      {"../../etc", "en-US"},
      {"de-DE-u-co-phonebk", "en-US"},
      {"en", "en-US"},
      {"ar-EG", "ar"},
      {"uk", "uk"},
      {"no", "en-US"},
  };
  for (const auto& [setting, expected] : cases) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(notification_locale(setting, no_env), expected);
  }
  // Oversized settings must end at the default instead of failing. The third starts with a valid
  // "de-", so matching just the first part would give de.
  EXPECT_EQ(notification_locale(std::string(10 * 1024, 'a'), no_env), "en-US");
  EXPECT_EQ(notification_locale(std::string(10 * 1024, '-'), no_env), "en-US");
  EXPECT_EQ(notification_locale("de-" + std::string(10 * 1024, 'x'), no_env), "en-US");
}

TEST(NotificationLocale, AutoReadsTheDesktopLocaleVariablesInOrder) {
  struct Case {
    std::string setting;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // An empty or blank setting counts as auto. LANGUAGE goes before LANG and may be a list, so
  // "de:en" with a Japanese LANG gives de; LC_ALL also goes before LANG. An empty LANGUAGE is
  // passed over. With ko set outright, the French LANG has no effect.
  const std::vector<Case> cases = {
      {"auto", {{"LANG", "fr_FR.UTF-8"}}, "fr"},
      {"auto", {{"LANGUAGE", "de:en"}, {"LANG", "ja_JP.UTF-8"}}, "de"},
      {"auto", {}, "en-US"},
      {"", {{"LANG", "pl_PL.UTF-8"}}, "pl"},
      {"   ", {{"LC_MESSAGES", "ru_RU"}}, "ru"},
      {"auto", {{"LANG", "C"}}, "en-US"},
      {"auto", {{"LANG", "C.UTF-8"}, {"LC_ALL", "tr_TR.UTF-8"}}, "tr"},
      {"auto", {{"LC_ALL", "sr_RS@latin"}}, "en-US"},
      {"auto", {{"LANGUAGE", ""}, {"LANG", "it_IT"}}, "it"},
      {"auto", {{"LANG", "pt_PT.UTF-8"}}, "pt-BR"},
      {" auto", {{"LANG", "fr_FR.UTF-8"}}, "en-US"},  // not "auto": parsed as a locale
      {"ko", {{"LANG", "fr_FR.UTF-8"}}, "ko"},
  };
  for (const auto& [setting, env, expected] : cases) {
    SCOPED_TRACE("setting '" + setting + "'");
    EXPECT_EQ(notification_locale(setting, env_of(env)), expected);
  }
}

// --- builders ---------------------------------------------------------------------------------

TEST(StartNotificationText, NamesTheFirstTaskAndCountsTheOthers) {
  const auto en = config_with_locale("en-US");
  auto three = start_notification_text({"a.iso", "b.iso", "c.iso"}, en);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->title, "Download Started");
  EXPECT_EQ(three->body, "Downloading: a.iso and 2 other task(s)");
  EXPECT_EQ(three->locale, "en-US");
  EXPECT_EQ(three->kind, NotificationKind::Start);

  auto one = start_notification_text({"a.iso"}, en);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->body, "Downloading: a.iso");

  // The name used is the first non-blank one, trimmed. The count is the list size minus one, so
  // the blank entry still counts: two entries give "1 other".
  auto blank_first = start_notification_text({"   ", " b.iso "}, en);
  ASSERT_TRUE(blank_first);
  EXPECT_EQ(blank_first->body, "Downloading: b.iso and 1 other task(s)");

  EXPECT_FALSE(start_notification_text({" ", ""}, en));
  EXPECT_FALSE(start_notification_text({}, en));

  // Either switch alone silences the start text. The config is copied from en again before the
  // second check, so that only one switch is off at a time.
  auto off = en;
  off.notify_on_start = false;
  EXPECT_FALSE(start_notification_text({"a.iso"}, off));
  off = en;
  off.task_notification = false;
  EXPECT_FALSE(start_notification_text({"a.iso"}, off));

  auto de = start_notification_text({"a.iso", "b.iso"}, config_with_locale("de"));
  ASSERT_TRUE(de);
  EXPECT_EQ(de->title, "Download gestartet");
  EXPECT_EQ(de->locale, "de");
}

TEST(LifecycleNotificationText, BuildsEachEventWithItsSwitches) {
  // One view is changed step by step through this test, so later checks see earlier settings: the
  // complete texts, for example, are built while error_message is still set.
  monitor::TaskMonitorView view;
  view.name = "movie.mkv";
  const auto en = config_with_locale("en-US");

  auto failed = lifecycle_notification_text("task-monitor:error", view, en);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->title, "Download Failed");
  EXPECT_EQ(failed->body, "movie.mkv: Unknown error");
  EXPECT_EQ(failed->kind, NotificationKind::Error);
  view.error_message = "   ";
  EXPECT_EQ(lifecycle_notification_text("task-monitor:error", view, en)->body,
            "movie.mkv: Unknown error");
  // A blank message is replaced, but a non-blank one is inserted untrimmed, hence the two spaces
  // after the colon.
  view.error_message = " disk full ";
  EXPECT_EQ(lifecycle_notification_text("task-monitor:error", view, en)->body,
            "movie.mkv:  disk full ");

  auto complete = lifecycle_notification_text("task-monitor:complete", view, en);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->title, "Download Complete");
  EXPECT_EQ(complete->body, "Saved: movie.mkv");
  EXPECT_EQ(complete->kind, NotificationKind::Complete);

  auto bt = lifecycle_notification_text("task-monitor:p2p-download-complete", view, en);
  ASSERT_TRUE(bt);
  EXPECT_EQ(bt->title, "BT Download Complete");
  EXPECT_EQ(bt->body, "Seeding: movie.mkv");
  EXPECT_EQ(bt->kind, NotificationKind::P2pDownloadComplete);
  view.sharing_kind = "ed2k";
  auto ed2k = lifecycle_notification_text("task-monitor:p2p-download-complete", view, en);
  EXPECT_EQ(ed2k->title, "ED2K Download Complete");
  EXPECT_EQ(ed2k->body, "Sharing: movie.mkv");

  EXPECT_FALSE(lifecycle_notification_text("task-monitor:other", view, en));

  // notify_on_complete covers both completion events but leaves errors alone; task_notification
  // turns off errors as well.
  auto no_complete = en;
  no_complete.notify_on_complete = false;
  EXPECT_TRUE(lifecycle_notification_text("task-monitor:error", view, no_complete));
  EXPECT_FALSE(lifecycle_notification_text("task-monitor:complete", view, no_complete));
  EXPECT_FALSE(
      lifecycle_notification_text("task-monitor:p2p-download-complete", view, no_complete));
  auto off = en;
  off.task_notification = false;
  EXPECT_FALSE(lifecycle_notification_text("task-monitor:error", view, off));
}

TEST(LifecycleNotificationText, TaskNamesThatLookLikePlaceholdersStayLiteral) {
  monitor::TaskMonitorView view;
  // The task name equals a placeholder of the template. Filling task_name first and then scanning
  // the result for reason would give "timeout: timeout".
  view.name = "%{reason}";
  view.error_message = "timeout";
  auto text = lifecycle_notification_text("task-monitor:error", view, config_with_locale("en-US"));
  EXPECT_EQ(text->body, "%{reason}: timeout");
  view.name = "  padded  ";
  auto ja = lifecycle_notification_text("task-monitor:error", view, config_with_locale("ja"));
  EXPECT_EQ(ja->body, "  padded  \uFF1Atimeout");
  EXPECT_EQ(ja->locale, "ja");
}

}  // namespace
}  // namespace kestrune::notifications
