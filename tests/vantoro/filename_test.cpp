// File names from Content-Disposition and URLs (aria2.resolveFilename, filename-hint).
#include "../../vantoro/filename.h"

#include <gtest/gtest.h>

#include "../../vantoro/text.h"

namespace vantoro {
namespace {

TEST(ContentDispositionTest, FollowsRfc6266) {
  const struct {
    std::string header;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"Attachment; FILENAME=\"Report.PDF\"", "Report.PDF"},
      {"inline; filename=\"a \\\"q\\\" b.txt\"", "a \"q\" b.txt"},
      // RFC 6266 section 5: filename* wins, whatever the order.
      {"attachment; filename=\"EURO rates\"; filename*=utf-8''%e2%82%ac%20rates",
       "\xe2\x82\xac rates"},
      {"attachment; filename*=UTF-8''%e2%82%ac%20rates; filename=\"EURO rates\"",
       "\xe2\x82\xac rates"},
      {"attachment; filename*=iso-8859-1'en'%A3%20rates", "\xc2\xa3 rates"},
      // Unknown charsets and broken UTF-8 fall back to filename.
      {"attachment; filename*=koi8-r''%c1; filename=plain.txt", "plain.txt"},
      {"attachment; filename*=UTF-8''%ff%fe; filename=plain.txt", "plain.txt"},
      // Raw non-UTF-8 bytes are read as ISO-8859-1.
      {"attachment; filename=caf\xe9.txt", "caf\xc3\xa9.txt"},
      {"attachment; filename=\xc3\xbc.txt", "\xc3\xbc.txt"},
      // Unquoted names with spaces, a missing disposition type.
      {"attachment; filename=my file.zip", "my file.zip"},
      {"filename=\"bare.bin\"", "bare.bin"},
      // Path parts never survive.
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"C:\\\\Windows\\\\evil.exe\"", "evil.exe"},
      {"attachment; filename=\"..\"", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment", std::nullopt},
      {"", std::nullopt},
      {"attachment; size=5; filename", std::nullopt},
  };
  for (const auto& [header, name] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(content_disposition_filename(header), name);
  }
}

TEST(ResolveFilenameTest, FallsBackToTheLastUrlSegment) {
  const struct {
    std::string url;
    std::string disposition;
    std::string name;
  } cases[] = {
      {"https://example.org/files/archive.tar.gz", "", "archive.tar.gz"},
      {"https://example.org/files/archive.tar.gz?token=1#frag", "", "archive.tar.gz"},
      {"https://example.org/a/b%20c.txt", "", "b c.txt"},
      {"https://example.org/a/%E2%82%AC.txt", "", "\xe2\x82\xac.txt"},
      {"https://example.org/a/%2e%2e", "", "index.html"},
      {"https://example.org/dir/", "", "index.html"},
      {"https://example.org", "", "index.html"},
      {"https://example.org?x=/y.bin", "", "index.html"},
      {"https://example.org/get?id=1", "attachment; filename=\"real.iso\"", "real.iso"},
      {"https://example.org/x.bin", "attachment; filename=\"..\"", "x.bin"},
  };
  for (const auto& [url, disposition, name] : cases) {
    SCOPED_TRACE(url + " | " + disposition);
    EXPECT_EQ(resolve_filename(url, disposition), name);
  }
}

TEST(SanitizeFileNameTest, LeavesAPlainFileName) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"movie.mp4", "movie.mp4"},
      {"  spaced name.mp4\t", "spaced name.mp4"},
      {"dir/sub/name.bin", "name.bin"},
      {"..\\..\\name.bin", "name.bin"},
      {"bell\x07name\x7f.bin", "bellname.bin"},
      {"line\nbreak.txt", "linebreak.txt"},
      {".", ""},
      {"..", ""},
      {"dir/", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(sanitize_file_name(in), out);
  }
  // Cut at 255 bytes, never inside a UTF-8 sequence.
  const std::string euro = "\xe2\x82\xac";
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += euro;
  const auto cut = sanitize_file_name(long_name);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_TRUE(is_valid_utf8(cut));
  const auto odd = sanitize_file_name("a" + long_name);
  EXPECT_EQ(odd.size(), 253u);
  EXPECT_TRUE(is_valid_utf8(odd));
}

TEST(Utf8Test, ReplacesInvalidSequences) {
  EXPECT_EQ(lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(lossy_utf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");                  // truncated
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace vantoro
