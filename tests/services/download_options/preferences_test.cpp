// The download preference records read from JSON, and loading them from config.json.

#include "services/download_options/preferences.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "services/config/store.h"
#include "support/fixtures.h"

namespace kestrune::downloads {
namespace {

using nlohmann::json;

// Holds just the four keys a category cannot do without; the other three have defaults. Tests that
// change it work on a copy, since it is shared by the whole file.
const json kCategory{{"label", "Video"},
                     {"directory", "/v"},
                     {"directoryMode", "absolute"},
                     {"extensions", {"mp4"}}};

TEST(PreferenceReadTest, AnEmptyObjectGivesTheDefaults) {
  // json::object() is needed here, as a default-constructed json value is null and not an empty
  // object.
  auto p = read_download_preferences(json::object());
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->extension_download_behavior, ExtensionDownloadBehavior::Confirm);
  EXPECT_EQ(p->dir, "");
  EXPECT_FALSE(p->remember_save_location);
  EXPECT_EQ(p->last_save_location, "");
  EXPECT_FALSE(p->file_category_enabled);
  EXPECT_TRUE(p->file_categories.empty());
  EXPECT_EQ(p->magnet_file_selection_policy, MagnetSelectionPolicy::Prompt);
  EXPECT_EQ(p->user_agent, "");
  EXPECT_TRUE(p->user_agent_profiles.empty());
  EXPECT_TRUE(p->user_agent_rules.empty());
}

TEST(PreferenceReadTest, EveryMemberIsReadStrictly) {
  struct Case {
    const char* name;
    json preferences;
    std::optional<std::string> error;
  };
  // A copy that lacks one required key, used below to show that an error inside a list element
  // fails the whole read.
  json no_extensions = kCategory;
  no_extensions.erase("extensions");
  const json category_json = kCategory;
  // A missing key takes its default, but a key that is present must have the right type, so
  // "dir":null is refused while "dir":"" is fine. Unknown keys are ignored, both at the top level
  // and inside a rule. Enum names must match exactly in case and punctuation: "download-all" is
  // read, "download_all" is not. Elements of the lists have required fields of their own, and
  // values are not converted, so the text "true" is no boolean.
  const std::vector<Case> cases{
      {"dir null", json::parse(R"({"dir":null})"), "invalid type: null, expected a string"},
      {"dir empty", json::parse(R"({"dir":""})"), std::nullopt},
      {"unknown key", json::parse(R"({"theme":"dark","dir":"/d"})"), std::nullopt},
      {"behaviour case", json::parse(R"({"extensionDownloadBehavior":"Confirm"})"),
       "unknown variant `Confirm`, expected one of `confirm`, `background`, `show`"},
      {"download-all", json::parse(R"({"magnetFileSelectionPolicy":"download-all"})"),
       std::nullopt},
      {"download_all", json::parse(R"({"magnetFileSelectionPolicy":"download_all"})"),
       "unknown variant `download_all`, expected one of `prompt`, `manual`, `download-all`"},
      {"profile without value", json::parse(R"({"userAgentProfiles":[{"id":"a"}]})"),
       "missing field `value`"},
      {"rule without overridePlugin",
       json::parse(R"({"userAgentRules":[{"enabled":true,"hostPattern":"*","profileId":"a"}]})"),
       "missing field `overridePlugin`"},
      {"rule with an extra key",
       json::parse(R"({"userAgentRules":[{"enabled":true,"hostPattern":"*","profileId":"a",
                       "overridePlugin":false,"extra":[1,2]}]})"),
       std::nullopt},
      {"category without extensions", json{{"fileCategories", json::array({no_extensions})}},
       "missing field `extensions`"},
      {"categories as an object", json{{"fileCategories", category_json}},
       "invalid type: map, expected a sequence"},
      {"a category that is a string", json::parse(R"({"fileCategories":["Video"]})"),
       "invalid type: string \"Video\", expected struct Category"},
      {"a profile that is a number", json::parse(R"({"userAgentProfiles":[5]})"),
       "invalid type: integer `5`, expected struct Profile"},
      {"a boolean as text", json::parse(R"({"fileCategoryEnabled":"true"})"),
       "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& [name, preferences, error] : cases) {
    SCOPED_TRACE(name);
    auto p = read_download_preferences(preferences);
    if (error) {
      ASSERT_FALSE(p.has_value());
      // The reader's error is a plain string, compared whole; it becomes an AppError only in
      // load_download_preferences.
      EXPECT_EQ(p.error(), *error);
    } else {
      EXPECT_TRUE(p.has_value()) << p.error();
    }
  }
  auto not_object = read_download_preferences(json("x"));
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error(), "invalid type: string \"x\", expected struct Preferences");
}

