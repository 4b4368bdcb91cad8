#include "services/tasks/view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "services/tasks/history_record.h"

namespace kestrune::monitor {
namespace {

using nlohmann::json;

aria2::Aria2Task task_from(json value) {
  if (!value.contains("gid")) value["gid"] = "00000000000000a1";
  if (!value.contains("status")) value["status"] = "complete";
  for (const char* key : {"totalLength", "completedLength", "uploadLength", "downloadSpeed",
                          "uploadSpeed", "connections"}) {
    if (!value.contains(key)) value[key] = "0";
  }
  if (!value.contains("dir")) value["dir"] = "/data/x";
  if (!value.contains("files")) value["files"] = json::array();
  const std::string shown = value.dump();
  auto task = aria2::aria2_task_from_value(std::move(value));
  EXPECT_TRUE(task.has_value()) << shown;
  return task ? *task : aria2::Aria2Task{};
}

json file(const std::string& path, json uris = json::array()) {
  json list = json::array();
  for (const auto& u : uris) list.push_back({{"uri", u}, {"status", "used"}});
  return {{"index", "1"},       {"path", path}, {"length", "100"}, {"completedLength", "100"},
          {"selected", "true"}, {"uris", list}};
}

TEST(MonitorTaskView, NameRules) {
  struct Case {
    json task;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{{"bittorrent", {{"info", {{"name", "Album"}}}}},
        {"files", json::array({file("/data/x/track1.flac")})}},
       "Album"},
      {{{"files", json::array({file("/data/x/report.pdf")})}}, "report.pdf"},
      {{{"files", json::array({file("")})}}, "Unknown"},
      {json::object(), "Unknown"},
      {{{"files", json::array({file("C:\\dl\\file.bin")})}}, "file.bin"},
      {{{"files", json::array({file("/data/x/")})}}, "x"},
      // A download that failed before its file was named keeps its link's name.
      {{{"files", json::array({file("", {"http://127.0.0.1:8080/files/report%20v2.pdf?x=1"})})}},
       "report v2.pdf"},
      {{{"files", json::array({file("", {"http://127.0.0.1:8080/"})})}}, "127.0.0.1"},
      {{{"files", json::array({file("", {"ed2k://|file|Big%20Disk.iso|100|0123|/"})})}},
       "Big Disk.iso"},
      {{{"files", json::array({file("", {"not a link"})})}}, "Unknown"},
      // A metadata fetch is named by its magnet link.
      {{{"files", json::array({file("[METADATA]magnet:?xt=urn:btih:abc&dn=Big+Album")})}},
       "Big Album"},
      {{{"files", json::array({file("[METADATA]0123abcd")})}}, "0123abcd"},
      // A multi-file task is named by its top directory.
      {{{"dir", "/data/dl/"},
        {"files", json::array({file("/data/dl/Show/e1.mkv"), file("/data/dl/Show/e2.mkv")})}},
       "Show"},
      {{{"files", json::array({file("plain")})}}, "plain"},
      // An empty info name falls back to the path.
      {{{"bittorrent", {{"info", {{"name", ""}}}}}, {"files", json::array({file("/d/a.iso")})}},
       "a.iso"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitor_task_view(task_from(c.task)).name, c.name) << c.task.dump();
  }
}

TEST(MonitorTaskView, SharingTimeAndKind) {
  auto bt = [](const std::string& finished) {
    return task_from({{"bittorrent", {{"finishedTime", finished}}}});
  };
  EXPECT_EQ(monitor_task_view(bt("0")).sharing_time, std::nullopt);
  EXPECT_EQ(monitor_task_view(bt("+42")).sharing_time, "42");
  EXPECT_EQ(monitor_task_view(bt("0042")).sharing_time, "42");
  EXPECT_EQ(monitor_task_view(bt("x")).sharing_time, std::nullopt);
  EXPECT_EQ(monitor_task_view(bt("-3")).sharing_time, std::nullopt);
  // The BitTorrent value wins even when it does not read.
  auto both =
      task_from({{"bittorrent", {{"finishedTime", "nope"}}}, {"ed2k", {{"sharingTime", "9"}}}});
  EXPECT_EQ(monitor_task_view(both).sharing_time, std::nullopt);
  auto ed2k = task_from({{"ed2k", {{"sharingTime", "9"}}}});
  EXPECT_EQ(monitor_task_view(ed2k).sharing_time, "9");

  auto seeding =
      task_from({{"status", "active"}, {"seeder", "true"}, {"bittorrent", json::object()}});
  EXPECT_EQ(monitor_task_view(seeding).sharing_kind, "bt");
  auto ed2k_seed = task_from({{"status", "active"}, {"seeder", "true"}, {"ed2k", json::object()}});
  EXPECT_EQ(monitor_task_view(ed2k_seed).sharing_kind, "ed2k");
  auto paused =
      task_from({{"status", "paused"}, {"seeder", "true"}, {"bittorrent", json::object()}});
  EXPECT_EQ(monitor_task_view(paused).sharing_kind, std::nullopt);
  auto plain = task_from({{"status", "active"}, {"seeder", "true"}});
  EXPECT_EQ(monitor_task_view(plain).sharing_kind, std::nullopt);
}

TEST(MonitorTaskView, OptionalTextsAndPayload) {
  auto task = task_from({{"status", "error"},
                         {"errorCode", ""},
                         {"errorMessage", "boom"},
                         {"infoHash", ""},
                         {"ed2k", {{"ed2kLink", "ed2k://|file|a|1|h|/"}, {"hash", ""}}},
                         {"files", json::array({file("/d/a", json::array({"http://h/a"}))})}});
  auto view = monitor_task_view(task);
  EXPECT_EQ(view.error_code, "");  // kept, also when empty
  EXPECT_EQ(view.error_message, "boom");
  EXPECT_EQ(view.info_hash, std::nullopt);
  EXPECT_EQ(view.ed2k_hash, std::nullopt);
  EXPECT_EQ(view.ed2k_link, "ed2k://|file|a|1|h|/");
  EXPECT_TRUE(view.is_ed2k);
  EXPECT_FALSE(view.is_bt);
  ASSERT_EQ(view.files.size(), 1u);
  EXPECT_EQ(view.files[0].uris, std::vector<std::string>{"http://h/a"});

  EXPECT_EQ(lifecycle_payload(view),
            json::parse(R"({"gid":"00000000000000a1","name":"a","status":"error","errorCode":"",)"
                        R"("errorMessage":"boom","dir":"/data/x","totalLength":"0",)"
                        R"("completedLength":"0","infoHash":null,"magnetLink":null,)"
                        R"("sharingTime":null,"ed2kLink":"ed2k://|file|a|1|h|/","ed2kHash":null,)"
                        R"("isBt":false,"isEd2k":true,"sharingKind":null})"));
  auto media = task_from({{"media",
                           {{"state", "done"},
                            {"protocol", "hls"},
                            {"live", "false"},
                            {"duration", "10"},
                            {"completedDuration", "0"},
                            {"downloadedLength", "0"},
                            {"lengthKnown", "true"},
                            {"error", ""},
                            {"tracks", json::array()}}}});
  const json with_media = lifecycle_payload(monitor_task_view(media));
  ASSERT_TRUE(with_media.contains("media"));
  EXPECT_EQ(with_media["media"]["state"], "done");
  EXPECT_EQ(with_media["media"]["protocol"], "hls");
}

TEST(MonitorTaskView, DiskFailuresReadInWords) {
  struct Case {
    std::optional<std::string> code;
    std::string message;
    std::optional<std::string> words;
  };
  const std::vector<Case> cases = {
      {"9", "Not enough disk space", "The disk is full"},
      {"1", "Failed to write into the file /data/x/a, cause: No space left on device",
       "The disk is full"},
      {"16", "Failed to open the file /data/x/a, cause: Read-only file system",
       "The folder /data/x cannot be written"},
      {"16", "Failed to make the directory /data/x, cause: Permission denied",
       "The folder /data/x cannot be written"},
      {"3", "The response status is not successful. status=404", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disk_failure_words(c.code, c.message, "/data/x"), c.words) << c.message;
  }
  // Where the message does not say which, a writable folder with room gives no
  // guess, and one that does not exist neither.
  const auto here = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(disk_failure_words("17", "Write disk cache flush failure index=4", here), std::nullopt);
  EXPECT_EQ(disk_failure_words("17", "Download aborted.", "/no/such/folder"), std::nullopt);

  // Only a failed task's message changes; the engine's code stays.
  auto failed = monitor_task_view(task_from({{"status", "error"},
                                             {"errorCode", "9"},
                                             {"errorMessage", "Write disk cache flush failure"}}));
  EXPECT_EQ(failed.error_message, "The disk is full");
  EXPECT_EQ(failed.error_code, "9");
  const auto record =
      build_history_record_at(failed, kTagError, std::nullopt, "2026-01-01T00:00:00Z");
  EXPECT_NE(record.meta.value_or("").find("\"errorMessage\":\"The disk is full\""),
            std::string::npos);
}

TEST(BuildHistoryRecord, PlainDownload) {
  auto task = task_from(
      {{"totalLength", "2048"},
       {"completedLength", "2048"},
       {"files", json::array({file("/data/x/report.pdf", json::array({"http://h/report.pdf"}))})}});
  const std::string now = "2026-01-02T03:04:05.5+00:00";
  auto record = build_history_record_at(monitor_task_view(task), kTagComplete, std::nullopt, now);
  EXPECT_EQ(record.id, std::nullopt);
  EXPECT_EQ(record.gid, "00000000000000a1");
  EXPECT_EQ(record.name, "report.pdf");
  EXPECT_EQ(record.uri, "http://h/report.pdf");
  EXPECT_EQ(record.dir, "/data/x");
  EXPECT_EQ(record.total_length, 2048);
  EXPECT_EQ(record.status, "complete");
  EXPECT_EQ(record.task_type, "uri");
  EXPECT_EQ(record.added_at, now);
  EXPECT_EQ(record.completed_at, now);
  EXPECT_EQ(record.created_at, std::nullopt);
  EXPECT_EQ(record.meta,
            R"({"completedLength":"2048","files":[{"completedLength":"100","index":"1",)"
            R"("length":"100","path":"/data/x/report.pdf","selected":"true",)"
            R"("uris":["http://h/report.pdf"]}]})");

  auto with_birth =
      build_history_record_at(monitor_task_view(task), kTagError, "2025-05-05 10:00:00", now);
  EXPECT_EQ(with_birth.added_at, "2025-05-05 10:00:00");
  EXPECT_EQ(with_birth.status, "error");
  EXPECT_EQ(build_history_record_at(monitor_task_view(task), "other", std::nullopt, now).status,
            "unknown");
  EXPECT_EQ(
      build_history_record_at(monitor_task_view(task), kTagP2pDownloadComplete, std::nullopt, now)
          .status,
      "complete");
}

TEST(BuildHistoryRecord, TorrentMetaAndTypes) {
  auto task = task_from({{"infoHash", "abcd"},
                         {"bittorrent",
                          {{"info", {{"name", "Album"}}},
                           {"announceList", json::array({json::array({"http://t/a"})})},
                           {"magnetLink", "magnet:?xt=urn:btih:abcd"},
                           {"finishedTime", "+42"}}},
                         {"files", json::array({file("/d/Album/1.flac")})}});
  auto record = build_history_record(monitor_task_view(task), kTagComplete, std::nullopt);
  EXPECT_EQ(record.name, "Album");
  EXPECT_EQ(record.task_type, "bt");
  EXPECT_EQ(record.uri, std::nullopt);
  auto meta = json::parse(*record.meta);
  EXPECT_EQ(meta["announceList"], json::array({json::array({"http://t/a"})}));
  EXPECT_EQ(meta["infoHash"], "abcd");
  EXPECT_EQ(meta["magnetLink"], "magnet:?xt=urn:btih:abcd");
  EXPECT_EQ(meta["sharingTime"], "42");
  // Both times are one instant, RFC 3339 in UTC.
  EXPECT_EQ(record.added_at, record.completed_at);
  EXPECT_TRUE(record.completed_at->ends_with("+00:00"));
  EXPECT_EQ(record.completed_at->at(10), 'T');

  auto media = task_from({{"media",
                           {{"state", "done"},
                            {"protocol", "hls"},
                            {"live", "false"},
                            {"duration", "10"},
                            {"completedDuration", "0"},
                            {"downloadedLength", "0"},
                            {"lengthKnown", "true"},
                            {"error", ""},
                            {"tracks", json::array()}}},
                          {"bittorrent", json::object()}});
  EXPECT_EQ(build_history_record(monitor_task_view(media), kTagComplete, std::nullopt).task_type,
            "media");
  EXPECT_TRUE(
      json::parse(*build_history_record(monitor_task_view(media), kTagComplete, std::nullopt).meta)
          .contains("media"));
  auto ed2k = task_from({{"ed2k", json::object()}});
  EXPECT_EQ(build_history_record(monitor_task_view(ed2k), kTagComplete, std::nullopt).task_type,
            "ed2k");
}

TEST(BuildHistoryRecord, TotalLengthParsing) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {{"abc", std::nullopt},
                                   {"007", 7},
                                   {"+5", 5},
                                   {"-5", -5},
                                   {"", std::nullopt},
                                   {"+-5", std::nullopt},
                                   {"5x", std::nullopt},
                                   {"9223372036854775807", INT64_MAX},
                                   {"9223372036854775808", std::nullopt},
                                   {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    auto task = task_from({{"totalLength", c.text}});
    EXPECT_EQ(build_history_record_at(monitor_task_view(task), kTagComplete, std::nullopt, "t")
                  .total_length,
              c.value)
        << c.text;
  }
}

}  // namespace
}  // namespace kestrune::monitor
