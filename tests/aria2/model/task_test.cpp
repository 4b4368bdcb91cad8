/*
 * Pins the JSON form of a whole task record: what the readers accept or refuse, and the exact text
 * and tree the writers give back. The small tests build on kRequired, nine members that are enough
 * for a task to be read, and on kRequiredView, the text such a task is written as. The golden test
 * runs kFullTask, with its nested parts, through the text reader and the value reader and expects
 * kFullView from both. The views are wider than the inputs because many unset members appear as
 * null.
 */
#include "aria2/model/task.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

using Task = Aria2Task;

// Has no braces, so that task() can append members. The values hold no comma or brace, which
// view_with relies on when it looks for the end of a value in kRequiredView.
constexpr std::string_view kRequired =
    R"("gid":"2089b05ecca3d829","status":"active","totalLength":"100","completedLength":"40",)"
    R"("uploadLength":"0","downloadSpeed":"10","uploadSpeed":"0","connections":"1","dir":"/d")";

// The view of a task holding only kRequired: 27 members, `media` left out.
constexpr std::string_view kRequiredView =
    R"({"selectionManaged":false,"selectionPrompt":false,"gid":"2089b05ecca3d829",)"
    R"("status":"active","totalLength":"100","completedLength":"40","uploadLength":"0",)"
    R"("downloadSpeed":"10","uploadSpeed":"0","connections":"1","dir":"/d","files":[],)"
    R"("bittorrent":null,"ed2k":null,"infoHash":null,"numSeeders":null,"seeder":null,)"
    R"("bitfield":null,"errorCode":null,"errorMessage":null,"numPieces":null,)"
    R"("pieceLength":null,"verifiedLength":null,"verifyIntegrityPending":null,)"
    R"("followedBy":null,"following":null,"belongsTo":null})";

// The extra text is either empty or starts with a comma, because it lands directly after the value
// of dir.
std::string task(std::string_view extra) {
  return "{" + std::string(kRequired) + std::string(extra) + "}";
}

// kRequiredView with one member's value replaced.
std::string view_with(std::string_view member, std::string_view value) {
  std::string out(kRequiredView);
  // The quotes and colon make the search match a complete member name. The member has to be one
  // that kRequiredView contains, as the position found is used directly.
  const std::string key = "\"" + std::string(member) + "\":";
  const std::size_t at = out.find(key) + key.size();
  std::size_t end = at;
  if (out[at] == '[') {
    // A list runs through its first closing bracket, so the list being replaced must not contain
    // another list.
    end = out.find(']', at) + 1;
  } else {
    // A plain value ends before the next comma, or before the closing brace when the member is
    // belongsTo, the last one.
    end = out.find_first_of(",}", at);
  }
  out.replace(at, end - at, value);
  return out;
}

