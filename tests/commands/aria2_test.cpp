// The aria2_ commands through the dispatcher against the scripted engine:
// argument decoding, the media guard of option changes, the BitTorrent
// session read-back, statistics, removal and the purge.

#include "commands/aria2.h"

#include <gtest/gtest.h>

#include "database/history.h"
#include "services/tasks/task_fixture.h"

namespace kestrune::commands {
namespace {

using nlohmann::json;
using testing::engine_task;
using testing::ScriptedReply;

// Adds no members: the scripted engine, the shell, the database handle and the helpers used below
// are inherited, and the class only gives these tests a suite name of their own.
class Aria2CommandsTest : public testing::TaskServiceTest {};

// One accepted list shows how both spellings of an entry reach the engine; then entries with one
// fault each are refused before any request goes out.
TEST_F(Aria2CommandsTest, TrackerEntriesAreReadAsObjectsOrPairs) {
  engine_.on("aria2.replaceBtTrackers", ScriptedReply::result("OK"));
  EXPECT_EQ(ok("aria2_replace_bt_trackers",
               {{"gid", "g1"},
                {"trackers", json::array({{{"url", "http://a/ann"}, {"tier", 0}, {"x", 1}},
                                          json::array({"udp://b:80", 2}),
                                          {{"url", "http://a/ann"}, {"tier", 255}}})}}),
            "OK");
  EXPECT_EQ(engine_.requests_for("aria2.replaceBtTrackers")[0].params[1],
            json::parse(R"([{"tier":0,"url":"http://a/ann"},{"tier":2,"url":"udp://b:80"},
                            {"tier":255,"url":"http://a/ann"}])"));

  // 256 and -1 lie just outside the accepted tiers 0 to 255, and 1.5 is in range but no integer.
  // The rest lack a field, have the wrong number of elements or are a bare string.
  for (const json& bad : {json{{"url", "u"}, {"tier", 256}}, json{{"url", "u"}, {"tier", -1}},
                          json{{"url", "u"}, {"tier", 1.5}}, json{{"url", "u"}}, json{{"tier", 1}},
                          json::array({"u"}), json::array({"u", 1, 2}), json("u")}) {
    SCOPED_TRACE(bad.dump());
    // The braces around bad build a one-element list only because no entry here is a pair that
    // starts with a string; nlohmann would read such a pair as a key and its value and make an
    // object.
    auto refused = err("aria2_replace_bt_trackers", {{"gid", "g1"}, {"trackers", {bad}}});
    // Must stop the test on failure, as get<std::string>() throws when the refusal is not a
    // string.
    ASSERT_TRUE(refused.is_string());
    EXPECT_TRUE(refused.get<std::string>().starts_with(
        "invalid args `trackers` for command `aria2_replace_bt_trackers`: "))
        << refused;
  }
  // The one request is the accepted list from above, so a refused list is not sent on in part.
  EXPECT_EQ(engine_.requests_for("aria2.replaceBtTrackers").size(), 1u);
}

// Pins the whole text of each refusal, where the test above checks only its beginning.
TEST_F(Aria2CommandsTest, RefusedTrackerEntriesNameTheirFault) {
  const std::string prefix = "invalid args `trackers` for command `aria2_replace_bt_trackers`: ";
  // The first fault found is the one named: an empty object lacks both fields but reports url, and
  // [null, 1] fails on its first element. ["u", 300] gets past the url and fails on the tier, with
  // the same words as the object form.
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"url", "u"}, {"tier", 256}}, "invalid value: integer `256`, expected u8"},
      {json{{"url", "u"}, {"tier", -1}}, "invalid value: integer `-1`, expected u8"},
      {json{{"url", "u"}, {"tier", 1.5}}, "invalid type: floating point `1.5`, expected u8"},
      {json{{"url", "u"}, {"tier", "1"}}, "invalid type: string \"1\", expected u8"},
      {json{{"url", "u"}, {"tier", nullptr}}, "invalid type: null, expected u8"},
      {json{{"url", 5}, {"tier", 1}}, "invalid type: integer `5`, expected a string"},
      {json{{"url", "u"}}, "missing field `tier`"},
      {json{{"tier", 1}}, "missing field `url`"},
      {json::object(), "missing field `url`"},
      {json::array(), "invalid length 0, expected struct Aria2BtTrackerConfig with 2 elements"},
      {json::array({"u"}),
       "invalid length 1, expected struct Aria2BtTrackerConfig with 2 elements"},
      {json::array({"u", 1, 2}), "invalid length 3, expected fewer elements in array"},
      {json::array({"u", 300}), "invalid value: integer `300`, expected u8"},
      {json::array({nullptr, 1}), "invalid type: null, expected a string"},
      {json("u"), "invalid type: string \"u\", expected struct Aria2BtTrackerConfig"},
      {json(nullptr), "invalid type: null, expected struct Aria2BtTrackerConfig"},
  };
  for (const auto& [bad, reason] : cases) {
    SCOPED_TRACE(bad.dump());
    // json::array is spelled out because of ["u", 300]: plain braces around that pair would give
    // the object {"u": 300} instead of a list holding one entry.
    EXPECT_EQ(err("aria2_replace_bt_trackers", {{"gid", "g1"}, {"trackers", json::array({bad})}}),
              json(prefix + reason));
  }
  // Here the list itself has the wrong type, so the text speaks of a sequence and not of an entry.
  EXPECT_EQ(err("aria2_replace_bt_trackers", {{"gid", "g1"}, {"trackers", json::object()}}),
            json(prefix + "invalid type: map, expected a sequence"));
  EXPECT_TRUE(engine_.requests_for("aria2.replaceBtTrackers").empty());
}

