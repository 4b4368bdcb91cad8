// File categories: directories, pattern compilation (RE2) and resolution.

#include "services/download_options/categories.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>

#include "services/download_options/category_builder.h"

namespace kestrune::downloads {
namespace {

using testing::category;

// Sets $HOME for the scope of a test.
class HomeScope {
 public:
  explicit HomeScope(const char* home) {
    // The value is copied into a std::string before setenv runs, because the pointer from getenv
    // may stop being valid once the environment changes.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home, 1);
  }
  // Puts back the exact earlier state: an empty HOME is restored as empty, while an unset HOME is
  // removed again rather than left as an empty string.
  ~HomeScope() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // nullopt means HOME was not set when the scope began, which is different from holding an empty
  // string.
  std::optional<std::string> old_;
};

TEST(CategoryDirectoryTest, TheModeDecidesHowTheDirectoryIsRead) {
  // Has to live through the whole loop, since the "~/Downloads" row expects the home directory to
  // be /home/tester whatever account runs the test.
  HomeScope home("/home/tester");
  struct Case {
    std::string directory;
    DirectoryMode mode;
    std::string base;
    std::string result;  // or the refusal text
    bool ok;
  };
  const std::string kMismatch = "Category directory does not match its path mode";
  const std::string kBase = "Default download directory must be absolute";
  // Absolute rows do not need a base: "/v" passes with an empty one. Relative rows refuse a
  // leading slash and a ".." at any depth, yet keep "." as written, so "./x" on "/d" gives
  // "/d/./x". The base must be absolute once "~/" is expanded; a bare "~" is refused. Joining adds
  // no second slash after "/d/", and an empty directory leaves the trailing slash in "/d/".
  const std::vector<Case> cases{
      {"/v", DirectoryMode::Absolute, "", "/v", true},
      {"v", DirectoryMode::Absolute, "/d", kMismatch, false},
      {"/v", DirectoryMode::Relative, "/d", kMismatch, false},
      {"../x", DirectoryMode::Relative, "/d", kMismatch, false},
      {"a/../x", DirectoryMode::Relative, "/d", kMismatch, false},
      {"./x", DirectoryMode::Relative, "/d", "/d/./x", true},
      {"Video", DirectoryMode::Relative, "~/Downloads", "/home/tester/Downloads/Video", true},
      {"Video", DirectoryMode::Relative, "/d/", "/d/Video", true},
      {"Video", DirectoryMode::Relative, "", kBase, false},
      {"Video", DirectoryMode::Relative, "Downloads", kBase, false},
      {"Video", DirectoryMode::Relative, "~", kBase, false},
      {"", DirectoryMode::Relative, "/d", "/d/", true},
  };
  for (const auto& [directory, mode, base, result, ok] : cases) {
    SCOPED_TRACE(directory + " on " + base);
    auto resolved = validate_category_directory(category("c", directory, mode, {}), base);
    if (ok) {
      // A failed ASSERT returns from the whole test, so the value is not dereferenced on failure,
      // but the remaining rows do not run either.
      ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
      EXPECT_EQ(*resolved, result);
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().kind(), AppError::Kind::InvalidInput);
      EXPECT_EQ(resolved.error().text(), result);
    }
  }
}

TEST(CategoryPatternTest, CompilationRules) {
  // One byte over the limit but all spaces: it is skipped without an error, so the blank check has
  // to come before the length check.
  const std::string blank513(513, ' ');
  // 512 + 1 = 513 bytes, the shortest length that is refused.
  const std::string long513 = std::string(512, 'a') + "b";
  // 511 + 1 = 512 bytes, which still compiles, so the limit is inclusive.
  const std::string exact512 = std::string(511, 'a') + "*";
  struct Case {
    std::string pattern;
    std::string mode;
    std::optional<std::string> error;  // nullopt: compiled or skipped
    bool compiled;
  };
  // The rows fix the order of the checks: blank, then length, then mode. That is why the 513-byte
  // pattern in "glob" mode reports its length and not its mode. Mode names are case-sensitive.
  // After the prefix, the two syntax errors carry RE2's own text, so these rows depend on the
  // library's wording; "\1" fails because RE2 has no backreferences.
  const std::vector<Case> cases{
      {"", "wildcard", std::nullopt, false},
      {" \t\u3000", "glob", std::nullopt, false},  // blank is skipped before the mode is looked at
      {blank513, "wildcard", std::nullopt, false},
      {long513, "wildcard", "Category URL pattern exceeds 512 bytes", false},
      {long513, "glob", "Category URL pattern exceeds 512 bytes", false},
      {exact512, "wildcard", std::nullopt, true},
      {"*", "glob", "Unsupported category pattern mode", false},
      {"*", "Wildcard", "Unsupported category pattern mode", false},
      {"video", "regex", std::nullopt, true},
      {"(unclosed", "regex", "Invalid category URL pattern: missing ): (unclosed", false},
      {"(a)\\1", "regex", "Invalid category URL pattern: invalid escape sequence: \\1", false},
  };
  for (const auto& [pattern, mode, error, compiled] : cases) {
    SCOPED_TRACE(pattern.substr(0, 20) + " / " + mode);
    auto result = compile_url_pattern(pattern, mode);
    if (error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), AppError::Kind::InvalidInput);
      EXPECT_EQ(result.error().text(), *error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      // The result has two layers: the outer one tells a refusal from success, and the inner
      // optional is empty when a blank pattern was skipped.
      EXPECT_EQ(result->has_value(), compiled);
    }
  }
}

