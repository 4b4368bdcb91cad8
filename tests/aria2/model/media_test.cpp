/*
 * Pins the JSON form of a task's media part and its tracks, for reading from text or from a parsed
 * value and for writing to either. String constants and media_object build the inputs, and
 * check_cases takes the rows along with the two readers. The writer tests start from sample_media
 * and compare exact text. Much of the table is about the difference between a member left out, a
 * null and an empty string, which varies from field to field.
 */
#include "aria2/model/media.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

using Media = std::optional<Aria2Media>;

// A media object without `errorCode`; rows append members to it.
constexpr std::string_view kBase =
    R"("state":"downloading","protocol":"hls","live":"false","duration":"60",)"
    R"("completedDuration":"30","downloadedLength":"1000","lengthKnown":"false","error":"")";
// No frameRate here, so the row that reads this track also shows the missing member coming back as
// an empty string.
constexpr std::string_view kTrack =
    R"({"id":"v1","type":"video","language":"","codec":"avc1","width":"1920","height":"1080",)"
    R"("bandwidth":"500000","selected":"true"})";
// Stops after lengthKnown, without a closing brace, because the optional progress is written
// between lengthKnown and error. The rows supply the rest.
constexpr std::string_view kBaseOut =
    R"({"state":"downloading","protocol":"hls","live":"false","duration":"60",)"
    R"("completedDuration":"30","downloadedLength":"1000","lengthKnown":"false")";

// The extra text must be empty or begin with a comma, since it is placed right after the last
// member of kBase.
std::string media_object(std::string_view extra) {
  return "{" + std::string(kBase) + std::string(extra) + "}";
}

TEST(Aria2Media, ReadsTheMediaPartFromTextAndValues) {
  const std::string tracks_empty = media_object(R"(,"tracks":[])");
  const std::string with_code = media_object(R"(,"tracks":[],"errorCode":"unsupported_source")");
  const std::string code_null = media_object(R"(,"tracks":[],"errorCode":null)");
  const std::string progress_null = media_object(R"(,"tracks":[],"progress":null)");
  const std::string progress_text = media_object(R"(,"tracks":[],"progress":"50%")");
  const std::string progress_twice = media_object(R"(,"tracks":[],"progress":null,"progress":"1")");
  const std::string tracks_null = media_object(R"(,"tracks":null)");
  const std::string one_track = media_object(R"(,"tracks":[)" + std::string(kTrack) + "]");
  // The first track is complete and the second has just an id, so the error names type, the next
  // field in order.
  const std::string second_bad =
      media_object(R"(,"tracks":[)" + std::string(kTrack) + R"(,{"id":"a"}])");
  const std::string width_number =
      media_object(R"(,"tracks":[{"id":"v","type":"video","language":"","codec":"","width":1920,)"
                   R"("height":"","bandwidth":"","selected":""}])");
  // Live differs from live in case alone, so its boolean is skipped, where live_bool fails on the
  // same value under the right name.
  const std::string skipped = media_object(R"(,"tracks":[],"Live":true,"extra":[{"a":[[]]}])");
  const std::string live_bool =
      R"({"state":"s","protocol":"p","live":true,"duration":"1","completedDuration":"0",)"
      R"("downloadedLength":"0","lengthKnown":"true","error":"","tracks":[]})";
  const std::string no_duration_no_tracks =
      R"({"state":"s","protocol":"p","live":"false","completedDuration":"0",)"
      R"("downloadedLength":"0","lengthKnown":"true","error":""})";

  // A null is accepted for progress and refused for errorCode and tracks, though errorCode may be
  // absent and then reads as empty. With duration and tracks both absent, the error names
  // duration. The array row gives fields by position: ten values fill state to tracks, the null at
  // index 7 is progress, and errorCode at index 10 takes its default.
  check_cases<Media>(
      {
          {tracks_empty, std::string(kBaseOut) + R"(,"error":"","tracks":[],"errorCode":""})"},
          {with_code,
           std::string(kBaseOut) + R"(,"error":"","tracks":[],"errorCode":"unsupported_source"})"},
          {code_null, "ERR invalid type: null, expected a string"},
          {progress_null, std::string(kBaseOut) + R"(,"error":"","tracks":[],"errorCode":""})"},
          {progress_text,
           std::string(kBaseOut) + R"(,"progress":"50%","error":"","tracks":[],"errorCode":""})"},
          {no_duration_no_tracks, "ERR missing field `duration`"},
          {tracks_null, "ERR invalid type: null, expected a sequence"},
          {live_bool, "ERR invalid type: boolean `true`, expected a string"},
          {one_track,
           std::string(kBaseOut) +
               R"(,"error":"","tracks":[{"id":"v1","type":"video","language":"","codec":"avc1",)"
               R"("width":"1920","height":"1080","bandwidth":"500000","frameRate":"",)"
               R"("selected":"true"}],"errorCode":""})"},
          {second_bad, "ERR missing field `type`"},
          {width_number, "ERR invalid type: integer `1920`, expected a string"},
          {skipped, std::string(kBaseOut) + R"(,"error":"","tracks":[],"errorCode":""})"},
          {R"(["s","p","l","d","c","n","k",null,"e",[]])",
           R"({"state":"s","protocol":"p","live":"l","duration":"d","completedDuration":"c",)"
           R"("downloadedLength":"n","lengthKnown":"k","error":"e","tracks":[],"errorCode":""})"},
      },
      read_aria2_media_json, aria2_media_from_value);
}

