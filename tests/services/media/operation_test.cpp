// Presentations built from the engine's media record, selections checked
// against them, and the journal form of an operation.

#include "services/media/operation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "aria2/model/task.h"

namespace kestrune::media::operation_test {
namespace {

using nlohmann::json;

// Checks, without a running engine, the way from an engine task record to a stored operation. The
// helpers make a record whose fields are text, build turns it into a Presentation, and the tests
// change the record to find where it stops being usable. Presentations made this way, or copies
// with one property changed, then go to validate_selection. The journal tests put one inside an
// Operation, write it, read it back and compare exact text, so key order and null handling are
// pinned too. Tests share no state; each makes its own records.
aria2::Aria2MediaTrack engine_track(std::string id, std::string type, bool selected = false) {
  aria2::Aria2MediaTrack t;
  t.id = std::move(id);
  t.type = std::move(type);
  t.language = "en";
  t.codec = "avc1";
  t.width = "1280";
  t.height = "720";
  t.bandwidth = "800000";
  t.frame_rate = "29.97";
  t.selected = selected ? "true" : "false";
  return t;
}

// A probed task: /d/video.mp4, HLS, not live, 60 s, selected video and audio.
aria2::Aria2Task probed_task() {
  aria2::Aria2Task task;
  task.gid = "0123456789abcdef";
  task.status = "paused";
  aria2::Aria2File file;
  file.path = "/d/video.mp4";
  task.files.push_back(file);
  aria2::Aria2Media media;
  media.state = "awaiting-selection";
  media.protocol = "hls";
  media.live = "false";
  media.duration = "60000";
  // Both tracks are marked selected, which is what gives the presentation its default video and
  // audio ids. The audio track has the same codec and picture size as the video one, and these
  // values are carried over as they are: the journal text further down shows a1 with a width of
  // 1280.
  media.tracks = {engine_track("v1", "video", true), engine_track("a1", "audio", true)};
  task.media = media;
  return task;
}

// The Mp4 passed here comes back as defaults.format. The result is returned unopened so that the
// refusal tests can read its error code.
MediaResult<Presentation> build(const aria2::Aria2Task& task) {
  return build_presentation(task, Format::Mp4);
}

TEST(MediaPresentation, BuildsFromAProbedTask) {
  auto task = probed_task();
  // A selected subtitle track joins the two from probed_task, so that a single build fills the
  // three default ids and offers Vtt. Without such a track the list of formats stops at Mp4 and
  // Mkv.
  task.media->tracks.push_back(engine_track("s1", "subtitle", true));
  auto p = build(task);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->kind, SourceKind::Hls);
  EXPECT_EQ(p->title, "video.mp4");
  EXPECT_FALSE(p->live);
  EXPECT_EQ(p->duration_ms, 60000u);
  // An unknown size stays empty instead of turning into 0, and the journal writes it as null.
  EXPECT_EQ(p->size, std::nullopt);
  ASSERT_EQ(p->tracks.size(), 3u);
  EXPECT_EQ(p->tracks[0], (Track{"v1", "video", "en", "avc1", 1280, 720, 800000, 29.97}));
  EXPECT_EQ(p->formats, (std::vector<Format>{Format::Mp4, Format::Mkv, Format::Vtt}));
  EXPECT_EQ(p->defaults, (Selection{"v1", "a1", "s1", Format::Mp4, 0, 0, 0}));
}

// The title is what follows the last slash or backslash of the first path, so a backslash path
// gives clip.mkv and plain.ts is taken whole. A path ending in a slash gives an empty title; Media
// stands in only when there is no file at all.
TEST(MediaPresentation, TitlesFollowTheFirstFile) {
  const struct {
    std::vector<std::string> paths;
    std::string title;
  } cases[] = {{{}, "Media"},
               {{"/d/video.mp4"}, "video.mp4"},
               {{"C:\\d\\clip.mkv"}, "clip.mkv"},
               {{"/d/"}, ""},
               {{"plain.ts", "/x/other"}, "plain.ts"}};
  for (const auto& [paths, title] : cases) {
    SCOPED_TRACE(title);
    auto task = probed_task();
    // probed_task already holds one file, which would otherwise stay first and decide the title.
    task.files.clear();
    for (const auto& path : paths) task.files.push_back(aria2::Aria2File{.path = path});
    auto p = build(task);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->title, title);
  }
}