TEST(CategoryPatternTest, WildcardsAreAnchoredAndOnlyTheStarIsSpecial) {
  struct Case {
    std::string pattern;
    std::string mode;
    std::string text;
    bool matches;
  };
  // In wildcard mode "?", "." and the backslash stand for themselves: the pattern a\*b still
  // treats its star as a wildcard and matches a\zzb. Both modes ignore case, for non-ASCII letters
  // too, as "Bücher" against "bÜcher" shows. Spaces are kept, so " *cdn*" needs a text that starts
  // with a space.
  const std::vector<Case> cases{
      {"*/media/*", "wildcard", "https://cdn.example/media/a.mp4", true},
      {"*/media/*", "wildcard", "https://cdn.example/video/a.mp4", false},
      {"a?b", "wildcard", "a?b", true},
      {"a?b", "wildcard", "axb", false},
      {"a.b", "wildcard", "axb", false},
      {"*CDN*", "wildcard", "https://cdn.example/x", true},
      {" *cdn*", "wildcard", "https://cdn.example/x", false},  // untrimmed
      {"a\\*b", "wildcard", "a\\zzb", true},
      {"video", "regex", "https://example.com/VIDEO/a", true},
      {"^https://x", "regex", "http://x", false},
      {"Bücher", "wildcard", "bÜcher", true},
  };
  for (const auto& [pattern, mode, text, matches] : cases) {
    SCOPED_TRACE(pattern + " ~ " + text);
    auto compiled = compile_url_pattern(pattern, mode);
    // Both layers must hold a value, because the next line dereferences through them to reach the
    // RE2 object.
    ASSERT_TRUE(compiled.has_value() && compiled->has_value());
    // PartialMatch accepts a match anywhere in the text, so the anchoring of wildcards has to be
    // part of the compiled expression. Regex patterns stay unanchored unless they say otherwise:
    // "video" is found in the middle of the URL.
    EXPECT_EQ(re2::RE2::PartialMatch(text, ***compiled), matches);
  }
}

