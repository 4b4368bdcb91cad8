/*
 * Checks how blocklist text is turned into the form kept on disk. The text is split into lines,
 * blank and comment lines are dropped, each rule is brought to one canonical spelling, and repeats
 * are removed before a header is put in front. A single bad rule fails the whole text. The tests
 * cover the complete result first, then the rule and line functions by themselves.
 */
#include "services/bt_blocklist/rules.h"

#include <gtest/gtest.h>

namespace kestrune::bt_blocklist {
namespace {

// The header lines below the source line. They hold "Snapshot: downloaded", so this fits only
// results normalized with that mark.
const std::string kHeaderTail =
    "# License: CC-BY 4.0 https://creativecommons.org/licenses/by/4.0/\n"
    "# Snapshot: downloaded\n"
    "# Modified: normalized and deduplicated by Kestrune\n"
    "# Rules normalized to IPv4, IPv6, or CIDR\n";

TEST(BlocklistRulesTest, NormalisesDeduplicatesAndKeepsFirstAppearance) {
  const std::string source =
      "# a comment\n"
      "\n"
      "10.1.2.3/8\r\n"
      "192.0.2.1\n"
      "10.0.0.0/8\n"
      "2001:DB8:0:0:0:0:0:1";
  auto result = normalize_bt_peer_blocklist(source, "https://lists.example/all.txt", "downloaded");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->rule_count, 3u);
  EXPECT_EQ(result->text,
            "# Managed by Kestrune\n"
            "# Source: https://lists.example/all.txt\n" +
                kHeaderTail +
                "10.0.0.0/8\n"
                "192.0.2.1\n"
                "2001:db8::1\n");
}

TEST(BlocklistRulesTest, CanonicalForms) {
  struct Row {
    std::string rule;
    std::optional<std::string> canonical;
  };
  const Row rows[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"192.0.2.1/32", "192.0.2.1/32"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.200.0.1/8", "10.0.0.0/8"},
      {"010.1.0.0/16", "10.1.0.0/16"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"::1.2.3.4", "::102:304"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"fe80::1:2/65", "fe80::/65"},
      {"010.1.0.1", std::nullopt},
      {"192.0.2.1/33", std::nullopt},
      {"2001:db8::/129", std::nullopt},
      {"192.0.2.1-192.0.2.9", std::nullopt},
      {"192.0.2.1 # bad peer", std::nullopt},
      {"Bad peer:192.0.2.1", std::nullopt},
      {"192.0.2", std::nullopt},
      {"192.0.2.256", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"0010.1.0.0/16", std::nullopt},
      {"192.0.2.0/", std::nullopt},
      {"/24", std::nullopt},
      {"192.0.2.0/24/1", std::nullopt},
      {"192.0.2.0/+24", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"example.com", std::nullopt},
      {"1.2.3. 4", std::nullopt},
  };
  for (const auto& [rule, canonical] : rows) {
    SCOPED_TRACE(rule);
    EXPECT_EQ(canonical_bt_peer_rule(rule), canonical);
  }
}

TEST(BlocklistRulesTest, FirstBadLineFailsTheWholeText) {
  struct Row {
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {"1.1.1.1\n2.2.2.2\n\n# c\n3.3.3.3\n4.4.4.4\n5.5.5.5-5.5.5.9\n",
       "Invalid BT peer blocklist rule at line 7: invalid IP address syntax"},
      {"1.2.3.4/33", "Invalid BT peer blocklist rule at line 1: invalid IP address syntax"},
      {"1.2.3.4\n5.6.7.8 # comment",
       "Invalid BT peer blocklist rule at line 2: invalid IP address syntax"},
      {"010.1.0.1", "Invalid BT peer blocklist rule at line 1: invalid IP address syntax"},
      {"# only\n\n   \n# comments\n", "BT peer blocklist contains no valid rules"},
      {"", "BT peer blocklist contains no valid rules"},
  };
  for (const auto& [text, error] : rows) {
    SCOPED_TRACE(text);
    auto result = normalize_bt_peer_blocklist(text, "s", "downloaded");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AppError::io(error));
  }
}

TEST(BlocklistRulesTest, SourceBecomesOneLineAndUnicodeBlanksAreTrimmed) {
  // U+00A0 and U+3000 around a rule are white space; a CR at a line end goes too.
  auto result = normalize_bt_peer_blocklist("\xC2\xA0 192.0.2.1\xE3\x80\x80\r\n\t10.0.0.1\r",
                                            "https://a\nb\rc", "bundled");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // Each line break in the source turned into a blank; left in place, it would end the comment and
  // make "b" a line of its own, to be read as a rule.
  EXPECT_NE(result->text.find("# Source: https://a b c\n"), std::string::npos);
  EXPECT_NE(result->text.find("# Snapshot: bundled\n"), std::string::npos);
  EXPECT_TRUE(result->text.ends_with("\n192.0.2.1\n10.0.0.1\n")) << result->text;
}

// A CR is dropped only directly before an LF, so "a\rb" stays one line. Empty lines inside the
// text are kept, which error line numbers depend on, but a final line break adds none. The result
// holds views, so the text must outlive it.
TEST(BlocklistRulesTest, SplitsLinesLikeTheCacheReader) {
  EXPECT_EQ(split_blocklist_lines("a\r\nb\n\nc"),
            (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_blocklist_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(split_blocklist_lines(""), (std::vector<std::string_view>{}));
  EXPECT_EQ(split_blocklist_lines("a\rb"), (std::vector<std::string_view>{"a\rb"}));
}

}  // namespace
}  // namespace kestrune::bt_blocklist