TEST(MediaPresentation, RefusesWhatTheEngineSentThatCannotBeUsed) {
  using Change = void (*)(aria2::Aria2Task&);
  // The error code depends on what is wrong. A missing record, an unmatched protocol or too many
  // tracks is UnsupportedSource; a field that is malformed or out of range is ProbeFailed; good
  // tracks with none selected are UnsupportedSelection. Limits are tested from both sides: 128 and
  // 129 bytes of id, a frame rate of 1000 and 1000.5, a duration of 2^53 - 1 and 2^53.
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. One that captured a
    // local variable would not convert to it.
    Change change;
    std::optional<MediaErrorCode> result;  // nullopt: accepted
  } cases[] = {
      {"no media record", [](aria2::Aria2Task& t) { t.media.reset(); },
       MediaErrorCode::UnsupportedSource},
      {"protocol in capitals", [](aria2::Aria2Task& t) { t.media->protocol = "HLS"; },
       MediaErrorCode::UnsupportedSource},
      {"256 tracks",
       [](aria2::Aria2Task& t) {
         // probed_task brings two tracks, so counting from 2 makes the bound the final total: 2 to
         // 255 adds 254 tracks, 256 in all, which is the largest number accepted. The counter in
         // the id keeps the ids distinct, as a repeated id is refused for a different reason.
         for (int i = 2; i < 256; ++i)
           t.media->tracks.push_back(engine_track("x" + std::to_string(i), "audio"));
       },
       std::nullopt},
      {"257 tracks",
       [](aria2::Aria2Task& t) {
         // One more than the case above: 255 added tracks make 257, and the whole source is
         // refused rather than cut down to the limit.
         for (int i = 2; i < 257; ++i)
           t.media->tracks.push_back(engine_track("x" + std::to_string(i), "audio"));
       },
       MediaErrorCode::UnsupportedSource},
      {"repeated id", [](aria2::Aria2Task& t) { t.media->tracks[1].id = "v1"; },
       MediaErrorCode::ProbeFailed},
      {"empty id", [](aria2::Aria2Task& t) { t.media->tracks[1].id = ""; },
       MediaErrorCode::ProbeFailed},
      {"id of 128 bytes",
       [](aria2::Aria2Task& t) { t.media->tracks[1].id = std::string(128, 'a'); }, std::nullopt},
      {"id of 129 bytes",
       [](aria2::Aria2Task& t) { t.media->tracks[1].id = std::string(129, 'a'); },
       MediaErrorCode::ProbeFailed},
      {"type in capitals", [](aria2::Aria2Task& t) { t.media->tracks[1].type = "Audio"; },
       MediaErrorCode::ProbeFailed},
      {"live neither word", [](aria2::Aria2Task& t) { t.media->live = "yes"; },
       MediaErrorCode::ProbeFailed},
      {"width -1", [](aria2::Aria2Task& t) { t.media->tracks[0].width = "-1"; },
       MediaErrorCode::ProbeFailed},
      {"width 1.5", [](aria2::Aria2Task& t) { t.media->tracks[0].width = "1.5"; },
       MediaErrorCode::ProbeFailed},
      {"width empty", [](aria2::Aria2Task& t) { t.media->tracks[0].width = ""; },
       MediaErrorCode::ProbeFailed},
      {"width with plus", [](aria2::Aria2Task& t) { t.media->tracks[0].width = "+640"; },
       std::nullopt},
      {"frame rate 1000", [](aria2::Aria2Task& t) { t.media->tracks[0].frame_rate = "1000"; },
       std::nullopt},
      {"frame rate 1000.5", [](aria2::Aria2Task& t) { t.media->tracks[0].frame_rate = "1000.5"; },
       MediaErrorCode::ProbeFailed},
      {"frame rate NaN", [](aria2::Aria2Task& t) { t.media->tracks[0].frame_rate = "NaN"; },
       MediaErrorCode::ProbeFailed},
      {"frame rate inf", [](aria2::Aria2Task& t) { t.media->tracks[0].frame_rate = "inf"; },
       MediaErrorCode::ProbeFailed},
      {"frame rate negative", [](aria2::Aria2Task& t) { t.media->tracks[0].frame_rate = "-1"; },
       MediaErrorCode::ProbeFailed},
      // Tracks without pictures come without a frame rate: 0, not a failed probe.
      {"audio frame rate empty", [](aria2::Aria2Task& t) { t.media->tracks[1].frame_rate = ""; },
       std::nullopt},
      {"frame rate only a plus", [](aria2::Aria2Task& t) { t.media->tracks[0].frame_rate = "+"; },
       MediaErrorCode::ProbeFailed},
      {"duration 0", [](aria2::Aria2Task& t) { t.media->duration = "0"; }, std::nullopt},
      {"duration 2^53 - 1", [](aria2::Aria2Task& t) { t.media->duration = "9007199254740991"; },
       std::nullopt},
      {"duration 2^53", [](aria2::Aria2Task& t) { t.media->duration = "9007199254740992"; },
       MediaErrorCode::ProbeFailed},
      {"nothing selected",
       [](aria2::Aria2Task& t) {
         // The tracks stay valid and only lose their mark, so the refusal comes from having no
         // default choice and not from reading the fields.
         for (auto& track : t.media->tracks) track.selected = "false";
       },
       MediaErrorCode::UnsupportedSelection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh task, so a change made by one case cannot reach the next.
    auto task = probed_task();
    c.change(task);
    auto p = build(task);
    if (c.result) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error(), *c.result);
    } else {
      // The streamed text is evaluated only when the check fails, so error() is read only when
      // there is an error to read.
      EXPECT_TRUE(p.has_value()) << media_error_text(p.error());
    }
  }
  // The table shows only that these two inputs are accepted; this part looks at what they become.
  // The text +640 is read as 640, and a duration of 0 counts as unknown and comes out empty.
  auto plus = probed_task();
  plus.media->tracks[0].width = "+640";
  plus.media->duration = "0";
  auto p = build(plus);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->tracks[0].width, 640u);
  EXPECT_EQ(p->duration_ms, std::nullopt);
  EXPECT_EQ(p->formats, (std::vector<Format>{Format::Mp4, Format::Mkv}));
}