TEST(CategoryReadTest, ObjectAndArrayFormsWithDefaults) {
  // Kept for the comparison below, where the array form must give an equal category.
  auto c = read_category(kCategory);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->url_patterns, std::vector<std::string>{});
  EXPECT_EQ(c->url_pattern_mode, "wildcard");
  EXPECT_FALSE(c->built_in);

  // "builtin" is an unknown key and is ignored, so the flag keeps its default of false. Adding
  // "builtIn" beside it turns the flag on, which shows that only the exact spelling is read.
  json small_i = kCategory;
  small_i["builtin"] = true;
  EXPECT_FALSE(read_category(small_i).value().built_in);
  small_i["builtIn"] = true;
  EXPECT_TRUE(read_category(small_i).value().built_in);

  // In the array form the position decides the field: label, directory, directoryMode, extensions,
  // urlPatterns, urlPatternMode, builtIn. The last three may be left off, so four elements equal
  // the object form with four keys.
  auto array = read_category(json::parse(R"(["Video", "/v", "absolute", ["mp4"]])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, *c);
  auto full = read_category(
      json::parse(R"(["Video", "/v", "absolute", ["mp4"], ["*cdn*"], "regex", true])"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->url_pattern_mode, "regex");
  EXPECT_TRUE(full->built_in);

  // Three elements stop before extensions, the last field without a default. The message still
  // names the full count of 7.
  EXPECT_EQ(read_category(json::array({"Video", "/v", "absolute"})).error(),
            "invalid length 3, expected struct Category with 7 elements");
  // An eighth element is refused, although the object form ignores surplus keys. The pattern mode
  // "w" raises no complaint, because its text is not checked on reading.
  EXPECT_EQ(
      read_category(json::parse(R"(["V", "/v", "absolute", ["mp4"], [], "w", false, 1])")).error(),
      "invalid length 8, expected fewer elements in array");

  json no_mode = kCategory;
  no_mode.erase("directoryMode");
  EXPECT_EQ(read_category(no_mode).error(), "missing field `directoryMode`");
  // Both label and directory are absent; the error names the field that comes first in the
  // category's order, not all that are missing.
  EXPECT_EQ(
      read_category(json{{"directoryMode", "absolute"}, {"extensions", json::array()}}).error(),
      "missing field `label`");

  // Reading accepts a pattern mode that compile_url_pattern refuses later, so a category that was
  // read is not yet known to be usable.
  json any_mode = kCategory;
  any_mode["urlPatternMode"] = "glob";
  EXPECT_TRUE(read_category(any_mode).has_value());
}

TEST(CategoryReadTest, DirectoryModeFormsAndFieldNames) {
  struct Case {
    json value;
    std::optional<DirectoryMode> mode;
    std::string error;
  };
  // A mode is either a plain string or a map with one key whose value is null. Zero or two keys
  // fail with the same message, and a value other than null is refused even under a valid name.
  // The strings are case-sensitive.
  const std::vector<Case> cases{
      {"absolute", DirectoryMode::Absolute, ""},
      {"relative", DirectoryMode::Relative, ""},
      {json{{"absolute", nullptr}}, DirectoryMode::Absolute, ""},
      {json{{"absolute", true}}, std::nullopt, "invalid type: boolean `true`, expected unit"},
      {json::object(), std::nullopt, "invalid value: map, expected map with a single key"},
      {json{{"absolute", nullptr}, {"relative", nullptr}}, std::nullopt,
       "invalid value: map, expected map with a single key"},
      {"Absolute", std::nullopt, "unknown variant `Absolute`, expected `relative` or `absolute`"},
      {5, std::nullopt, "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& [value, mode, error] : cases) {
    SCOPED_TRACE(value.dump());
    auto read = deserialize_directory_mode(value);
    if (mode) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *mode);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), error);
    }
  }
  // The number is the field's position in the array form, 0 for label up to 6 for builtIn. Unknown
  // or differently cased names give nullopt, which is how the object form can ignore them.
  EXPECT_EQ(category_field_name("label"), 0u);
  EXPECT_EQ(category_field_name("builtIn"), 6u);
  EXPECT_EQ(category_field_name("builtin"), std::nullopt);
  EXPECT_EQ(category_field_name("Label"), std::nullopt);
  EXPECT_EQ(deserialize_extension_download_behavior(json("show")).value(),
            ExtensionDownloadBehavior::Show);
  EXPECT_EQ(magnet_selection_policy_visitor("manual").value(), MagnetSelectionPolicy::Manual);
}

