// The adapter's bencode decoder and torrent inspection (aria2.inspectTorrent).
#include "../../vantoro/torrent.h"

#include <gtest/gtest.h>

#include "../../vantoro/bencode.h"
#include "aria2/model/torrent_inspection.h"
#include "vantoro/torrent_maker.h"

namespace vantoro {
namespace {

using kestrune::testing::base64;
using kestrune::testing::BDict;
using kestrune::testing::bencode;
using kestrune::testing::BList;
using kestrune::testing::BNode;
using kestrune::testing::make_torrent;
using kestrune::testing::pattern_bytes;

TEST(BencodeTest, KeepsTheRawExtentOfNestedValues) {
  const std::string text = "d4:infod4:name1:ae3:numi-42ee";
  auto v = decode_bencode(text);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  const Bencode* info = v->find("info");
  ASSERT_NE(info, nullptr);
  // The raw extent includes the enclosing d and e. The info hash is taken over exactly these
  // bytes, so a re-encoded copy would not do for a torrent whose keys are out of order.
  EXPECT_EQ(info->raw, "d4:name1:ae");
  EXPECT_EQ(v->find("num")->integer, -42);
}

// The integer cases cover a leading zero, a negative zero, no digits and one more than INT64_MAX.
// The hundred nested lists are well formed, so they must be reported as too large and not as
// malformed.
TEST(BencodeTest, RefusesMalformedInput) {
  const struct {
    std::string text;
    BencodeError::Kind kind;
  } cases[] = {
      {"", BencodeError::Kind::Malformed},
      {"i01e", BencodeError::Kind::Malformed},
      {"i-0e", BencodeError::Kind::Malformed},
      {"ie", BencodeError::Kind::Malformed},
      {"i9223372036854775808e", BencodeError::Kind::Malformed},
      {"5:abc", BencodeError::Kind::Malformed},
      {"-1:a", BencodeError::Kind::Malformed},
      {"l", BencodeError::Kind::Malformed},
      {"d1:ai1e", BencodeError::Kind::Malformed},
      {"di1ei2ee", BencodeError::Kind::Malformed},
      {"d1:ai1e1:ai2ee", BencodeError::Kind::Malformed},
      {"d1:bi1e1:ai2e1:bi3ee", BencodeError::Kind::Malformed},  // unsorted and duplicate
      {"x", BencodeError::Kind::Malformed},
      {std::string(100, 'l') + std::string(100, 'e'), BencodeError::Kind::TooLarge},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text.substr(0, 30));
    auto v = decode_bencode(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, kind);
  }
  // The magnitude is one more than INT64_MAX, so a decoder that read the digits as a positive
  // int64 and then negated them would fail here.
  EXPECT_EQ(decode_bencode("i-9223372036854775808e")->integer, INT64_MIN);
  EXPECT_TRUE(decode_bencode("d1:bi1e1:ai2ee").has_value());  // out of order, no duplicate
}

// The outer list and its twenty empty ones make 21 values at a depth of 2, so the limit of 10
// values is what refuses them, not the depth of 64.
TEST(BencodeTest, BoundsTheNumberOfValues) {
  std::string many = "l";
  for (int i = 0; i < 20; ++i) many += "le";
  many += "e";
  auto v = decode_bencode(many, {.max_depth = 64, .max_values = 10});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, BencodeError::Kind::TooLarge);
}

// Padding may be left out altogether but not in part, and nothing may follow it. A lone "Z"
// carries 6 bits, too few for a byte. The last case has a possible length, so it is the URL-safe
// characters - and _ that must cause the refusal.
TEST(Base64Test, DecodesStandardAlphabetWithOrWithoutPaddingAndLineBreaks) {
  const struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zg=", std::nullopt},
      {"Z", std::nullopt},
      {"Zm9v!", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9vYmFy-_", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode_base64(text);
    // An empty optional means the text must be refused, which differs from the first case, where
    // empty text decodes to empty bytes.
    if (bytes) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(*decoded, *bytes);
    } else {
      EXPECT_FALSE(decoded.has_value());
    }
  }
}

TEST(InspectTorrentTest, SingleFileTorrent) {
  const auto t = make_torrent("movie.mkv", {{{}, pattern_bytes(40000, 1)}});
  auto r = inspect_torrent_base64(base64(t.metainfo));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->name, "movie.mkv");
  EXPECT_EQ(r->mode, "single");
  // The expected hash comes from the test's own encoder, so it matches only if the inspector
  // hashes the info dictionary's bytes as they stand in the file.
  EXPECT_EQ(r->info_hash_v1, t.info_hash);
  EXPECT_EQ(r->info_hash_v2, "");
  EXPECT_EQ(r->total_length, "40000");
  ASSERT_EQ(r->files.size(), 1u);
  // Indexes start at 1, and like the lengths they are decimal text, not numbers.
  EXPECT_EQ(r->files[0].index, "1");
  EXPECT_EQ(r->files[0].path, "movie.mkv");
  EXPECT_EQ(r->files[0].length, "40000");
}