// Calls whose reply comes back as the engine gave it, apart from the file list, which gains a key.
// The last step does the same for an engine error.
TEST_F(Aria2CommandsTest, SimpleCommandsPassTheEnginesReplyOn) {
  engine_.on("aria2.getVersion", ScriptedReply::result({{"version", "1.36.0"}}));
  engine_.on("aria2.getOption", ScriptedReply::result({{"dir", "/d"}}));
  engine_.on("aria2.saveSession", ScriptedReply::result("OK"));
  engine_.on("aria2.removeDownloadResult", ScriptedReply::result("OK"));
  engine_.on("aria2.forceBtRecheck", ScriptedReply::result("OK"));
  engine_.on("aria2.replaceBtWebSeeds", ScriptedReply::result("OK"));
  engine_.on("aria2.addBtPeers", ScriptedReply::result({{"added", 2}, {"failed", 1}}));
  engine_.on("aria2.getFiles", ScriptedReply::result(json::array({{{"index", "1"},
                                                                   {"path", "/d/a"},
                                                                   {"length", "3"},
                                                                   {"completedLength", "3"},
                                                                   {"selected", "true"},
                                                                   {"uris", json::array()}}})));
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(ok("aria2_get_version"), (json{{"version", "1.36.0"}}));
  EXPECT_EQ(ok("aria2_get_option", {{"gid", "g"}}), (json{{"dir", "/d"}}));
  EXPECT_EQ(ok("aria2_save_session"), "OK");
  EXPECT_EQ(ok("aria2_remove_download_result", {{"gid", "g"}}), "OK");
  EXPECT_EQ(ok("aria2_force_bt_recheck", {{"gid", "g"}}), "OK");
  // An empty list is a valid argument and does not count as a missing one.
  EXPECT_EQ(ok("aria2_replace_bt_web_seeds", {{"gid", "g"}, {"webSeeds", json::array()}}), "OK");
  EXPECT_EQ(ok("aria2_add_bt_peers", {{"gid", "g"}, {"peers", {"127.0.0.1:1"}}}),
            (json{{"added", 2}, {"failed", 1}}));
  // The scripted file has no priority, yet the answer carries the key with null, so the page finds
  // the same keys whether or not the engine reports one.
  EXPECT_EQ(ok("aria2_get_files", {{"gid", "g"}}),
            json::parse(R"([{"index":"1","path":"/d/a","length":"3","completedLength":"3",
                             "selected":"true","priority":null,"uris":[]}])"));
  // None of these calls announces a change of the task list, not even the removal of a result.
  EXPECT_TRUE(shell_->events_named("tasks:changed").empty());

  // Takes the place of the getOption reply scripted at the top. The error's code and message
  // arrive under Rpc, and data is null because the engine sent none.
  engine_.on("aria2.getOption", ScriptedReply::error(1, "GID g is not found"));
  EXPECT_EQ(err("aria2_get_option", {{"gid", "g"}}),
            (json{{"Rpc", {{"code", 1}, {"message", "GID g is not found"}, {"data", nullptr}}}}));
}