TEST(CandidateExtensionTest, TakesTheLastComponentOfAFilePathOrAUrlPath) {
  struct Case {
    std::string path;
    std::string extension;
  };
  // Only the part after the last dot counts, in lower case, so "a.tar.gz" gives "gz". A leading
  // dot, a trailing dot and ".." give no extension, and a trailing slash is ignored. For URLs the
  // query and fragment are dropped first, which makes "archive.zip?name=a.pdf#b.doc" a "zip". The
  // magnet and data rows give nothing, but the drive letter in "C:\" is not taken for such a
  // scheme. An escape that is not valid UTF-8, such as %FF, does not lose the extension.
  const std::vector<Case> cases{
      {"Movie.Mp4", "mp4"},
      {"a.tar.gz", "gz"},
      {".bashrc", ""},
      {"README", ""},
      {"name.", ""},
      {"/x/..", ""},
      {"/dir/file.iso/", "iso"},
      {"https://h/x/archive.zip?name=a.pdf#b.doc", "zip"},
      {"https://h/x/caf%C3%A9.MKV", "mkv"},
      {"https://h/x/bad%FF.txt", "txt"},
      {"sftp://h/x/a.7z", "7z"},
      {"magnet:?xt=urn:btih:abc&dn=a.iso", ""},
      {"data:text/plain,a.txt", ""},
      {"C:\\Users\\x\\Movie.mp4", "mp4"},
      {"ftp://h/x/a.rar", "rar"},
  };
  for (const auto& [path, extension] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(candidate_extension(path), extension);
  }
}

TEST(CategoryResolveTest, TheFirstMatchingCategoryInListOrder) {
  // Order matters here, because the first match wins. " .MP4 " must be trimmed, stripped of its
  // dot and lowercased to match. "tar.gz" cannot match "a.tar.gz", whose extension is just "gz".
  // "Nothing" has neither extensions nor patterns and must match no candidate, while "." reduces
  // to the empty extension and so takes files without one.
  const std::vector<Category> categories{
      category("Cdn video", "/cdn", DirectoryMode::Absolute, {"mp4"}, {"*cdn*"}),
      category("Video", "Video", DirectoryMode::Relative, {" .MP4 ", "mkv"}),
      category("Archives", "/a", DirectoryMode::Absolute, {"tar.gz", "zip"}),
      category("Docs by URL", "/docs", DirectoryMode::Absolute, {}, {"video"}, "regex"),
      category("Nothing", "/n", DirectoryMode::Absolute, {}),
      category("No extension", "/noext", DirectoryMode::Absolute, {"."}),
  };
  struct Case {
    Candidate candidate;
    std::optional<std::string> directory;
  };
  // A category with both extensions and patterns needs both to fit: clip.mp4 from example.com
  // fails "*cdn*" and falls through to "Video". An empty extension list sets no condition, so
  // notes.txt reaches "/docs" by its URL alone. A path of spaces resolves to nothing, not even to
  // "No extension".
  const std::vector<Case> cases{
      {{"clip.mp4", {"https://cdn.example/clip.mp4"}}, "/cdn"},
      {{"clip.mp4", {"https://example.com/clip.mp4"}}, "/d/Video"},
      {{"Movie.Mp4", {}}, "/d/Video"},
      {{"a.tar.gz", {}}, std::nullopt},
      {{"https://h/x/archive.zip?name=a.pdf", {}}, "/a"},
      {{"notes.txt", {"https://example.com/VIDEO/list"}}, "/docs"},
      {{"README", {}}, "/noext"},
      {{"   ", {"https://cdn.example/x.mp4"}}, std::nullopt},
  };
  for (const auto& [candidate, directory] : cases) {
    SCOPED_TRACE(candidate.path);
    auto resolved = resolve_category_for_candidate({candidate}, categories, "/d");
    ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
    if (directory) {
      ASSERT_TRUE(resolved->has_value());
      EXPECT_EQ((*resolved)->directory, *directory);
      // The returned category is already resolved: "Video" was Relative in the list but comes back
      // as "/d/Video" with Absolute mode, so it must not be joined to the base again.
      EXPECT_EQ((*resolved)->directory_mode, DirectoryMode::Absolute);
    } else {
      EXPECT_FALSE(resolved->has_value());
    }
  }
}

