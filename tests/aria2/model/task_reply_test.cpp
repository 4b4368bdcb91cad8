// The task list the page receives is written straight as text; it must be the
// same JSON value as the task views built as a tree and written the way the
// window bridge writes trees (invalid UTF-8 replaced by U+FFFD).

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "aria2/model/task.h"
#include "record_io/valid_utf8_writer.h"

namespace kestrune::aria2::task_reply_test {
namespace {

using njson = nlohmann::json;

// Dumps before comparing because the tree still holds the raw bytes; with the default strict
// handler, dump would throw on invalid UTF-8. The false argument leaves non-ASCII characters
// unescaped. Parsing the result back gives the repaired strings as a value to compare.
njson tree_reply(const std::vector<Aria2Task>& tasks) {
  njson list = njson::array();
  for (const auto& task : tasks) list.push_back(aria2_task_to_value(task));
  return njson::parse(list.dump(-1, ' ', false, njson::error_handler_t::replace));
}

std::string text_reply(const std::vector<Aria2Task>& tasks) {
  std::string out;
  kestrune::record_io::write_valid_utf8_text(out, tasks);
  return out;
}

// Baseline record with one file and one source, half downloaded (524288 of 1048576 bytes). Callers
// change the fields their case is about; the rest stays unset.
Aria2Task plain_task(std::string gid) {
  Aria2Task t;
  t.gid = std::move(gid);
  t.status = "active";
  t.total_length = "1048576";
  t.completed_length = "524288";
  t.upload_length = "0";
  t.download_speed = "81920";
  t.upload_speed = "0";
  t.connections = "4";
  t.dir = "/home/user/Downloads";
  Aria2File file;
  file.index = "1";
  file.path = "/home/user/Downloads/file.iso";
  file.length = "1048576";
  file.completed_length = "524288";
  file.selected = "true";
  file.uris = {{"https://mirror.example.org/file.iso", "used"}};
  t.files.push_back(file);
  return t;
}

struct Row {
  const char* name;
  Aria2Task task;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  out.push_back({"default record", Aria2Task{}});
  out.push_back({"plain download", plain_task("2089b05e00000001")});

  // A quote, a backslash and the control bytes 0x01 and 0x1f need escapes in JSON; 0x7f does not.
  Aria2Task odd = plain_task("quote\"back\\slash\x01\x1f\x7f");
  constexpr char kDirWithNul[] = "/tmp/nul\0byte/\t\n\r\b\f";
  // The explicit length keeps the NUL inside the text and drops the terminator. Building from the
  // pointer alone would stop at /tmp/nul.
  odd.dir = std::string(kDirWithNul, sizeof kDirWithNul - 1);
  // In order: a lone lead byte, a three-byte sequence cut after two, a valid four-byte character,
  // an encoded surrogate, an overlong slash and 0xff, which UTF-8 does not use. How many U+FFFD
  // each bad sequence yields has to agree between the tree and the text.
  odd.files[0].path = "/d/caf\xe9 \xe2\x82 \xf0\x9f\x98\x80 \xed\xa0\x80 \xc0\xaf \xff.bin";
  // U+2028 and U+2029 are valid UTF-8; the second entry has a stray continuation byte and 0xfe.
  odd.files[0].uris = {{"https://h/\xe2\x80\xa8line\xe2\x80\xa9", "used"}, {"\x80", "\xfe"}};
  odd.error_message = "\xe6\x96\x87\xe5\xad\x97\xe5";  // valid, then cut short
  odd.followed_by = std::vector<std::string>{"\xc3", "ok"};
  out.push_back({"odd strings and invalid UTF-8", odd});

  Aria2Task torrent = plain_task("2089b05e0000000a");
  torrent.files[0].uris.clear();
  torrent.files[0].priority = "1";
  Aria2BtInfo bt;
  bt.info = Aria2BtName{"na\xefme"};
  // An empty tier, then a tracker ending in f4 90 80 80, which would encode U+110000, one past the
  // last code point.
  bt.announce_list = std::vector<std::vector<std::string>>{{}, {"udp://t:1337/\xf4\x90\x80\x80"}};
  bt.creation_date = std::numeric_limits<std::uint64_t>::max();
  bt.mode = "single";
  bt.file_selection_state = "awaiting";
  // operation is unset and file is an empty string, so null and empty must stay apart in the
  // output.
  bt.error = Aria2BtError{"3", "tracker", "network", "timed \xa0out", "true", std::nullopt, ""};
  torrent.bittorrent = bt;
  torrent.info_hash = "0123456789abcdef0123456789abcdef01234567";
  torrent.num_seeders = "18446744073709551616";  // past u64: the engine's text as it stands
  torrent.seeder = "false";
  torrent.selection_managed = true;
  torrent.selection_prompt = true;
  out.push_back({"torrent with huge numbers", torrent});