// Each row pairs an input with either the task's written form or, after ERR, the message. A wrong
// value wins over a missing member: totalLength 5 is reported although gid and status are absent
// too.
TEST(Aria2Task, ReadsFromTextAndValues) {
  // Eleven positional values: two flags, then the nine strings of kRequired. The remaining 17 of
  // the 28 fields get their defaults.
  const std::string nine = R"(false,false,"g","s","1","2","3","4","5","6","/d")";

  // Absent and null are not the same. files and selectionManaged may be left out but refuse null,
  // while media, bittorrent, ed2k and followedBy take null as unset. An empty followedBy stays []
  // in the view. For arrays the length in the error is the index of the first needed element that
  // is missing: [] and [false] both give 2, because the two flags have defaults and gid is at
  // index 2, and seven elements stop at downloadSpeed, index 7. The opening brace and the two
  // flags of kRequiredView take 50 characters, so substr(50) starts at gid.
  check_cases<Task>(
      {
          {task(""), kRequiredView},
          {R"({"gid":"g","totalLength":"1","completedLength":"1","uploadLength":"0",)"
           R"("downloadSpeed":"0","uploadSpeed":"0","connections":"0"})",
           "ERR missing field `status`"},
          {"{}", "ERR missing field `gid`"},
          {R"({"totalLength":5})", "ERR invalid type: integer `5`, expected a string"},
          {R"({"totalLength":null})", "ERR invalid type: null, expected a string"},
          {task(R"(,"selectionManaged":null)"), "ERR invalid type: null, expected a boolean"},
          {task(R"(,"selectionManaged":true,"selectionPrompt":true)"),
           R"({"selectionManaged":true,"selectionPrompt":true,)" +
               std::string(kRequiredView).substr(50)},
          {task(R"(,"verifyIntegrityPending":"true")"),
           view_with("verifyIntegrityPending", R"("true")")},
          {task(R"(,"verifyIntegrityPending":true)"),
           "ERR invalid type: boolean `true`, expected a string"},
          {task(R"(,"files":null)"), "ERR invalid type: null, expected a sequence"},
          {task(R"(,"media":null,"bittorrent":null,"ed2k":null)"), kRequiredView},
          {task(R"(,"followedBy":[])"), view_with("followedBy", "[]")},
          {task(R"(,"followedBy":["a","b"])"), view_with("followedBy", R"(["a","b"])")},
          {task(R"(,"followedBy":null)"), kRequiredView},
          {task(R"(,"followedBy":[1])"), "ERR invalid type: integer `1`, expected a string"},
          {task(R"(,"peers":[{"ip":"1.2.3.4","bitfield":[[[]]]}],"Gid":"x","STATUS":{})"),
           kRequiredView},
          {R"({"Gid":"g","status":"s","totalLength":"1","completedLength":"1",)"
           R"("uploadLength":"0","downloadSpeed":"0","uploadSpeed":"0","connections":"0",)"
           R"("dir":"/d"})",
           "ERR missing field `gid`"},
          {"[]", "ERR invalid length 2, expected struct Aria2Task with 28 elements"},
          {"[false]", "ERR invalid length 2, expected struct Aria2Task with 28 elements"},
          {R"([false,false,"g","s","1","2","3"])",
           "ERR invalid length 7, expected struct Aria2Task with 28 elements"},
          {"[" + nine + "]",
           R"({"selectionManaged":false,"selectionPrompt":false,"gid":"g","status":"s",)"
           R"("totalLength":"1","completedLength":"2","uploadLength":"3","downloadSpeed":"4",)"
           R"("uploadSpeed":"5","connections":"6","dir":"/d","files":[],"bittorrent":null,)"
           R"("ed2k":null,"infoHash":null,"numSeeders":null,"seeder":null,"bitfield":null,)"
           R"("errorCode":null,"errorMessage":null,"numPieces":null,"pieceLength":null,)"
           R"("verifiedLength":null,"verifyIntegrityPending":null,"followedBy":null,)"
           R"("following":null,"belongsTo":null})"},
          {task(R"(,"bittorrent":{"webSeeds":null})"),
           "ERR invalid type: null, expected a sequence"},
          {task(R"(,"ed2k":"x")"), "ERR invalid type: string \"x\", expected struct Aria2Ed2kInfo"},
      },
      read_aria2_task_json, aria2_task_from_value);
}

TEST(Aria2Task, ReadsStatusResultsAndLists) {
  // The outer result says whether reading worked and the inner optional whether there was a task,
  // so null is a success without one.
  auto none = read_aria2_task_element(" null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto one = read_aria2_task_element(task(""));
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->gid, "2089b05ecca3d829");

  // null and [] stay distinct: the first gives no list, the second a list with no tasks.
  auto no_list = read_aria2_task_list_json("null");
  ASSERT_TRUE(no_list.has_value());
  EXPECT_FALSE(no_list->has_value());
  auto empty = read_aria2_task_list_json("[]");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // Inside a list a null element is an error, though read_aria2_task_element accepts it on its
  // own. One bad element fails the whole list even after a valid one.
  for (const std::string_view bad_element : {"null", R"("2089b05ecca3d829")"}) {
    SCOPED_TRACE(bad_element);
    auto list = read_aria2_task_list_json("[" + task("") + "," + std::string(bad_element) + "]");
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(list.error().message.ends_with("expected struct Aria2Task"));
  }
  EXPECT_EQ(aria2_task_field_index("belongsTo"), 27u);
  EXPECT_EQ(aria2_task_field_index("selectionManaged"), 0u);
  // The field count, 28, stands for an unknown name, here one that differs in case.
  EXPECT_EQ(aria2_task_field_index("belongsto"), 28u);
}

