/*
 * Checks how seeding torrents are carried in aria2c's session file: a status and its options
 * become an entry, and entries are then written into the saved text or taken out of it. The first
 * test covers the building step, the second the file step with a hand-built entry, so a failure
 * points at one of the two. Both work on files under the sandbox's tmp_.
 */
#include "vantoro/bt_seeding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"
#include "vantoro/torrent_maker.h"

namespace vantoro {
namespace {

using kestrune::testing::read_file;
using kestrune::testing::write_file;

class BtSeedingTest : public kestrune::testing::SandboxTest {};

TEST_F(BtSeedingTest, OnlySeedingTorrentsWithAKeptTorrentFileMakeAnEntry) {
  const auto dir = tmp_.path() / "dl";
  const auto torrent = kestrune::testing::make_torrent("x.bin", {{{}, "payload"}});
  // aria2c names the kept torrent by the SHA-1 of the upload, not by its info hash.
  const std::string kept = "0123456789abcdef0123456789abcdef01234567.torrent";
  write_file(dir / kept, torrent.metainfo);
  // Named like a kept torrent but not decodable: the match has to come from the content, so this
  // file must be passed over.
  write_file(dir / "fedcba9876543210fedcba9876543210fedcba98.torrent", "not a torrent");
  const nlohmann::json options{{"dir", dir.string()}, {"seed-time", "600"}, {"pause", "false"}};
  const nlohmann::json seeding{{"gid", "00000000000000a1"},
                               {"bittorrent", nlohmann::json::object()},
                               {"seeder", "true"},
                               {"infoHash", torrent.info_hash},
                               {"dir", dir.string()}};
  const auto entry = seeding_entry(seeding, options);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->torrent_path, (dir / kept).string());
  using Options = std::vector<std::pair<std::string, std::string>>;
  // Order counts in this comparison. pause is left out though the options have it, and
  // check-integrity is added though they do not.
  EXPECT_EQ(entry->options, (Options{{"gid", "00000000000000a1"},
                                     {"dir", dir.string()},
                                     {"seed-time", "600"},
                                     {"check-integrity", "true"}}));
  nlohmann::json downloading = seeding;
  downloading["seeder"] = "false";
  EXPECT_FALSE(seeding_entry(downloading, options).has_value());
  nlohmann::json magnet = seeding;
  magnet["infoHash"] = std::string(40, 'f');  // no torrent file kept
  EXPECT_FALSE(seeding_entry(magnet, options).has_value());
}

TEST_F(BtSeedingTest, EntriesAreAddedOnceAndTakenOutWhenTheyStopSeeding) {
  const auto session = tmp_.path() / "download.session";
  const std::string saved = "http://h/a.bin\n gid=00000000000000b1\n pause=true\n";
  write_file(session, saved);
  const SeedingEntry entry{"00000000000000a1",
                           "/dl/abcd.torrent",
                           {{"gid", "00000000000000a1"}, {"check-integrity", "true"}}};
  const std::string with =
      saved + "/dl/abcd.torrent\n gid=00000000000000a1\n check-integrity=true\n";
  EXPECT_EQ(add_seeding_entries(session, {entry}), true);
  EXPECT_EQ(read_file(session), with);
  // The result tells whether the file changed: the entry is already there, so nothing is
  // duplicated.
  EXPECT_EQ(add_seeding_entries(session, {entry}), false);
  EXPECT_EQ(read_file(session), with);
  struct stat st {};
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With nothing to add and one gid to take out, the URI line goes together with its option lines.
  EXPECT_EQ(add_seeding_entries(session, {}, {"00000000000000a1"}), true);
  EXPECT_EQ(read_file(session), saved);
}

}  // namespace
}  // namespace vantoro