// The muxed track m1 fills both the video and the audio default. The video track v2 is listed but
// not selected, so it does not take the video place from m1.
TEST(MediaPresentation, OneSelectedMuxedTrackIsBothVideoAndAudio) {
  auto task = probed_task();
  task.media->tracks = {engine_track("m1", "muxed", true), engine_track("v2", "video")};
  auto p = build(task);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->defaults.video_id, "m1");
  EXPECT_EQ(p->defaults.audio_id, "m1");
  EXPECT_EQ(p->defaults.subtitle_id, std::nullopt);
}

TEST(MediaSelection, ChecksTheSelectionAgainstThePresentation) {
  auto task = probed_task();
  // This track is not marked selected, so the defaults stay v1 and a1, yet a selection may still
  // name it. The muxed cases at the end of the table need it.
  task.media->tracks.push_back(engine_track("m1", "muxed"));
  auto vod = build(task);
  ASSERT_TRUE(vod.has_value());
  // Each copy differs from the built presentation in one respect, so a different verdict on the
  // same selection can only come from that difference.
  Presentation with_subs = *vod;
  with_subs.tracks.push_back(Track{.id = "s1", .type = "subtitle"});
  with_subs.formats.push_back(Format::Vtt);
  Presentation live = *vod;
  live.live = true;
  Presentation collection = *vod;
  collection.kind = SourceKind::Collection;

  // The arguments follow the field order of Selection: video, audio, subtitle, format, then
  // recording, start and end in seconds. The three times default to 0, which means not set.
  const auto sel = [](std::optional<std::string> v, std::optional<std::string> a,
                      std::optional<std::string> s, Format f = Format::Mp4, std::uint32_t rec = 0,
                      std::uint32_t start = 0, std::uint32_t end = 0) {
    return Selection{std::move(v), std::move(a), std::move(s), f, rec, start, end};
  };
  // Vtt goes with a subtitle track and no video. An end of 0 leaves the range open, so 10 to 0
  // passes while 10 to 10 is empty and refused. The limit for the end is 365 days of 86400
  // seconds, 31536000, itself still allowed. Recording needs a live source, and a start time needs
  // one that is neither live nor a collection. A muxed track has to be named as both video and
  // audio; pairing it with a separate track is refused.
  const struct {
    const char* name;
    // Points at the local presentations above, which therefore have to outlive the table.
    const Presentation* presentation;
    Selection selection;
    bool accepted;
  } cases[] = {
      {"video and audio", &*vod, sel("v1", "a1", std::nullopt), true},
      {"vtt with a video", &with_subs, sel("v1", std::nullopt, "s1", Format::Vtt), false},
      {"vtt alone", &with_subs, sel(std::nullopt, std::nullopt, "s1", Format::Vtt), true},
      {"vtt without subtitle tracks", &*vod, sel(std::nullopt, std::nullopt, "a1", Format::Vtt),
       false},
      {"start 10 end 10", &*vod, sel("v1", std::nullopt, std::nullopt, Format::Mp4, 0, 10, 10),
       false},
      {"start 10 end 0", &*vod, sel("v1", std::nullopt, std::nullopt, Format::Mp4, 0, 10, 0), true},
      {"end beyond a year", &*vod,
       sel("v1", std::nullopt, std::nullopt, Format::Mp4, 0, 0, 31'536'001), false},
      {"end of a year", &*vod, sel("v1", std::nullopt, std::nullopt, Format::Mp4, 0, 0, 31'536'000),
       true},
      {"recording on demand", &*vod, sel("v1", std::nullopt, std::nullopt, Format::Mp4, 60), false},
      {"recording live", &live, sel("v1", std::nullopt, std::nullopt, Format::Mp4, 60), true},
      {"range live", &live, sel("v1", std::nullopt, std::nullopt, Format::Mp4, 0, 1), false},
      {"start on a collection", &collection,
       sel("v1", std::nullopt, std::nullopt, Format::Mp4, 0, 1), false},
      {"nothing chosen", &*vod, sel(std::nullopt, std::nullopt, std::nullopt), false},
      {"audio named as video", &*vod, sel("a1", std::nullopt, std::nullopt), false},
      {"unknown track", &*vod, sel("zz", std::nullopt, std::nullopt), false},
      {"track id case", &*vod, sel("V1", std::nullopt, std::nullopt), false},
      {"muxed as both", &*vod, sel("m1", "m1", std::nullopt), true},
      {"muxed with separate audio", &*vod, sel("m1", "a1", std::nullopt), false},
      {"video with muxed audio", &*vod, sel("v1", "m1", std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_selection(*c.presentation, c.selection);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      // The refusals in the table share one code, so a caller learns that the selection does not
      // fit but not which rule it broke.
      EXPECT_EQ(checked.error(), MediaErrorCode::UnsupportedSelection);
    }
  }
  // Only the tracks are removed; formats and defaults stay. The id v1 is still the default but no
  // longer names a track, and that is enough to refuse it.
  Presentation empty = *vod;
  empty.tracks.clear();
  EXPECT_FALSE(validate_selection(empty, sel("v1", std::nullopt, std::nullopt)));
}

// The operation format is Mkv while the presentation inside defaults to Mp4, so the written text
// shows that the two are kept apart. The selection, submission id and error are left unset to show
// how empty fields are written.
Operation sample_operation() {
  auto p = build(probed_task());
  Operation op;
  op.id = *Uuid::parse("6fa459ea-ee8a-3ca4-894e-db77e160355e");
  op.fingerprint = std::string(64, 'f');
  // The two times differ, so the exact text would show it if they were swapped.
  op.expires_at = 1'700'000'300'000;
  op.retain_until = 1'700'086'400'000;
  op.gid = "0123456789abcdef";
  op.state = OperationState::Ready;
  op.format = Format::Mkv;
  op.presentation = *p;
  op.capture_ids = {*Uuid::parse("00000000-0000-4000-8000-000000000001")};
  return op;
}

// Comparing the whole string pins the order of the keys, the snake case of the operation keys
// against the camel case inside the presentation, and null for unset fields. Renaming or moving a
// key fails here even if reading were changed to match.
TEST(MediaOperationRecord, JournalFormHasEveryKeyInOrderAndReadsBack) {
  const Operation op = sample_operation();
  const std::string text = write_operation(op);
  EXPECT_EQ(
      text,
      R"({"id":"6fa459ea-ee8a-3ca4-894e-db77e160355e","fingerprint":")" + std::string(64, 'f') +
          R"(","expires_at":1700000300000,"retain_until":1700086400000,"gid":"0123456789abcdef","state":"ready","format":"mkv",)"
          R"("presentation":{"kind":"hls","title":"video.mp4","live":false,"durationMs":60000,"size":null,"tracks":[)"
          R"({"id":"v1","type":"video","language":"en","codec":"avc1","width":1280,"height":720,"bandwidth":800000,"frameRate":29.97},)"
          R"({"id":"a1","type":"audio","language":"en","codec":"avc1","width":1280,"height":720,"bandwidth":800000,"frameRate":29.97}],)"
          R"("formats":["mp4","mkv"],"defaults":{"videoId":"v1","audioId":"a1","subtitleId":null,"format":"mp4","recordTimeSeconds":0,"startTimeSeconds":0,"endTimeSeconds":0}},)"
          R"("selection":null,"submission_id":null,"error":null,"capture_ids":["00000000-0000-4000-8000-000000000001"]})");
  auto back = read_operation(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // The text alone could be right while the reader drops a field; comparing the whole operation
  // covers the way back, including the nulls that must become empty again.
  EXPECT_EQ(*back, op);
}