// A BitTorrent task as the engine reports it, with every nested part.
constexpr std::string_view kFullTask = R"({
  "gid": "d0b1c2e3f4a5b6c7", "status": "paused", "totalLength": "1048576",
  "completedLength": "524288", "uploadLength": "1024", "downloadSpeed": "0", "uploadSpeed": "0",
  "connections": "0", "dir": "/home/u/Downloads",
  "files": [{"index": "1", "path": "/home/u/Downloads/set/a \"x\".bin", "length": "1048576",
             "completedLength": "524288", "selected": "true",
             "uris": [{"uri": "http://seed/a", "status": "used"}]}],
  "bittorrent": {"info": {"name": "set"}, "announceList": [["udp://t:1337"]],
                 "creationDate": 1700000000, "mode": "multi", "numPeers": "2",
                 "error": {"code": "3", "kind": "tracker", "category": "network",
                           "message": "timed out", "recoverable": "true"},
                 "webSeeds": ["http://seed/"]},
  "ed2k": {"hash": "31D6CFE0D16AE931B73C59D7E0C089C0", "kadFirewalled": false},
  "media": {"state": "downloading", "protocol": "hls", "live": "false", "duration": "60",
            "completedDuration": "30", "downloadedLength": "1000", "lengthKnown": "false",
            "error": "", "tracks": []},
  "infoHash": "0123456789abcdef0123456789abcdef01234567", "numSeeders": "1", "seeder": "false",
  "bitfield": "f0", "numPieces": "4", "pieceLength": "262144",
  "followedBy": ["aaaaaaaaaaaaaaaa"], "following": "bbbbbbbbbbbbbbbb", "belongsTo": null
})";

// What kFullTask becomes once selection_managed is set. Members the input lacks come out as null,
// apart from selectionPrompt, which is false, and in media progress, which is left out, and
// errorCode, which is empty. creationDate stays a number and kadFirewalled a boolean.
constexpr std::string_view kFullView =
    R"({"selectionManaged":true,"selectionPrompt":false,"gid":"d0b1c2e3f4a5b6c7",)"
    R"("status":"paused","totalLength":"1048576","completedLength":"524288",)"
    R"("uploadLength":"1024","downloadSpeed":"0","uploadSpeed":"0","connections":"0",)"
    R"("dir":"/home/u/Downloads","files":[{"index":"1",)"
    R"("path":"/home/u/Downloads/set/a \"x\".bin","length":"1048576",)"
    R"("completedLength":"524288","selected":"true","priority":null,)"
    R"("uris":[{"uri":"http://seed/a","status":"used"}]}],)"
    R"("bittorrent":{"info":{"name":"set"},"announceList":[["udp://t:1337"]],)"
    R"("magnetLink":null,"creationDate":1700000000,"comment":null,"mode":"multi",)"
    R"("privateTorrent":null,"state":null,"fileSelectionState":null,)"
    R"("error":{"code":"3","kind":"tracker","category":"network","message":"timed out",)"
    R"("recoverable":"true","operation":null,"file":null},"infoHashV1":null,)"
    R"("infoHashV2":null,"currentTracker":null,"numPeers":"2","connectingPeers":null,)"
    R"("handshakingPeers":null,"numSeeds":null,"progress":null,"availability":null,)"
    R"("failedLength":null,"redundantLength":null,"activeTime":null,"finishedTime":null,)"
    R"("connectCandidates":null,"uploadingPeers":null,"webSeeds":["http://seed/"],)"
    R"("numComplete":null,"numIncomplete":null},)"
    R"("ed2k":{"ed2kLink":null,"hash":"31D6CFE0D16AE931B73C59D7E0C089C0","name":null,)"
    R"("length":null,"completedLength":null,"partHashCount":null,"aichRoot":null,)"
    R"("serverCount":null,"connectedServerCount":null,"peerCount":null,)"
    R"("queuedPeerCount":null,"acceptedPeerCount":null,"deadPeerCount":null,)"
    R"("lowIdPeerCount":null,"callbackWaitingPeerCount":null,"kadNodeCount":null,)"
    R"("kadRouterCount":null,"kadFirewalled":false,"kadObservedAddressCount":null,)"
    R"("searchActive":null,"searchMoreResults":null,"searchResultCount":null,)"
    R"("sharingTime":null,"uploadingPeerCount":null,"waitingUploadPeerCount":null,)"
    R"("peerCreditCount":null},)"
    R"("media":{"state":"downloading","protocol":"hls","live":"false","duration":"60",)"
    R"("completedDuration":"30","downloadedLength":"1000","lengthKnown":"false","error":"",)"
    R"("tracks":[],"errorCode":""},)"
    R"("infoHash":"0123456789abcdef0123456789abcdef01234567","numSeeders":"1",)"
    R"("seeder":"false","bitfield":"f0","errorCode":null,"errorMessage":null,)"
    R"("numPieces":"4","pieceLength":"262144","verifiedLength":null,)"
    R"("verifyIntegrityPending":null,"followedBy":["aaaaaaaaaaaaaaaa"],)"
    R"("following":"bbbbbbbbbbbbbbbb","belongsTo":null})";

