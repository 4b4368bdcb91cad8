#include "vantoro/bt_torrents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "vantoro/bencode.h"
#include "vantoro/torrent.h"
#include "vantoro/torrent_maker.h"

namespace vantoro {
namespace {

using kestrune::testing::read_file;
using kestrune::testing::write_file;

class BtTorrentsTest : public kestrune::testing::SandboxTest {};

// The tiers of a torrent's announce-list as written.
std::vector<std::vector<std::string>> tiers_of(const std::string& metainfo) {
  std::vector<std::vector<std::string>> tiers;
  auto root = decode_bencode(metainfo);
  if (!root) return tiers;
  const Bencode* list = root->find("announce-list");
  if (list == nullptr) return tiers;
  for (const auto& tier : list->list) {
    tiers.emplace_back();
    for (const auto& url : tier.list) tiers.back().emplace_back(url.bytes);
  }
  return tiers;
}

std::string announce_of(const std::string& metainfo) {
  auto root = decode_bencode(metainfo);
  const Bencode* announce = root ? root->find("announce") : nullptr;
  return announce != nullptr ? std::string(announce->bytes) : "<none>";
}

TEST(BtTorrentEdits, NewListsLeaveTheInfoHashAndEveryOtherKeyAsTheyWere) {
  const auto made = kestrune::testing::make_torrent("a.bin", {{{}, "payload"}}, "http://old/ann");
  // Keys of its own beside the ones replaced, to show they are copied.
  const std::string metainfo = made.metainfo.substr(0, made.metainfo.size() - 1) +
                               "7:comment4:kept8:url-list15:http://old/seede";

  auto edited = torrent_with_trackers(metainfo, {{"http://a/1", "http://a/2"}, {"udp://b:9/x"}});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(inspect_torrent(*edited)->info_hash_v1, made.info_hash);
  EXPECT_EQ(announce_of(*edited), "http://a/1");
  EXPECT_EQ(tiers_of(*edited),
            (std::vector<std::vector<std::string>>{{"http://a/1", "http://a/2"}, {"udp://b:9/x"}}));
  EXPECT_EQ(torrent_web_seeds(*edited), std::vector<std::string>{"http://old/seed"});
  EXPECT_NE(edited->find("7:comment4:kept"), std::string::npos);
  // Keys stay sorted (BEP 3): announce < announce-list < comment < info < url-list.
  EXPECT_LT(edited->find("8:announce"), edited->find("13:announce-list"));
  EXPECT_LT(edited->find("13:announce-list"), edited->find("7:comment"));

  auto none = torrent_with_trackers(*edited, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(announce_of(*none), "<none>");
  EXPECT_TRUE(tiers_of(*none).empty());

  auto seeds = torrent_with_web_seeds(*none, {"http://s/1", "ftp://s/2"});
  ASSERT_TRUE(seeds.has_value());
  EXPECT_EQ(torrent_web_seeds(*seeds), (std::vector<std::string>{"http://s/1", "ftp://s/2"}));
  EXPECT_EQ(inspect_torrent(*seeds)->info_hash_v1, made.info_hash);
  auto no_seeds = torrent_with_web_seeds(*seeds, {});
  ASSERT_TRUE(no_seeds.has_value());
  EXPECT_TRUE(torrent_web_seeds(*no_seeds).empty());

  EXPECT_FALSE(torrent_with_trackers("not bencode", {}).has_value());
  EXPECT_FALSE(torrent_with_trackers("d3:fooi1ee", {}).has_value());  // no info dictionary
}

// The session names aria2c's copy in the download folder; after adopting it
// names the store's, and the folder's copy goes only when it is the same file.
TEST_F(BtTorrentsTest, AdoptingMovesKeptTorrentsIntoTheStoreAndPointsTheSessionThere) {
  const auto dl = tmp_.path() / "dl";
  const auto store_dir = tmp_.path() / "state" / "torrents";
  const TorrentStore store(store_dir);
  const auto made = kestrune::testing::make_torrent("x.bin", {{{}, "payload"}});
  const std::string name = kestrune::testing::digest(EVP_sha1(), made.metainfo, true) + ".torrent";
  write_file(dl / name, made.metainfo);
  const std::string missing = std::string(40, 'a') + ".torrent";
  const std::string session = "http://h/a.bin\n gid=00000000000000b1\n" + (dl / name).string() +
                              "\n gid=00000000000000b2\n dir=" + dl.string() + "\n" +
                              (dl / missing).string() + "\n gid=00000000000000b3\n";

  auto adopted = store.adopt(session);
  ASSERT_TRUE(adopted.has_value()) << adopted.error();
  const std::string expected = "http://h/a.bin\n gid=00000000000000b1\n" +
                               (store_dir / name).string() +
                               "\n gid=00000000000000b2\n dir=" + dl.string() + "\n" +
                               (dl / missing).string() + "\n gid=00000000000000b3\n";
  EXPECT_EQ(adopted->text, expected);
  EXPECT_EQ(read_file(store_dir / name), made.metainfo);
  struct stat st {};
  ASSERT_EQ(::stat((store_dir / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Until the session naming the copy is in place, the original stays.
  EXPECT_TRUE(std::filesystem::exists(dl / name));
  store.remove_originals(adopted->originals);
  EXPECT_FALSE(std::filesystem::exists(dl / name));

  // aria2c goes on naming its own copy in later saves: the line is pointed at the store again.
  auto again = store.adopt(session);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text, expected);
  EXPECT_TRUE(again->originals.empty());
  EXPECT_EQ(store.find(made.info_hash, dl), (store_dir / name).string());

  // A magnet link's metadata, which aria2c names by the info hash, keeps its name.
  const std::string by_hash = made.info_hash + ".torrent";
  write_file(dl / by_hash, made.metainfo);
  auto metadata = store.adopt((dl / by_hash).string() + "\n gid=00000000000000b4\n");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->text, (store_dir / by_hash).string() + "\n gid=00000000000000b4\n");
  EXPECT_EQ(read_file(store_dir / by_hash), made.metainfo);

  // A file of that name that is not the same torrent is the user's: it stays.
  write_file(dl / name, "someone else's file");
  store.remove_originals({dl / name});
  EXPECT_TRUE(std::filesystem::exists(dl / name));
}

// Only torrents no download holds and no session line names go; what is not
// a torrent is not the store's to judge.
TEST_F(BtTorrentsTest, ForgetsOnlyTheTorrentsOfDownloadsThatAreGone) {
  const TorrentStore store(tmp_.path() / "torrents");
  const auto held = kestrune::testing::make_torrent("held.bin", {{{}, "a"}});
  const auto named = kestrune::testing::make_torrent("named.bin", {{{}, "b"}});
  const auto gone = kestrune::testing::make_torrent("gone.bin", {{{}, "c"}});
  const auto held_path = store.keep(held.metainfo);
  const auto named_path = store.keep(named.metainfo);
  const auto gone_path = store.keep(gone.metainfo);
  ASSERT_TRUE(held_path && named_path && gone_path);
  const auto odd = store.dir() / (std::string(40, 'e') + ".torrent");
  write_file(odd, "not a torrent");
  const auto kept = store.list();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(store.forget_unused(kept, {held.info_hash}, *named_path + "\n gid=00000000000000d1\n"),
            1u);
  EXPECT_TRUE(std::filesystem::exists(*held_path));
  EXPECT_TRUE(std::filesystem::exists(*named_path));
  EXPECT_FALSE(std::filesystem::exists(*gone_path));
  EXPECT_TRUE(std::filesystem::exists(odd));
}

}  // namespace
}  // namespace vantoro
