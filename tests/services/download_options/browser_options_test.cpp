// Engine options of a browser download: file-name checks, request headers,
// user-agent rules, save directory choice, magnet options, and the
// preferences of a fresh install.

#include "services/download_options/browser_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "services/config/store.h"
#include "services/download_options/category_builder.h"
#include "support/fixtures.h"

namespace kestrune::downloads {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

AddRequest request_for(std::string url) {
  AddRequest r;
  r.id = "r";
  r.url = std::move(url);
  return r;
}

using testing::category;

std::string error_text(const AppError& e) {
  return std::string(e.variant_name()) + ":" + e.text();
}

TEST(SanitizeDownloadFilename, RefusesPathsDevicesAndReservedCharacters) {
  const std::vector<std::string> refused{"con.txt",
                                         "CON",
                                         "Lpt3",
                                         "aux.tar.gz",
                                         "nul",
                                         "com1",
                                         "a.",
                                         "a ",
                                         ".",
                                         "..",
                                         "a/b",
                                         "a\\b",
                                         "a:b",
                                         "a<b",
                                         "a>b",
                                         "a\"b",
                                         "a|b",
                                         "a?b",
                                         "a*b",
                                         "a\nb",
                                         "a\rb",
                                         "a\tb",
                                         std::string("a\0b", 3),
                                         "a\x7f"
                                         "b",
                                         "a\xc2\x85"
                                         "b",
                                         "a\xc2\x9f"
                                         "b"};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    auto checked = sanitize_download_filename(name);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(error_text(checked.error()),
              "InvalidInput:Enter a filename without a path or reserved characters");
  }
  for (const std::string name :
       {"", "COM0", "COM10", "console.txt", "résumé.pdf", "a b.txt", ".hidden",
        "a\xc2\xa0"
        "b",
        "lpt", "x.con"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(sanitize_download_filename(name).has_value());
  }
}

TEST(HostPatternMatches, StarsAndCaseOnly) {
  struct Case {
    std::string pattern;
    std::string host;
    bool match;
  };
  const std::vector<Case> cases{
      {"*.cdn.test", "a.cdn.test", true},
      {"*.CDN.test", "a.cdn.test", true},
      {"*.cdn.test", "cdn.test", false},
      {"*", "", true},
      {"", "", true},
      {"a?c", "abc", false},
      {"a?c", "a?c", true},
      {"*a*b*", "xxaybz", true},
      {"*a*b", "xxaybz", false},
      {"a.test", "a.test.evil", false},
      {"a.b", "aXb", false},
      {"**x", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.host);
    EXPECT_EQ(host_pattern_matches(c.pattern, c.host), c.match);
  }
}

TEST(RequestHeaderLines, OrderCaseAndReplacement) {
  struct Case {
    std::string name;
    std::vector<ExternalRequestHeader> headers;
    std::optional<std::string> cookie;
    std::optional<std::string> referer;
    std::string user_agent;
    std::string lines;  // or "ERR:<text>"
  };
  const std::vector<Case> cases{
      {"nothing", {}, {}, {}, "", ""},
      {"empty members are not sent", {}, "", "", "", ""},
      {"one header per line, names lower-cased",
       {{"X-Token", "a"}, {"Accept", "*/*"}},
       {},
       {},
       "",
       "x-token: a\naccept: */*"},
      {"a repeated name keeps its first place",
       {{"X-Token", "1"}, {"Accept", "b"}, {"x-token", "2"}},
       {},
       {},
       "",
       "x-token: 2\naccept: b"},
      {"members replace the browser's headers in place",
       {{"Referer", "old"}, {"Cookie", "old"}, {"User-Agent", "old"}, {"X", "1"}},
       "c=1",
       "https://p.test/",
       "UA/2",
       "referer: https://p.test/\ncookie: c=1\nuser-agent: UA/2\nx: 1"},
      {"empty members leave the browser's values",
       {{"Referer", "kept"}},
       "",
       "",
       "",
       "referer: kept"},
      {"members follow in cookie, referer, user-agent order",
       {},
       "a=b",
       "https://r.test/",
       "UA",
       "cookie: a=b\nreferer: https://r.test/\nuser-agent: UA"},
      {"hop-by-hop and framing headers are dropped",
       {{"Host", "evil.test"},
        {"Content-Length", "5"},
        {"Transfer-Encoding", "chunked"},
        {"Connection", "close"},
        {"Keep-Alive", "1"},
        {"TE", "trailers"},
        {"Trailer", "x"},
        {"Upgrade", "h2c"},
        {"Proxy-Authorization", "Basic eA=="},
        {"proxy-connection", "x"},
        {"X-Kept", "yes"}},
       {},
       {},
       "",
       "x-kept: yes"},
      {"a tab is allowed in a value", {{"X", "a\tb"}}, {}, {}, "", "x: a\tb"},
      {"a line feed in a value",
       {{"X", "a\nInjected: 1"}},
       {},
       {},
       "",
       "ERR:InvalidInput:failed to parse header value"},
      {"a carriage return in a dropped header is still refused",
       {{"Host", "a\rb"}},
       {},
       {},
       "",
       "ERR:InvalidInput:failed to parse header value"},
      {"DEL in a value",
       {{"X", "a\x7f"}},
       {},
       {},
       "",
       "ERR:InvalidInput:failed to parse header value"},
      {"a line feed in the cookie",
       {},
       "a=1\r\nX: y",
       {},
       "",
       "ERR:InvalidInput:failed to parse header value"},
      {"a line feed in the user agent",
       {},
       {},
       {},
       "UA\n",
       "ERR:InvalidInput:failed to parse header value"},
      {"an accented value",
       {{"X", "é"}},
       {},
       {},
       "",
       "ERR:InvalidInput:failed to convert header to a str"},
      {"a control byte wins over a later non-ASCII one",
       {{"X", "é"}, {"Y", "\n"}},
       {},
       {},
       "",
       "ERR:InvalidInput:failed to parse header value"},
      {"a name with a colon",
       {{"X:Y", "1"}},
       {},
       {},
       "",
       "ERR:InvalidInput:invalid HTTP header name"},
      {"a name with a line feed",
       {{"X\nY", "1"}},
       {},
       {},
       "",
       "ERR:InvalidInput:invalid HTTP header name"},
      {"an empty name", {{"", "1"}}, {}, {}, "", "ERR:InvalidInput:invalid HTTP header name"},
      {"a name with a space",
       {{"X Y", "1"}},
       {},
       {},
       "",
       "ERR:InvalidInput:invalid HTTP header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddRequest r = request_for("https://a.test/f");
    r.request_headers = c.headers;
    r.cookie = c.cookie;
    r.referer = c.referer;
    auto lines = build_request_header_lines(r, c.user_agent);
    EXPECT_EQ(lines ? *lines : "ERR:" + error_text(lines.error()), c.lines);
  }
}

TEST(ChooseUserAgent, RulesProfilesAndTheBrowser) {
  Preferences p;
  p.user_agent = "Default/1";
  p.user_agent_profiles = {{"cdn", "CdnAgent/1"}, {"other", "Other/1"}};
  p.user_agent_rules = {{false, "*", "other", true},
                        {true, "*.missing.test", "no-such-profile", true},
                        {true, "*.cdn.test", "cdn", false},
                        {true, "*.strict.test", "other", true}};
  struct Case {
    std::string url;
    std::optional<std::string> browser;
    std::string chosen;
  };
  const std::vector<Case> cases{
      {"https://a.cdn.test/f", {}, "CdnAgent/1"},
      {"https://a.cdn.test/f", "Browser/9", "Browser/9"},  // overridePlugin false
      {"https://a.cdn.test/f", "", "CdnAgent/1"},
      {"https://A.CDN.TEST/f", {}, "CdnAgent/1"},
      {"https://cdn.test/f", {}, "Default/1"},
      {"https://x.strict.test/f", "Browser/9", "Other/1"},  // overridePlugin true
      {"https://x.missing.test/f", {}, "Default/1"},        // rule without its profile passed over
      {"https://plain.test/f", "Browser/9", "Browser/9"},
      {"not a url", {}, "Default/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AddRequest r = request_for(c.url);
    r.user_agent = c.browser;
    EXPECT_EQ(choose_user_agent(p, r, input_url_list(r)), c.chosen);
  }
  // The referer's host counts as well.
  AddRequest r = request_for("https://plain.test/f");
  r.referer = "https://page.cdn.test/";
  EXPECT_EQ(choose_user_agent(p, r, input_url_list(r)), "CdnAgent/1");
}

class BrowserOptionsTest : public testing::SandboxTest {};

TEST_F(BrowserOptionsTest, EmptyPreferencesAndABareUrlGiveAnEmptyMap) {
  auto options = build_input_engine_options(Preferences{}, request_for("https://a.test/f.zip"));
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(*options, json::object());
}

TEST_F(BrowserOptionsTest, TheFileNameHintIsTheBrowsersNameMadeSafe) {
  Preferences p;
  p.dir = "/downloads";
  AddRequest r = request_for("https://a.test/f");
  r.filename = "a.mp4";
  r.filename_source = FilenameSource::Browser;
  auto options = build_input_engine_options(p, r);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(*options, (json{{"dir", "/downloads"},
                            {"filename-hint", "a.mp4"},
                            {"filename-hint-source", "browser"}}));

  r.filename_source = FilenameSource::Suggested;
  EXPECT_EQ((*build_input_engine_options(p, r))["filename-hint-source"], "suggested");

  r.filename = "";
  EXPECT_EQ(*build_input_engine_options(p, r), (json{{"dir", "/downloads"}}));

  // The browser's name is a hint: made safe, never a path out of the folder.
  struct Case {
    std::string given;
    std::string hint;
  };
  const Case cases[] = {
      {"../../.bashrc", ".._.._.bashrc"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\nb\x7f\xc2\x85"
       "c",
       "a_b__c"},
      {"con.txt", "_con.txt"},
      {"LPT3", "_LPT3"},
      {"COM0.txt", "COM0.txt"},
      {"x/", "x_"},
      {"Q3: report.pdf", "Q3_ report.pdf"},
      {"what?*<>|\"\\.pdf", "what_______.pdf"},
      {"  report. . ", "report"},
      {"résumé.pdf", "résumé.pdf"},
      {"bad\xff.bin", "bad\xef\xbf\xbd.bin"},
      {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {std::string(250, 'a') + "é.pdf", std::string(250, 'a') + ".pdf"},
  };
  for (const auto& [given, hint] : cases) {
    SCOPED_TRACE(given);
    r.filename = given;
    auto options = build_input_engine_options(p, r);
    ASSERT_TRUE(options.has_value()) << error_text(options.error());
    EXPECT_EQ((*options)["filename-hint"], hint);
    EXPECT_TRUE(sanitize_download_filename(hint).has_value());
  }
  // Nothing that is a name is left: refused.
  for (const char* bad : {".", "..", "...", " . . ", "\n"}) {
    SCOPED_TRACE(bad);
    r.filename = bad;
    auto refused = build_input_engine_options(p, r);
    if (std::string_view(bad) == "\n") {
      // A control character alone becomes "_", which is a name.
      ASSERT_TRUE(refused.has_value());
      continue;
    }
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error_text(refused.error()),
              "InvalidInput:Enter a filename without a path or reserved characters");
  }
}

TEST_F(BrowserOptionsTest, RememberedSaveLocationWinsOverCategories) {
  const fs::path remembered = tmp_.path() / "remembered";
  fs::create_directories(remembered);
  Preferences p;
  p.dir = "/downloads";
  p.remember_save_location = true;
  p.last_save_location = remembered.string();
  p.file_category_enabled = true;
  p.file_categories = {category("Zip", "/zips", DirectoryMode::Absolute, {"zip"})};

  auto options = build_input_engine_options(p, request_for("https://a.test/f.zip"));
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ((*options)["dir"], remembered.string());

  // A file in its place: not a directory.
  fs::remove(remembered);
  testing::write_file(remembered, "x");
  auto not_dir = build_input_engine_options(p, request_for("https://a.test/f.zip"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(error_text(not_dir.error()),
            "InvalidInput:The remembered save location is not a directory");

  // Gone: the system's error as Io.
  fs::remove(remembered);
  auto missing = build_input_engine_options(p, request_for("https://a.test/f.zip"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);
}

TEST_F(BrowserOptionsTest, CategoriesChooseTheDirectory) {
  Preferences p;
  p.dir = "/home/u/Downloads";
  p.file_category_enabled = true;
  p.file_categories = {category("Docs", "Docs", DirectoryMode::Relative, {"pdf"}),
                       category("Cdn", "/cdn", DirectoryMode::Absolute, {}, {"*cdn.test*"})};

  // No filename: the decoded path of the final URL.
  AddRequest r = request_for("https://a.test/get?id=1");
  r.final_url = "https://files.test/d/Report%20Final.PDF";
  EXPECT_EQ((*build_input_engine_options(p, r))["dir"], "/home/u/Downloads/Docs");

  // A filename wins over the URL's path; the referer's URL takes part in patterns.
  AddRequest named = request_for("https://a.test/x.pdf");
  named.filename = "clip.bin";
  named.referer = "https://www.cdn.test/page";
  EXPECT_EQ((*build_input_engine_options(p, named))["dir"], "/cdn");

  // No category: the default directory stays.
  EXPECT_EQ((*build_input_engine_options(p, request_for("https://a.test/x.exe")))["dir"],
            "/home/u/Downloads");

  // Magnet links never look for a category.
  EXPECT_EQ((*build_input_engine_options(
                p, request_for("magnet:?xt=urn:btih:abc&dn=cdn.test.pdf")))["dir"],
            "/home/u/Downloads");

  // A category error is the error.
  p.file_categories = {category("Bad", "Docs", DirectoryMode::Relative, {"pdf"})};
  p.dir = "";
  auto refused = build_input_engine_options(p, request_for("https://a.test/x.pdf"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()),
            "InvalidInput:Default download directory must be absolute");
}

TEST_F(BrowserOptionsTest, HeaderOptionCarriesTheBrowsersRequest) {
  Preferences p;
  p.user_agent = "Fallback/1";
  AddRequest r = request_for("https://a.test/f");
  r.cookie = "sid=1";
  r.referer = "https://a.test/page";
  r.request_headers = {{"Host", "other.test"}, {"Accept-Language", "en"}};
  auto options = build_input_engine_options(p, r);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(*options, (json{{"header",
                             "accept-language: en\ncookie: sid=1\nreferer: https://a.test/page\n"
                             "user-agent: Fallback/1"}}));
}

TEST(BuildBtAddOptions, PolicyCategoriesAndChosenFiles) {
  struct Case {
    MagnetSelectionPolicy policy;
    bool categories_on;
    bool have_categories;
    json select_file;  // null: not set
    bool pause;
  };
  const std::vector<Case> cases{
      {MagnetSelectionPolicy::Prompt, false, false, nullptr, true},
      {MagnetSelectionPolicy::Manual, false, false, nullptr, true},
      {MagnetSelectionPolicy::DownloadAll, false, false, nullptr, false},
      {MagnetSelectionPolicy::DownloadAll, true, false, nullptr, false},
      {MagnetSelectionPolicy::DownloadAll, false, true, nullptr, false},
      {MagnetSelectionPolicy::DownloadAll, true, true, nullptr, true},
      {MagnetSelectionPolicy::Prompt, false, false, "1,3", false},
      {MagnetSelectionPolicy::Prompt, false, false, "", true},
      {MagnetSelectionPolicy::Prompt, false, false, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(database::magnet_selection_policy_name(c.policy)) + " " +
                 c.select_file.dump());
    Preferences p;
    p.magnet_file_selection_policy = c.policy;
    p.file_category_enabled = c.categories_on;
    if (c.have_categories)
      p.file_categories = {category("A", "/a", DirectoryMode::Absolute, {"a"})};
    json options{{"pause-metadata", "stale"}, {"force-save", "false"}};
    if (!c.select_file.is_null()) options["select-file"] = c.select_file;
    EXPECT_EQ(build_bt_add_options(p, options), c.pause);
    EXPECT_EQ(options["pause-metadata"], c.pause ? "true" : "false");
    EXPECT_EQ(options["check-integrity"], "true");
    EXPECT_EQ(options["force-save"], "true");
  }
}

class BrowserPreferencesTest : public testing::AppTest {
 protected:
  void set_preferences(json value) {
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store.has_value());
    (*store)->set("preferences", std::move(value));
  }
};

TEST_F(BrowserPreferencesTest, AFreshInstallUsesTheDefaults) {
  auto defaults = load_browser_download_preferences(*app_);
  ASSERT_TRUE(defaults.has_value()) << defaults.error().to_string();
  EXPECT_EQ(defaults->extension_download_behavior, ExtensionDownloadBehavior::Confirm);
  EXPECT_EQ(defaults->magnet_file_selection_policy, MagnetSelectionPolicy::Prompt);
  EXPECT_TRUE(defaults->dir.empty());
  // validate_remembered_save_location goes through as well.
  EXPECT_TRUE(validate_remembered_save_location(*app_, json{{"dir", "/x"}}).has_value());

  // A malformed value is still refused.
  set_preferences(json{{"dir", nullptr}});
  auto refused = load_browser_download_preferences(*app_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Store);
}

TEST_F(BrowserPreferencesTest, RememberedLocationCheckedOnlyWhenItIsTheTarget) {
  const fs::path remembered = tmp_.path() / "gone";
  set_preferences(json{{"rememberSaveLocation", true}, {"lastSaveLocation", remembered.string()}});
  auto refused = validate_remembered_save_location(*app_, json{{"dir", remembered.string()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Io);
  for (const json& options : {json{{"dir", "/elsewhere"}}, json::object(), json{{"dir", 5}},
                              json(nullptr), json::array()}) {
    SCOPED_TRACE(options.dump());
    EXPECT_TRUE(validate_remembered_save_location(*app_, options).has_value());
  }
  fs::create_directories(remembered);
  EXPECT_TRUE(validate_remembered_save_location(*app_, json{{"dir", remembered.string()}}));

  set_preferences(json{{"rememberSaveLocation", false}, {"lastSaveLocation", "/no/such/dir"}});
  EXPECT_TRUE(validate_remembered_save_location(*app_, json{{"dir", "/no/such/dir"}}));
}

}  // namespace
}  // namespace kestrune::downloads