TEST(CategoryResolveTest, SeveralCandidatesMustAgreeOnTheDirectory) {
  const std::vector<Category> categories{
      category("Video", "Video", DirectoryMode::Relative, {"mp4"}),
      category("Video too", "/d/./Video/", DirectoryMode::Absolute, {"mkv"}),
      category("Music", "Music", DirectoryMode::Relative, {"mp3"}),
  };
  // The two files match different categories, but "/d/Video" and "/d/./Video/" are the same
  // directory, so they agree.
  auto same = resolve_category_for_candidate({{"a.mp4", {}}, {"b.mkv", {}}}, categories, "/d");
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_EQ((*same)->label, "Video too");  // the later match replaces the earlier

  // "/d/Video" against "/d/Music" is a disagreement, reported as no category and not as an error.
  auto different = resolve_category_for_candidate({{"a.mp4", {}}, {"b.mp3", {}}}, categories, "/d");
  ASSERT_TRUE(different.has_value());
  EXPECT_FALSE(different->has_value());

  // No category takes "b.iso"; such a candidate has no vote and does not cancel the match of
  // "a.mp4".
  auto unmatched_ignored =
      resolve_category_for_candidate({{"a.mp4", {}}, {"b.iso", {}}}, categories, "/d");
  ASSERT_TRUE(unmatched_ignored.has_value() && unmatched_ignored->has_value());
  EXPECT_EQ((*unmatched_ignored)->label, "Video");
}

TEST(CategoryResolveTest, RefusalsAndEmptyInputs) {
  auto none = resolve_category_for_candidate({{"a.mp4", {}}}, {}, "/d");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto blank = resolve_category_for_candidate(
      {{"", {}}}, {category("Bad", "/b", DirectoryMode::Absolute, {"x"}, {"("}, "regex")}, "");
  ASSERT_FALSE(blank.has_value());  // patterns compile before any candidate is looked at

  // A bad pattern refuses the list even when its category would never match.
  const std::vector<Category> with_bad{
      category("Video", "/v", DirectoryMode::Absolute, {"mp4"}),
      category("Bad", "/b", DirectoryMode::Absolute, {"x"}, {"*"}, "glob"),
  };
  // "a.mp4" already fits the first category, so the refusal can only come from compiling the whole
  // list up front.
  auto refused = resolve_category_for_candidate({{"a.mp4", {}}}, with_bad, "/d");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Unsupported category pattern mode");

  // A bad directory only matters for the category that matched.
  const std::vector<Category> bad_dir{
      category("Video", "Video", DirectoryMode::Relative, {"mp4"}),
      category("Bad", "rel", DirectoryMode::Absolute, {"iso"}),
  };
  auto fine = resolve_category_for_candidate({{"a.mp4", {}}}, bad_dir, "/d");
  ASSERT_TRUE(fine.has_value() && fine->has_value());
  auto hit = resolve_category_for_candidate({{"a.iso", {}}}, bad_dir, "/d");
  ASSERT_FALSE(hit.has_value());
  EXPECT_EQ(hit.error().text(), "Category directory does not match its path mode");
  // The same candidate succeeded with "/d". With no base, a match on a relative directory is an
  // error, not a missing match.
  auto no_base = resolve_category_for_candidate({{"a.mp4", {}}}, bad_dir, "");
  ASSERT_FALSE(no_base.has_value());
  EXPECT_EQ(no_base.error().text(), "Default download directory must be absolute");
}

TEST(CategoryResolveTest, LongTextsAreNotTested) {
  const std::vector<Category> categories{
      category("By URL", "/u", DirectoryMode::Absolute, {}, {"*needle*"})};
  // 10 + 4100 + 6 = 4116 bytes, with the word at the very end. Tested in full it would match
  // "*needle*"; instead the result is no category and no error.
  const std::string long_url = "https://h/" + std::string(4100, 'x') + "needle";
  auto skipped = resolve_category_for_candidate({{"a.bin", {long_url}}}, categories, "/d");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());
  // Patterns are tried on the candidate's path as well as its URLs, so the short path still
  // matches although its URL is too long.
  auto path = resolve_category_for_candidate({{"needle.bin", {long_url}}}, categories, "/d");
  ASSERT_TRUE(path.has_value() && path->has_value());
}

TEST(PathComponentsTest, SeparatorsAndDotsDoNotMatter) {
  EXPECT_TRUE(same_path_components("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path_components("/a/b", "/a/./b"));
  EXPECT_TRUE(same_path_components("/a//b", "/a/b"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/c"));
  // The leading slash counts: an absolute and a relative path differ even when their names are
  // equal.
  EXPECT_FALSE(same_path_components("/a/b", "a/b"));
}

}  // namespace
}  // namespace kestrune::downloads
