// File names from Content-Disposition and URLs (aria2.resolveFilename, filename-hint).
#include "../../vantoro/filename.h"

#include <gtest/gtest.h>

#include "../../vantoro/torrent.h"
#include "base/utf8.h"
#include "net/text.h"
#include "net/url.h"
#include "vantoro/torrent_maker.h"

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
  EXPECT_TRUE(kestrune::utf8::is_valid(cut));
  const auto odd = sanitize_file_name("a" + long_name);
  EXPECT_EQ(odd.size(), 253u);
  EXPECT_TRUE(kestrune::utf8::is_valid(odd));
}

std::string percent_encoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// Invalid UTF-8 in a URL's file name or a torrent's name becomes what the
// program's own decoding makes of it: one U+FFFD per maximal subpart
// (Unicode 15, section 3.9, "U+FFFD Substitution of Maximal Subparts").
TEST(Utf8Test, InvalidBytesBecomeOneReplacementPerMaximalSubpartEverywhere) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"valid text stays", "ok \xc3\xa9 \xf0\x9f\x98\x80", "ok \xc3\xa9 \xf0\x9f\x98\x80"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"two lone continuations", "a\x80\xbfz", "a" + r + r + "z"},
      {"truncated three-byte sequence", "a\xe2\x82z", "a" + r + "z"},
      {"truncated four-byte sequence at the end", "a\xf0\x9f\x98", "a" + r},
      {"overlong two-byte form", "a\xc0\xafz", "a" + r + r + "z"},
      {"overlong three-byte form", "a\xe0\x80\xafz", "a" + r + r + r + "z"},
      {"surrogate", "a\xed\xa0\x80z", "a" + r + r + r + "z"},
      {"above U+10FFFF", "a\xf4\x90\x80\x80z", "a" + r + r + r + r + "z"},
      {"lead byte no sequence starts with", "a\xf5\x80z", "a" + r + r + "z"},
  };
  for (const auto& [what, bytes, expected] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(kestrune::utf8::make_valid(bytes), expected);
    EXPECT_EQ(resolve_filename("http://127.0.0.1/dir/" + percent_encoded(bytes), ""), expected);
    using kestrune::testing::BDict;
    const BDict info{
        {"name", bytes}, {"length", 5}, {"piece length", 16384}, {"pieces", std::string(20, 'a')}};
    const auto torrent = inspect_torrent(kestrune::testing::bencode(BDict{{"info", info}}));
    ASSERT_TRUE(torrent.has_value()) << torrent.error().message;
    EXPECT_EQ(torrent->name, expected);
    EXPECT_EQ(kestrune::utf8::is_valid(bytes), bytes == expected);
  }
}

}  // namespace
}  // namespace vantoro