TEST(Aria2Media, ReadsTrackArrays) {
  check_cases<std::vector<Aria2MediaTrack>>(
      {
          {R"([["a","audio","en","aac","0","0","128000","","false"]])",
           R"([{"id":"a","type":"audio","language":"en","codec":"aac","width":"0","height":"0",)"
           R"("bandwidth":"128000","frameRate":"","selected":"false"}])"},
      },
      read_aria2_media_tracks_json, aria2_media_tracks_from_value);
}

TEST(Aria2Media, FieldIndexes) {
  // Indexes follow declaration order from 0, and an unknown name gives the field count: 11 for
  // media, 9 for a track. Matching is case-sensitive, so ErrorCode is unknown.
  EXPECT_EQ(aria2_media_field_index("state"), 0u);
  EXPECT_EQ(aria2_media_field_index("errorCode"), 10u);
  EXPECT_EQ(aria2_media_field_index("ErrorCode"), 11u);
  EXPECT_EQ(aria2_media_track_field_index("frameRate"), 7u);
  EXPECT_EQ(aria2_media_track_field_index("framerate"), 9u);
}

Aria2Media sample_media() {
  Aria2Media m;
  m.state = "awaiting-selection";
  m.protocol = "dash";
  m.live = "false";
  m.duration = "120";
  m.completed_duration = "0";
  m.downloaded_length = "0";
  m.length_known = "true";
  m.progress = "0";
  m.error = "";
  // Filled by position: id, type, language, codec, width, height, bandwidth, frameRate, selected.
  // Reordering the struct's fields would shift these values.
  m.tracks = {{"a1", "audio", "en", "opus", "0", "0", "96000", "", "false"}};
  return m;
}

TEST(Aria2Media, WritersKeepDeclarationOrderAndValuesKeyOrder) {
  std::string payload;
  record_io::ObjectWriter obj(payload);
  // The writer adds the media name itself, and an absent record still produces the member, as
  // null.
  write_aria2_media_json(obj, std::nullopt);
  obj.member("gid", std::string("g"));
  obj.close();
  EXPECT_EQ(payload, R"({"media":null,"gid":"g"})");

  std::string text;
  record_io::ObjectWriter with_media(text);
  write_aria2_media_json(with_media, sample_media());
  with_media.close();
  EXPECT_EQ(text, R"({"media":{"state":"awaiting-selection","protocol":"dash","live":"false",)"
                  R"("duration":"120","completedDuration":"0","downloadedLength":"0",)"
                  R"("lengthKnown":"true","progress":"0","error":"","tracks":[{"id":"a1",)"
                  R"("type":"audio","language":"en","codec":"opus","width":"0","height":"0",)"
                  R"("bandwidth":"96000","frameRate":"","selected":"false"}],"errorCode":""}})");

  const nlohmann::json value = aria2_media_to_value(sample_media());
  EXPECT_EQ(value.dump(),
            R"({"completedDuration":"0","downloadedLength":"0","duration":"120","error":"",)"
            R"("errorCode":"","lengthKnown":"true","live":"false","progress":"0",)"
            R"("protocol":"dash","state":"awaiting-selection","tracks":[{"bandwidth":"96000",)"
            R"("codec":"opus","frameRate":"","height":"0","id":"a1","language":"en",)"
            R"("selected":"false","type":"audio","width":"0"}]})");

  // An unset progress is dropped from the object, unlike the absent media record below, which is
  // put in as null.
  Aria2Media no_progress = sample_media();
  no_progress.progress.reset();
  EXPECT_FALSE(aria2_media_to_value(no_progress).contains("progress"));

  nlohmann::json task = nlohmann::json::object();
  json_value_put_aria2_media(task, std::nullopt);
  EXPECT_EQ(task.dump(), R"({"media":null})");
  nlohmann::json media = nlohmann::json::object();
  // No tracks gives an empty array under the tracks name, not null.
  aria2_media_tracks_to_value(media, {});
  EXPECT_EQ(media.dump(), R"({"tracks":[]})");
}

}  // namespace
}  // namespace kestrune::aria2::model_test