// The room for a list's text is sized from the list before: one task whose
// view runs to megabytes must not make the next list of thousands of tasks
// ask for its room by the gigabyte.
TEST_F(Aria2CommandsTest, AListAfterOneHugeTaskViewIsWrittenWhole) {
  // A folder name of just over 10,000 characters in 1,000 paths makes about 10 MB of text for a
  // single task. Taking that as the size of every task would mean some 50 GB for the list of 5,000
  // that follows.
  const std::string dir = "/downloads/" + std::string(10000, 'd');
  json files = json::array();
  for (int i = 1; i <= 1000; ++i) {
    files.push_back({{"index", std::to_string(i)},
                     {"path", dir + "/" + std::to_string(i)},
                     {"length", "1"},
                     {"completedLength", "0"},
                     {"selected", "true"},
                     {"uris", json::array()}});
  }
  json many = json::array();
  for (int i = 0; i < 5000; ++i) many.push_back(engine_task("g" + std::to_string(i), "active"));
  // The two replies are used up in the order they are queued, so the huge view has to come first
  // for the second call to size its room from it.
  engine_.on_next(
      "aria2.tellActive",
      ScriptedReply::result(json::array({engine_task("t1", "active", {{"files", files}})})));
  engine_.on_next("aria2.tellActive", ScriptedReply::result(many));

  const json huge = ok("aria2_fetch_active_task_list");
  // Has to stop the test on a wrong size, since indexing a const json array past its end is
  // undefined.
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0]["files"].size(), 1000u);
  const json list = ok("aria2_fetch_active_task_list");
  ASSERT_EQ(list.size(), 5000u);
  // The last of the 5,000 entries is there under its own gid, so the list was not cut short.
  EXPECT_EQ(list[4999]["gid"], "g4999");
}

// Walks through the guard: the option names decide whether the task's status is asked for at all,
// and the status then decides whether the change goes on to the engine.
TEST_F(Aria2CommandsTest, MediaOptionsNeedAPausedMediaTask) {
  engine_.on("aria2.changeOption", ScriptedReply::result("OK"));
  const json media = json::parse(R"({"state":"downloading","protocol":"hls","live":"false",
      "duration":"10","completedDuration":"1","downloadedLength":"5","lengthKnown":"true",
      "error":"","tracks":[]})");
  const json media_task = engine_task("m", "active", {{"media", media}});

  // No media key: no status check.
  EXPECT_EQ(ok("aria2_change_option", {{"gid", "m"}, {"options", {{"max-download-limit", "1M"}}}}),
            "OK");
  EXPECT_EQ(ok("aria2_change_option", {{"gid", "m"}, {"options", json::object()}}), "OK");
  // Neither name counts as a media option: mediafoo has no hyphen after the word, and x-media-y
  // does not start with it.
  EXPECT_EQ(ok("aria2_change_option", {{"gid", "m"}, {"options", {{"mediafoo", "1"}}}}), "OK");
  EXPECT_EQ(ok("aria2_change_option", {{"gid", "m"}, {"options", {{"x-media-y", "1"}}}}), "OK");
  EXPECT_EQ(engine_.requests_for("aria2.tellStatus").size(), 0u);

  engine_.on("aria2.tellStatus", ScriptedReply::result(media_task));
  // Both the bare word and a name with the media- prefix set off the check, and the active media
  // task is refused.
  for (const char* key : {"media-format", "media"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(err("aria2_change_option", {{"gid", "m"}, {"options", {{key, "mp4"}}}}),
              (json{{"Aria2", "Pause media before changing its selection"}}));
  }
  // The four changes are the ones without a media option, the empty set among them; the two
  // refused ones did not get through.
  EXPECT_EQ(engine_.requests_for("aria2.changeOption").size(), 4u);

  // Differs from the refused task in its status alone, so the pause is what lets the same option
  // pass.
  json paused = media_task;
  paused["status"] = "paused";
  engine_.on("aria2.tellStatus", ScriptedReply::result(paused));
  EXPECT_EQ(ok("aria2_change_option", {{"gid", "m"}, {"options", {{"media-format", "mp4"}}}}),
            "OK");
  // This task is active too but was built without a media view, so it needs no pause.
  engine_.on("aria2.tellStatus", ScriptedReply::result(engine_task("p", "active")));
  EXPECT_EQ(ok("aria2_change_option", {{"gid", "p"}, {"options", {{"media-format", "mp4"}}}}),
            "OK");

  // When the status cannot be read the change is not attempted, and the caller gets the engine's
  // error from the lookup.
  engine_.on("aria2.tellStatus", ScriptedReply::error(1, "GID x is not found"));
  EXPECT_TRUE(
      err("aria2_change_option", {{"gid", "x"}, {"options", {{"media", "1"}}}}).contains("Rpc"));
  // Four from before plus the paused task and the one without media make six; the failed lookup
  // adds none.
  EXPECT_EQ(engine_.requests_for("aria2.changeOption").size(), 6u);
}

