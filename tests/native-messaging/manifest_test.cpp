/*
 * Pins the exact text of the manifests that tell browsers where the launcher is and who may start
 * it. The cases build on each other: JSON quoting first, then whole manifests for the Chromium and
 * Firefox forms, then the origin list and unusual launcher paths. The quoting passes malformed
 * UTF-8 through, while the manifest writer replaces it, so the two tables expect different results
 * for similar bytes.
 */
#include "native-messaging/manifest.h"

#include <gtest/gtest.h>

namespace kestrune::native_messaging {
namespace {

// Manifest strings: quotes, backslashes and C0 controls escaped, every other
// byte as it stands (the path was made UTF-8 before).
TEST(ManifestText, QuotesJsonStrings) {
  // Escaping stops at 0x1F: 0x7F stays a raw byte, and so does the cut-off sequence E2 82.
  const std::pair<std::string, std::string> rows[] = {
      {"", R"("")"},
      {"a \"b\" \\c/", R"("a \"b\" \\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x82", "\"\xC3\xA9\xE2\x82\""},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(json_quote(in), out);
  }
}

constexpr std::string_view kChromiumGolden = R"({
  "name": "dev.morrowvale.kestrune.browser",
  "description": "Activate Kestrune",
  "path": "/opt/kestrune/kestrune-browser-launcher",
  "type": "stdio",
  "allowed_origins": [
    "chrome-extension://bkjfonmhcgaelpdiaagbkcdhmjoplfie/",
    "chrome-extension://ocmgpahedkbnlifjpbcekmahgdjflnoe/"
  ]
})";

constexpr std::string_view kFirefoxGolden = R"({
  "name": "dev.morrowvale.kestrune.browser",
  "description": "Activate Kestrune",
  "path": "/opt/kestrune/kestrune-browser-launcher",
  "type": "stdio",
  "allowed_extensions": [
    "browser-extension@kestrune.morrowvale.dev"
  ]
})";

TEST(HostManifest, BothFormsAreByteIdenticalToTheGoldenText) {
  const std::filesystem::path launcher = "/opt/kestrune/kestrune-browser-launcher";
  EXPECT_EQ(*write_chromium_manifest(launcher), kChromiumGolden);
  EXPECT_EQ(*write_firefox_manifest(launcher), kFirefoxGolden);
  // Writing twice must give the same bytes, so the output cannot depend on anything that changes
  // between calls.
  EXPECT_EQ(*write_chromium_manifest(launcher), *write_chromium_manifest(launcher));
}

// The identity repeats "pppp" and lists it before "aaaa", so both the sorting and the removal of
// duplicates show.
TEST(HostManifest, OriginsAreSortedAndUnique) {
  BrowserIdentity identity{{"pppp", "aaaa", "pppp"}, "x@y"};
  EXPECT_EQ(chromium_allowed_origins(identity),
            (std::vector<std::string>{"chrome-extension://aaaa/", "chrome-extension://pppp/"}));
  const auto& builtin = load_browser_identities();
  EXPECT_EQ(builtin.chromium_ids.size(), 2u);
  for (const auto& id : builtin.chromium_ids) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
  EXPECT_NE(builtin.firefox_id.find('@'), std::string::npos);
  // An empty list stays on one line as [], without the line breaks a filled one gets.
  EXPECT_TRUE(
      write_manifest_text("/l", "allowed_origins", {}).ends_with("  \"allowed_origins\": []\n}"));
}

// FF and FE become one U+FFFD each, while the truncated E2 82 becomes a single one. The complete
// E2 82 AC is kept.
TEST(HostManifest, LauncherPathsAreWrittenAsJsonStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/a b/Ünïcode/l", "\"/home/a b/Ünïcode/l\""},
      {"/x\"q\\y", R"("/x\"q\\y")"},
      {std::string("/t\tn\nr\rb\bf\f\x01"), R"("/t\tn\nr\rb\bf\f\u0001")"},
      {"/bad\xff\xfe/\xe2\x82", "\"/bad\xEF\xBF\xBD\xEF\xBF\xBD/\xEF\xBF\xBD\""},
      {"/ok\xe2\x82\xac", "\"/ok\xe2\x82\xac\""},
  };
  for (const auto& [path, quoted] : cases) {
    SCOPED_TRACE(path);
    const auto text = *write_firefox_manifest(path);
    EXPECT_NE(text.find("  \"path\": " + quoted + ",\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kestrune::native_messaging