  Aria2Task empty_lists = plain_task("2089b05e00000002");
  empty_lists.files.clear();
  // Set but empty, which must come out as [] and not as the null of an unset list.
  empty_lists.followed_by = std::vector<std::string>{};
  Aria2BtInfo bare;
  bare.announce_list = std::vector<std::vector<std::string>>{};
  empty_lists.bittorrent = bare;
  out.push_back({"empty lists", empty_lists});

  Aria2Task media = plain_task("2089b05e00000003");
  Aria2Media m;
  m.state = "awaiting-selection";
  m.protocol = "hls";
  m.live = "false";
  m.duration = "60";
  m.progress = "0.5";
  m.tracks = {{"v1", "video", "und", "avc1", "1920", "1080", "5000000", "29.97", "true"},
              {"a1", "audio", "d\xe9u", "mp4a", "", "", "128000", "", "false"}};
  media.media = m;
  out.push_back({"media with tracks", media});

  Aria2Task media_bare = plain_task("2089b05e00000004");
  media_bare.media = Aria2Media{};  // no progress: the member is left out
  out.push_back({"media without progress", media_bare});

  Aria2Task ed2k = plain_task("2089b05e00000005");
  Aria2Ed2kInfo info;
  info.hash = "31D6CFE0D16AE931B73C59D7E0C089C0";
  info.name = "\xe2\x82\xac\xe2";
  ed2k.ed2k = info;
  ed2k.status = "error";
  ed2k.error_code = "1";
  ed2k.following = "";
  out.push_back({"ed2k", ed2k});
  return out;
}

TEST(Aria2TaskReply, TextIsTheSameJsonAsTheTreeForEveryRecord) {
  std::vector<Aria2Task> all;
  for (auto& [name, task] : rows()) {
    SCOPED_TRACE(name);
    // This copies the task, so it stays usable whatever the move into all does to the row.
    const std::vector<Aria2Task> one{task};
    const std::string text = text_reply(one);
    njson parsed;
    ASSERT_NO_THROW(parsed = njson::parse(text)) << text;  // parses: valid UTF-8 JSON
    // Comparing parsed values ignores member order, which MembersComeInDeclarationOrder checks on
    // the text.
    EXPECT_EQ(parsed, tree_reply(one));
    all.push_back(std::move(task));
  }
  EXPECT_EQ(njson::parse(text_reply(all)), tree_reply(all));
  EXPECT_EQ(text_reply({}), "[]");
}

TEST(Aria2TaskReply, ReplyWriterGivesTheRecordWritersTextByteForByte) {
  std::vector<Aria2Task> all;
  for (auto& [name, task] : rows()) {
    SCOPED_TRACE(name);
    const std::vector<Aria2Task> one{task};
    std::string reply;
    write_aria2_task_list_reply(reply, one);
    EXPECT_EQ(reply, text_reply(one));
    all.push_back(std::move(task));
  }
  // Long strings, with and without a byte to escape or replace past the first word.
  Aria2Task longer = plain_task(std::string(300, 'g'));
  // 131 bytes with the backslash at offset 100 and the bad byte at 121, so both come after long
  // plain runs.
  longer.dir = std::string(100, 'd') + "\\" + std::string(20, 'e') + "\xff" + std::string(9, 'f');
  longer.files[0].uris.push_back({std::string(64, 'u') + "\"", ""});
  // push_back of an element of the same vector is allowed even when it reallocates. The copy
  // includes the long uri just added.
  longer.files.push_back(longer.files[0]);
  longer.followed_by = std::vector<std::string>{"2089b05e0000000b", "2089b05e0000000c"};
  all.push_back(longer);
  std::string reply;
  write_aria2_task_list_reply(reply, all);
  EXPECT_EQ(reply, text_reply(all));
  reply.clear();
  write_aria2_task_list_reply(reply, {});
  EXPECT_EQ(reply, "[]");
}

TEST(Aria2TaskReply, MembersComeInDeclarationOrder) {
  const std::string text = text_reply({plain_task("2089b05e00000001")});
  EXPECT_TRUE(text.starts_with(R"([{"selectionManaged":false,"selectionPrompt":false,"gid":)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("followedBy":null,"following":null,"belongsTo":null}])")) << text;
}

}  // namespace
}  // namespace kestrune::aria2::task_reply_test