// A change of listen-port is followed by a request for the session status, while a speed limit is
// not. The read-back serves diagnostics only, so its failure must not turn a change already made
// into an error.
TEST_F(Aria2CommandsTest, SessionKeysAreFollowedByASessionReadBack) {
  // Has to exist before the commands run, or the lines counted below would be missed.
  testing::CapturedLog logs;
  engine_.on("aria2.changeGlobalOption", ScriptedReply::result("OK"));
  EXPECT_EQ(ok("aria2_change_global_option", {{"options", {{"max-overall-download-limit", "0"}}}}),
            "OK");
  EXPECT_EQ(engine_.requests_for("aria2.getBtSessionStatus").size(), 0u);

  // The engine without session status: the change still succeeds.
  engine_.on("aria2.getBtSessionStatus",
             ScriptedReply::error(1, "not reported", json{{"kind", "unsupported"}}));
  EXPECT_EQ(ok("aria2_change_global_option", {{"options", {{"listen-port", "6881"}}}}), "OK");
  EXPECT_EQ(engine_.requests_for("aria2.getBtSessionStatus").size(), 1u);
  // The failed read-back leaves just this debug line; the caller sees the plain OK.
  EXPECT_EQ(logs.count(log::Level::Debug, "kestrune_lib::commands::aria2",
                       "aria2:bt-session diagnostics unavailable after option update: "),
            1u);

  // Options must be an object. An array or a text is refused with a plain string, the form of
  // argument errors, where failures of a command arrive as an object with a named kind.
  EXPECT_TRUE(err("aria2_change_global_option", {{"options", json::array()}}).is_string());
  EXPECT_TRUE(err("aria2_change_global_option", {{"options", "x"}}).is_string());
}

// The reply is cut down to six known keys: extra is dropped, and the numbers stay the texts the
// engine sent.
TEST_F(Aria2CommandsTest, GlobalStatIsSixTexts) {
  engine_.on("aria2.getGlobalStat", ScriptedReply::result({{"downloadSpeed", "1"},
                                                           {"uploadSpeed", "2"},
                                                           {"numActive", "3"},
                                                           {"numWaiting", "4"},
                                                           {"numStopped", "5"},
                                                           {"numStoppedTotal", "6"},
                                                           {"extra", "x"}}));
  EXPECT_EQ(ok("aria2_get_global_stat"), (json{{"downloadSpeed", "1"},
                                               {"uploadSpeed", "2"},
                                               {"numActive", "3"},
                                               {"numWaiting", "4"},
                                               {"numStopped", "5"},
                                               {"numStoppedTotal", "6"}}));
}

TEST_F(Aria2CommandsTest, ForceRemoveLogsAndDropsTheStartMark) {
  testing::CapturedLog logs;
  // Sets the mark the command has to drop; without it the check for no pending start could pass
  // with nothing done.
  run(tasks::policy_insert_gid(state().policy, "g1"));
  engine_.on("aria2.forceRemove", ScriptedReply::result("g1"));
  EXPECT_EQ(ok("aria2_force_remove", {{"gid", "g1"}}), "g1");
  EXPECT_FALSE(run(tasks::is_start_pending(state().policy, "g1")));
  EXPECT_EQ(logs.count(log::Level::Info, "kestrune_lib::commands::aria2", "aria2:remove gid=g1"),
            1u);
}