TEST(Aria2Task, WritesTheGoldenTaskView) {
  auto parsed = read_aria2_task_json(kFullTask);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  parsed->selection_managed = true;  // the task service sets it after reading
  std::string view;
  write_aria2_task_json(view, *parsed);
  EXPECT_EQ(view, kFullView);

  auto from_value = aria2_task_from_value(nlohmann::json::parse(kFullTask));
  ASSERT_TRUE(from_value.has_value());
  from_value->selection_managed = true;
  EXPECT_EQ(record_io::to_text(*from_value), kFullView);

  // The value carries the same members and values, in key order.
  const nlohmann::json value = aria2_task_to_value(*parsed);
  EXPECT_EQ(value, nlohmann::json::parse(kFullView));
  // The comparison above ignores member order, so the first and last keys check the sorting
  // separately.
  EXPECT_EQ(value.begin().key(), "belongsTo");
  EXPECT_EQ((--value.end()).key(), "verifyIntegrityPending");
}

TEST(Aria2Task, TaskViewHas27MembersWithoutMedia) {
  auto t = read_aria2_task_json(task(""));
  ASSERT_TRUE(t.has_value());
  std::string view;
  write_aria2_task_json(view, *t);
  const auto parsed = nlohmann::json::parse(view);
  // 27 of the 28 fields: an unset media is left out, where the other unset optional members are
  // written as null.
  EXPECT_EQ(parsed.size(), 27u);
  EXPECT_FALSE(parsed.contains("media"));
  // This works as a check for compact output because no value in kRequired contains a space.
  EXPECT_EQ(view.find(' '), std::string::npos);

  const nlohmann::json value = aria2_task_to_value(*t);
  EXPECT_FALSE(value.contains("media"));
  EXPECT_TRUE(value.dump().starts_with(R"({"belongsTo":null,"bitfield":null,"bittorrent":null,)"));
}

TEST(Aria2Task, WritesListsAndSingleMembers) {
  std::string empty;
  write_aria2_task_list_json(empty, {});
  EXPECT_EQ(empty, "[]");

  auto t = read_aria2_task_json(task(""));
  ASSERT_TRUE(t.has_value());
  std::string two;
  write_aria2_task_list_json(two, {*t, *t});
  EXPECT_EQ(two, "[" + std::string(kRequiredView) + "," + std::string(kRequiredView) + "]");

  std::string payload;
  record_io::ObjectWriter obj(payload);
  // The field writers add their member to an object that is already open. Writing sharingKind
  // twice leaves both copies in the text, so a caller that wants unique names must call each
  // writer once per object.
  write_sharing_kind_field(obj, std::nullopt);
  write_followed_by_json(obj, std::vector<std::string>{"a"});
  write_sharing_kind_field(obj, "seeding");
  obj.close();
  EXPECT_EQ(payload, R"({"sharingKind":null,"followedBy":["a"],"sharingKind":"seeding"})");

  nlohmann::json value = {{"followedBy", 1}};
  // Unlike the text writer, putting a member into a tree replaces what is there: the 1 becomes [],
  // then null.
  json_value_put_followed_by(value, std::vector<std::string>{});
  EXPECT_EQ(value.dump(), R"({"followedBy":[]})");
  json_value_put_followed_by(value, std::nullopt);
  EXPECT_EQ(value.dump(), R"({"followedBy":null})");
}

}  // namespace
}  // namespace kestrune::aria2::model_test