class LoadPreferencesTest : public testing::AppTest {};

TEST_F(LoadPreferencesTest, ReadsConfigJsonOrSaysWhy) {
  const auto config = shell_->paths().app_data_dir / "config.json";
  // Written before the first load so that the store opens on it. The file is valid JSON but has no
  // "preferences" entry, and that is an error; an empty preferences object would give the defaults
  // instead.
  testing::write_file(config, R"({"other": 1})");
  auto missing = load_download_preferences(*app_);
  ASSERT_FALSE(missing.has_value());
  // The inner parentheses keep the commas of the braced JSON from being split into separate macro
  // arguments.
  EXPECT_EQ(serialize_app_error(missing.error()), (json{{"Store", "Preferences are unavailable"}}));

  // Opens the store that load_download_preferences reads, so values set here are seen by the next
  // load without an explicit save in the test.
  auto store = config::open_store(*app_, config::kConfigStore);
  json preferences{{"dir", "/d"}, {"fileCategoryEnabled", true}};
  // json::array keeps the single category wrapped in a list, as the reader refuses a bare object
  // for fileCategories.
  preferences["fileCategories"] = json::array({kCategory});
  (*store)->set("preferences", preferences);
  auto loaded = load_download_preferences(*app_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->dir, "/d");
  ASSERT_EQ(loaded->file_categories.size(), 1u);
  EXPECT_EQ(loaded->file_categories[0].label, "Video");

  (*store)->set("preferences", json{{"dir", 5}});
  // The value is present but malformed, so the reader's own message comes through, prefixed with
  // "Store error: ". This differs from the fixed text for an absent entry.
  auto bad = load_download_preferences(*app_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Store error: invalid type: integer `5`, expected a string");
}

TEST_F(LoadPreferencesTest, AnUnreadableStoreIsAStoreError) {
  // A directory in place of config.json cannot be read as a file, and unlike removed permissions
  // this also fails for a privileged user.
  std::filesystem::create_directories(shell_->paths().app_data_dir / "config.json");
  auto failed = load_download_preferences(*app_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Store);
}

TEST(CategoryJsonTest, UsesTheFrontEndKeys) {
  auto c = read_category(kCategory).value();
  // Four keys went in and seven come out: defaults are written explicitly, under the same
  // camel-case names the reader expects. The order of keys plays no part in comparing JSON
  // objects.
  EXPECT_EQ(category_to_json(c), (json{{"label", "Video"},
                                       {"directory", "/v"},
                                       {"directoryMode", "absolute"},
                                       {"extensions", {"mp4"}},
                                       {"urlPatterns", json::array()},
                                       {"urlPatternMode", "wildcard"},
                                       {"builtIn", false}}));
}

}  // namespace
}  // namespace kestrune::downloads