// The order shows in the failures: a history that cannot be cleared ends the command before the
// engine is asked, whereas an engine failure after the clearing still counts as success.
TEST_F(Aria2CommandsTest, PurgeClearsTheHistoryFirstAndForgivesTheEngine) {
  // Without a database nothing reaches the engine.
  EXPECT_EQ(err("aria2_purge_task_records"), (json{{"Database", "Database is unavailable"}}));
  // Counts requests of all methods, so no other call slipped out ahead of the database error
  // either.
  EXPECT_EQ(engine_.request_count(), 0u);

  open_database();
  database::HistoryRecord record;
  record.gid = "h1";
  record.name = "a.iso";
  record.status = "complete";
  ASSERT_TRUE(run(database::upsert_history_record(*db_, record)).has_value());

  testing::CapturedLog logs;
  engine_.on("aria2.purgeDownloadResult", ScriptedReply::result("OK"));
  // Success is a JSON null; the engine's OK is not passed on.
  EXPECT_EQ(ok("aria2_purge_task_records"), nullptr);
  EXPECT_EQ(engine_.requests_for("aria2.purgeDownloadResult").size(), 1u);
  EXPECT_TRUE(run(database::list_history_records(*db_, std::nullopt)).value().empty());

  // The first purge emptied the table, so the record is written again to give the second one
  // something to clear.
  ASSERT_TRUE(run(database::upsert_history_record(*db_, record)).has_value());
  // The engine call now fails: the answer is still null, the history is empty, and the failure
  // shows only as a debug line.
  engine_.on("aria2.purgeDownloadResult", ScriptedReply::drop());
  EXPECT_EQ(ok("aria2_purge_task_records"), nullptr);
  EXPECT_TRUE(run(database::list_history_records(*db_, std::nullopt)).value().empty());
  EXPECT_EQ(logs.count(log::Level::Debug, "kestrune_lib::commands::aria2",
                       "aria2:purge-results engine cleanup failed: "),
            1u);
  // One line for each of the two purges, the one with the engine failure included. The run without
  // a database came before the capture started and is not part of this count.
  EXPECT_EQ(logs.count(log::Level::Info, "kestrune_lib::commands::aria2", "aria2:purge-results"),
            2u);
}

// Lengths and indexes stay texts, and an empty infoHashV2 is kept as an empty text instead of
// being left out.
TEST_F(Aria2CommandsTest, InspectionIsReturnedAsTexts) {
  engine_.on("aria2.inspectTorrent",
             ScriptedReply::result(
                 {{"name", "n"},
                  {"mode", "single"},
                  {"infoHashV1", "aa"},
                  {"infoHashV2", ""},
                  {"totalLength", "5"},
                  {"files", json::array({{{"index", "1"}, {"path", "n"}, {"length", "5"}}})}}));
  EXPECT_EQ(ok("aria2_inspect_torrent", {{"torrent", "AAAA"}}),
            json::parse(R"({"name":"n","mode":"single","infoHashV1":"aa","infoHashV2":"",
                            "totalLength":"5","files":[{"index":"1","path":"n","length":"5"}]})"));
  // The torrent's text is handed on unchanged as the only parameter.
  EXPECT_EQ(engine_.requests_for("aria2.inspectTorrent")[0].params, json::array({"AAAA"}));

  // The kind from the error's data and its message are carried over under TorrentInspection, so
  // the page can tell the cases apart by kind; the code 1 is not part of the answer.
  engine_.on("aria2.inspectTorrent",
             ScriptedReply::error(1, "not Base64", json{{"kind", "invalidBase64"}}));
  EXPECT_EQ(err("aria2_inspect_torrent", {{"torrent", "!!"}}),
            (json{{"TorrentInspection", {{"kind", "invalidBase64"}, {"message", "not Base64"}}}}));
}

}  // namespace
}  // namespace kestrune::commands