// cover.jpg stands between cd1 and cd2, so sorting the files would change the result. The empty
// file still takes an index, which makes the last one 3, and adds nothing to the total of 1000 + 0
// + 70000.
TEST(InspectTorrentTest, MultiFileTorrentListsFilesInOrderBelowTheName) {
  const auto t = make_torrent("album", {{{"cd1", "01.flac"}, pattern_bytes(1000, 2)},
                                        {{"cover.jpg"}, pattern_bytes(0, 3)},
                                        {{"cd2", "deep", "02.flac"}, pattern_bytes(70000, 4)}});
  auto r = inspect_torrent(t.metainfo);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->mode, "multi");
  EXPECT_EQ(r->info_hash_v1, t.info_hash);
  EXPECT_EQ(r->total_length, "71000");
  ASSERT_EQ(r->files.size(), 3u);
  EXPECT_EQ(r->files[0].path, "album/cd1/01.flac");
  EXPECT_EQ(r->files[1].path, "album/cover.jpg");
  EXPECT_EQ(r->files[1].length, "0");
  EXPECT_EQ(r->files[2].index, "3");
  EXPECT_EQ(r->files[2].path, "album/cd2/deep/02.flac");
}

TEST(InspectTorrentTest, PrefersUtf8NamesAndReplacesInvalidBytes) {
  // Neither 0xff nor 0xfe can occur in UTF-8. The bad name is passed over for name.utf-8, while
  // the path has no such alternative and gets U+FFFD (ef bf bd) in place of its bad byte.
  BDict info{{"name", "bad\xff"},
             {"name.utf-8", "gut"},
             {"piece length", 16384},
             {"pieces", std::string(20, 'a')},
             {"files", BList{BDict{{"length", 5}, {"path", BList{"x\xfe"}}}}}};
  auto r = inspect_torrent(bencode(BDict{{"info", info}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->name, "gut");
  EXPECT_EQ(r->files[0].path, "gut/x\xef\xbf\xbd");
}

TEST(InspectTorrentTest, V2AndHybridTorrentsCarryTheSha256InfoHash) {
  // In a v2 file tree the keys are path components, and an empty key marks the dictionary above it
  // as a file and holds its length.
  const BDict tree{
      {"dir",
       BDict{{"a.bin", BDict{{"", BDict{{"length", 10}, {"pieces root", std::string(32, 'r')}}}}}}},
      {"b.bin", BDict{{"", BDict{{"length", 20}}}}}};
  BDict v2{{"name", "v2only"}, {"piece length", 16384}, {"meta version", 2}, {"file tree", tree}};
  const std::string v2_info = bencode(v2);
  auto r = inspect_torrent(bencode(BDict{{"info", v2}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->info_hash_v1, "");
  EXPECT_EQ(r->info_hash_v2, kestrune::testing::digest(EVP_sha256(), v2_info, true));
  EXPECT_EQ(r->mode, "multi");
  ASSERT_EQ(r->files.size(), 2u);
  // The listing follows the tree's key order, so b.bin comes before dir although dir is written
  // first above.
  EXPECT_EQ(r->files[0].path, "v2only/b.bin");
  EXPECT_EQ(r->files[1].path, "v2only/dir/a.bin");
  EXPECT_EQ(r->total_length, "30");

  // The tree holds one file with the torrent's own name, so the path must be one.iso and not
  // one.iso/one.iso.
  BDict single{{"name", "one.iso"},
               {"piece length", 16384},
               {"meta version", 2},
               {"file tree", BDict{{"one.iso", BDict{{"", BDict{{"length", 7}}}}}}}};
  r = inspect_torrent(bencode(BDict{{"info", single}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->mode, "single");
  EXPECT_EQ(r->files[0].path, "one.iso");

  // Hybrid: both hashes, laid out by the v1 part as aria2c downloads it.
  BDict hybrid = v2;
  // The 40 bytes stand for two SHA-1 hashes, since the v1 part needs a multiple of 20.
  hybrid.emplace("pieces", std::string(40, 'p'));
  hybrid.emplace("files", BList{BDict{{"length", 30}, {"path", BList{"all.bin"}}}});
  const std::string hybrid_info = bencode(hybrid);
  r = inspect_torrent(bencode(BDict{{"info", hybrid}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Both hashes cover the whole hybrid dictionary, including the v1 keys just added, so the v2
  // hash computed earlier for the v2-only torrent does not apply here.
  EXPECT_EQ(r->info_hash_v1, kestrune::testing::digest(EVP_sha1(), hybrid_info, true));
  EXPECT_EQ(r->info_hash_v2, kestrune::testing::digest(EVP_sha256(), hybrid_info, true));
  // The tree describes two files and the v1 list one; a single result shows that the v1 list was
  // used.
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].path, "v2only/all.bin");
}

TEST(InspectTorrentTest, RefusesWhatIsNotATorrent) {
  const auto file = [](BList path) { return BDict{{"length", 1}, {"path", path}}; };
  const auto with_info = [](BDict info) { return bencode(BDict{{"info", info}}); };
  // The cases below change this dictionary in one respect each, so that a refusal points at that
  // change.
  const BDict good{
      {"name", "n"}, {"piece length", 16384}, {"pieces", std::string(20, 'x')}, {"length", 1}};
  const auto without = [&](const char* key) {
    BDict d = good;
    d.erase(key);
    return with_info(d);
  };
  const auto changed = [&](const char* key, BNode value) {
    BDict d = good;
    // The old entry has to go first, because emplace leaves an existing key's value as it is.
    d.erase(key);
    d.emplace(key, std::move(value));
    return with_info(d);
  };
  const auto multi = [&](BList files) {
    BDict d = good;
    // A single-file length is taken out before the file list goes in, so that the cases test the
    // list and not the presence of both keys.
    d.erase("length");
    d.emplace("files", files);
    return with_info(d);
  };
  // The overflow case needs three files: two lengths of INT64_MAX wrap to -2 in 64 bits, but a
  // third brings the sum back to INT64_MAX - 2, so a look at the final sign would miss it. The
  // oversized case is not bencode either, so its kind shows that size is checked before decoding.
  const struct {
    std::string name;
    std::string metainfo;
    std::string kind;
  } cases[] = {
      {"not bencode", "hello", "invalidTorrent"},
      {"a list", "le", "invalidTorrent"},
      {"no info", bencode(BDict{{"announce", "x"}}), "invalidTorrent"},
      {"info not a dict", bencode(BDict{{"info", 5}}), "invalidTorrent"},
      {"no name", without("name"), "invalidTorrent"},
      {"name ..", changed("name", ".."), "invalidTorrent"},
      {"name with slash", changed("name", "a/b"), "invalidTorrent"},
      {"no piece length", without("piece length"), "invalidTorrent"},
      {"zero piece length", changed("piece length", 0), "invalidTorrent"},
      {"pieces not 20-byte hashes", changed("pieces", std::string(21, 'x')), "invalidTorrent"},
      {"no pieces", without("pieces"), "invalidTorrent"},
      {"negative length", changed("length", -1), "invalidTorrent"},
      {"no files", without("length"), "invalidTorrent"},
      {"empty file list", multi(BList{}), "invalidTorrent"},
      {"path escapes", multi(BList{file(BList{"..", "etc"})}), "invalidTorrent"},
      {"empty path", multi(BList{file(BList{})}), "invalidTorrent"},
      {"empty component", multi(BList{file(BList{"a", ""})}), "invalidTorrent"},
      {"lengths overflow",
       multi(BList{BDict{{"length", INT64_MAX}, {"path", BList{"a"}}},
                   BDict{{"length", INT64_MAX}, {"path", BList{"b"}}},
                   BDict{{"length", INT64_MAX}, {"path", BList{"c"}}}}),
       "invalidTorrent"},
      {"too large", std::string(kMaxTorrentBytes + 1, 'x'), "torrentTooLarge"},
  };
  for (const auto& [name, metainfo, kind] : cases) {
    SCOPED_TRACE(name);
    auto r = inspect_torrent(metainfo);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_FALSE(r.error().message.empty());
  }
  auto r = inspect_torrent_base64("not base64!");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "invalidBase64");
  // The count is a multiple of four, so this is valid base64. The extra 400 characters stand for
  // 300 bytes, more than the division by 3 can lose, so the decoded size is over the limit.
  r = inspect_torrent_base64(std::string(kMaxTorrentBytes / 3 * 4 + 400, 'A'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "torrentTooLarge");
}

TEST(InspectTorrentTest, WritesTheRecordThatTheProgramReads) {
  const auto t = make_torrent("q\"uote", {{{"a"}, "x"}, {{"b"}, "yz"}});
  auto r = inspect_torrent(t.metainfo);
  ASSERT_TRUE(r.has_value());
  const std::string json = torrent_inspection_json(*r);
  // The names contain no spaces, so a space found here would come from the JSON's formatting.
  EXPECT_EQ(json.find(' '), std::string::npos);
  EXPECT_TRUE(json.starts_with("{\"name\":\"q\\\"uote\",\"mode\":\"multi\",\"infoHashV1\":"));
  auto read = kestrune::aria2::read_torrent_inspection_json(json);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The outer result says that reading did not fail, the inner one that there was a record to
  // read.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->files.size(), 2u);
  // The quote in the name has to come back unescaped, both from the writer and through the
  // program's own reader.
  EXPECT_EQ((*read)->files[1].path, "q\"uote/b");
}

}  // namespace
}  // namespace vantoro