TEST(MediaOperationRecord, ReadingSkipsUnknownOperationKeysOnly) {
  // Kept without braces and without a gid, so that each case can close the object itself and leave
  // out, null or add keys. The negative retain_until shows that the time is read as a signed
  // number.
  const std::string base =
      R"("id":"6fa459ea-ee8a-3ca4-894e-db77e160355e","fingerprint":"f","expires_at":1,"retain_until":-2,"state":"failed","format":"mp4")";
  // Leaves out durationMs, size and several keys of defaults, which the reader accepts as unset.
  // The frame rate is written as the integer 25 on purpose; it is looked at after the loop.
  const std::string presentation =
      R"({"kind":"dash","title":"t","live":true,"tracks":[{"id":"a","type":"audio","language":"","codec":"","width":0,"height":0,"bandwidth":1,"frameRate":25}],"formats":["mp4"],"defaults":{"audioId":"a","format":"mp4","recordTimeSeconds":0}})";
  // Unknown keys are skipped at the top level only; the same kind of key inside the presentation
  // or a track refuses the record. A gid is required and may not be null, unlike the selection or
  // error. State and error names must match exactly. For the presentation with an extra key,
  // substr removes the closing brace so that x can be added before a new one.
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"extra operation key", "{" + base + R"(,"gid":"g","later":{"x":[1]}})", true},
      {"no capture_ids", "{" + base + R"(,"gid":"g"})", true},
      {"no gid", "{" + base + "}", false},
      {"gid null", "{" + base + R"(,"gid":null})", false},
      {"unknown error code", "{" + base + R"(,"gid":"g","error":"teapot"})", false},
      {"known error code", "{" + base + R"(,"gid":"g","error":"source_expired"})", true},
      {"state in capitals",
       R"({"id":"6fa459ea-ee8a-3ca4-894e-db77e160355e","fingerprint":"f","expires_at":1,"retain_until":1,"gid":"g","state":"Ready","format":"mp4"})",
       false},
      {"presentation without size",
       "{" + base + R"(,"gid":"g","presentation":)" + presentation + "}", true},
      {"presentation with extra key",
       "{" + base + R"(,"gid":"g","presentation":)" +
           presentation.substr(0, presentation.size() - 1) + R"(,"x":1})" + "}",
       false},
      {"track with extra key",
       "{" + base +
           R"(,"gid":"g","presentation":{"kind":"dash","title":"t","live":true,"tracks":[{"id":"a","type":"audio","language":"","codec":"","width":0,"height":0,"bandwidth":1,"frameRate":25,"x":0}],"formats":["mp4"],"defaults":{"audioId":"a","format":"mp4","recordTimeSeconds":0}}})",
       false},
      {"negative width",
       "{" + base +
           R"(,"gid":"g","presentation":{"kind":"dash","title":"t","live":true,"tracks":[{"id":"a","type":"audio","language":"","codec":"","width":-1,"height":0,"bandwidth":1,"frameRate":25}],"formats":["mp4"],"defaults":{"audioId":"a","format":"mp4","recordTimeSeconds":0}}})",
       false},
      {"trailing characters", "{" + base + R"(,"gid":"g"} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_operation(c.text);
    // A mismatch can go either way: a record wrongly accepted has no error, so the message asks
    // which it is before reading one.
    EXPECT_EQ(read.has_value(), c.accepted) << (read ? "" : read.error().display());
  }
  // The loop checks only acceptance, so the accepted presentation is read again for its values:
  // the integer 25 has to arrive as the double 25.0.
  auto frame_as_integer =
      read_operation("{" + base + R"(,"gid":"g","presentation":)" + presentation + "}");
  ASSERT_TRUE(frame_as_integer.has_value());
  EXPECT_EQ(frame_as_integer->presentation->tracks[0].frame_rate, 25.0);
  EXPECT_EQ(frame_as_integer->retain_until, -2);
}

// The view goes through the json type, whose objects keep their keys sorted, so defaults comes
// first and tracks last. The journal text has a fixed order of its own, so the two strings differ
// although the presentation is the same.
TEST(MediaOperationRecord, PresentationViewSortsKeysAndWritesNull) {
  const Operation op = sample_operation();
  const json view = presentation_view_json(*op.presentation);
  EXPECT_EQ(
      view.dump(),
      R"({"defaults":{"audioId":"a1","endTimeSeconds":0,"format":"mp4","recordTimeSeconds":0,"startTimeSeconds":0,"subtitleId":null,"videoId":"v1"},)"
      R"("durationMs":60000,"formats":["mp4","mkv"],"kind":"hls","live":false,"size":null,"title":"video.mp4","tracks":[)"
      R"({"bandwidth":800000,"codec":"avc1","frameRate":29.97,"height":720,"id":"v1","language":"en","type":"video","width":1280},)"
      R"({"bandwidth":800000,"codec":"avc1","frameRate":29.97,"height":720,"id":"a1","language":"en","type":"audio","width":1280}]})");
}

}  // namespace
}  // namespace kestrune::media::operation_test
