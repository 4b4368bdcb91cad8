// What media capture sends to and reads from the engine, without an engine:
// the capability requirements, the probe options, what a probe task's status
// means, the options of a selection and the media option names.

#include "services/media/probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "aria2/model/task.h"
#include "services/media/journal.h"
#include "services/media/policy.h"
#include "services/media/selection.h"

namespace kestrune::media::probe_test {
namespace {

using nlohmann::json;

// Checks the parts of media capture that turn plain values into other plain values, so no engine
// is needed. They follow the course of a capture: the engine's version reply and method list are
// checked, a source and an operation become the options of a probe task, the state of that task is
// turned into an outcome, and a chosen selection becomes a second set of options. The last tests
// cover picking media options out of a larger set and parsing a byte count. Most expectations are
// exact, so a renamed key or changed spelling fails.
const std::vector<std::string> kMethods{"aria2.addUri", "aria2.finishMedia", "aria2.retryMedia"};

// A null argument leaves its key out altogether, which is a different case from an empty array: a
// missing mediaFeatures gives Unavailable, an empty one IntegrationUnavailable.
json version_with(json media, json enabled = json::array({"HLS/DASH"})) {
  json v{{"version", "1.36.0"}};
  if (!media.is_null()) v["mediaFeatures"] = std::move(media);
  if (!enabled.is_null()) v["enabledFeatures"] = std::move(enabled);
  return v;
}

TEST(MediaCapabilities, RequirementsAreCheckedInOrderAndExactly) {
  // Holds the four required features in mixed order plus an unknown one, so the accepted case also
  // shows that order and extra entries do not matter.
  const json all = json::array(
      {"captured-inputs", "structured-errors", "stable-track-ids", "request-contexts", "extra"});
  using C = std::optional<MediaErrorCode>;
  // Unavailable means the reply could not be read: a list is missing or has the wrong type, or the
  // version is no object. IntegrationUnavailable means that the lists were read but lack something
  // required. Names are compared exactly, so structured-error without its last letter and hls/dash
  // in small letters count as absent.
  const struct {
    const char* name;
    json version;
    std::vector<std::string> methods;
    C result;
  } cases[] = {
      {"every feature, any order", version_with(all), kMethods, std::nullopt},
      {"without stable-track-ids",
       version_with(json::array({"captured-inputs", "structured-errors", "request-contexts"})),
       kMethods, MediaErrorCode::IntegrationUnavailable},
      {"mediaFeatures missing", version_with(nullptr), kMethods, MediaErrorCode::Unavailable},
      {"mediaFeatures a string", version_with("request-contexts"), kMethods,
       MediaErrorCode::Unavailable},
      {"mediaFeatures empty", version_with(json::array()), kMethods,
       MediaErrorCode::IntegrationUnavailable},
      {"structured-error without s",
       version_with(json::array(
           {"captured-inputs", "structured-error", "stable-track-ids", "request-contexts"})),
       kMethods, MediaErrorCode::IntegrationUnavailable},
      {"enabledFeatures missing", version_with(all, nullptr), kMethods,
       MediaErrorCode::Unavailable},
      {"HLS/DASH not enabled", version_with(all, json::array({"hls/dash"})), kMethods,
       MediaErrorCode::IntegrationUnavailable},
      {"no aria2.retryMedia",
       version_with(all),
       {"aria2.finishMedia"},
       MediaErrorCode::IntegrationUnavailable},
      {"a version that is no object", json::array(), kMethods, MediaErrorCode::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_media_requirements(c.version, c.methods);
    if (c.result) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.result);
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
  EXPECT_EQ(capabilities_reply().dump(),
            R"({"product":"kestrune","protocolVersion":2,"requestContexts":true,)"
            R"("sourceKinds":["hls","dash","collection"]})");
}

// The kind is Dash although the address ends in m3u8, so the media option can be seen to follow
// the kind and not the address. The spaces around the title are there to be trimmed.
Source probe_source() {
  Source s;
  s.url = "https://cdn.example/v.m3u8";
  s.kind = SourceKind::Dash;
  s.title = "  Concert  ";
  s.filename = "c.mp4";
  return s;
}

Operation probe_operation() {
  Operation op = new_operation(*Uuid::parse("6fa459ea-ee8a-3ca4-894e-db77e160355e"), "fp",
                               1'700'000'000'000, Format::Mkv);
  // The gid is set separately, after new_operation, and the probe options carry it so that the
  // engine task gets this id.
  op.gid = "0123456789abcdef";
  return op;
}

TEST(MediaProbeOptions, NameTheTaskSourceAndPauseAndClearTheGlobalHeaders) {
  Source source = probe_source();
  // The quote inside a header value has to be escaped when the contexts are written as JSON text,
  // and the headers are not in alphabetical order, so sorting them would show.
  source.request_contexts = {
      RequestContext{"https://cdn.example/v.m3u8",
                     {{"accept", "*/*"}, {"x-token", "a\"b"}, {"accept-language", "en"}}}};
  const json options = media_probe_options(probe_operation(), source);
  // The whole object is compared, so an option too many fails as well as one too few. The header,
  // login, cookie and referer options are sent as empty strings and not left out. The media-input
  // and media-request-contexts values are JSON written into a string, as an option value cannot be
  // an object.
  const json expected{
      {"auto-file-renaming", "true"},
      {"check-certificate", "true"},
      {"filename-hint", "Concert"},
      {"filename-hint-source", "title"},
      {"gid", "0123456789abcdef"},
      {"header", ""},
      {"http-passwd", ""},
      {"http-user", ""},
      {"load-cookies", ""},
      {"media", "dash"},
      {"media-format", "mkv"},
      {"media-input", R"({"manifests":[],"tracks":[],"keys":[]})"},
      {"media-pause-after-probe", "true"},
      {"media-request-contexts",
       R"([{"headers":[{"name":"accept","value":"*/*"},{"name":"x-token","value":"a\"b"},)"
       R"({"name":"accept-language","value":"en"}],"url":"https://cdn.example/v.m3u8"}])"},
      {"referer", ""},
  };
  EXPECT_EQ(options, expected);
  // Every value a string, as engine options are.
  for (const auto& [key, value] : options.items()) EXPECT_TRUE(value.is_string()) << key;
}

TEST(MediaProbeOptions, HintFallsBackToTheFileNameAndSubtitlesNeedAnExactType) {
  Source source = probe_source();
  // A title of spaces is empty once trimmed, so the hint comes from the file name and its source
  // changes from title to suggested.
  source.title = "   ";
  source.input.tracks = {InputTrack{"t1", "Subtitle", {"https://cdn.example/s.vtt"}, 0}};
  json options = media_probe_options(probe_operation(), source);
  EXPECT_EQ(options["filename-hint"], "c.mp4");
  EXPECT_EQ(options["filename-hint-source"], "suggested");
  EXPECT_FALSE(options.contains("media-subtitles"));
  EXPECT_EQ(options["media-request-contexts"], "[]");

  source.title.clear();
  source.filename.clear();
  // The first track, with its capital S, stays in the list; adding one whose type matches exactly
  // is enough to ask for the best subtitles.
  source.input.tracks.push_back(InputTrack{"t2", "subtitle", {"https://cdn.example/t.vtt"}, 0});
  options = media_probe_options(probe_operation(), source);
  EXPECT_EQ(options["filename-hint"], "");
  EXPECT_EQ(options["filename-hint-source"], "suggested");
  EXPECT_EQ(options["media-subtitles"], "best");
}

// Without a media state the task gets no media record at all, which is not the same as a record
// with an empty error code; the table uses both.
aria2::Aria2Task status_task(std::string status, std::optional<std::string> media_state,
                             std::string error_code = {}) {
  aria2::Aria2Task task;
  task.gid = "0123456789abcdef";
  task.status = std::move(status);
  if (media_state) {
    aria2::Aria2Media media;
    media.state = *media_state;
    media.protocol = "hls";
    media.live = "false";
    media.duration = "1000";
    media.error_code = std::move(error_code);
    aria2::Aria2MediaTrack video;
    video.id = "v1";
    video.type = "video";
    video.width = video.height = video.bandwidth = "1";
    // The one track has to be selected, because build_presentation refuses a record with no
    // selected track and the successful case needs a presentation.
    video.selected = "true";
    media.tracks = {video};
    task.media = media;
  }
  return task;
}

TEST(MediaProbeOutcome, FollowsTheStatusTable) {
  using O = std::optional<MediaErrorCode>;
  // The outcome has two layers: an empty optional means the probe is still going on, and a filled
  // one holds either a presentation or an error code. Being paused is not enough to be done, since
  // the media state must also be awaiting-selection. Four engine error codes keep their meaning,
  // while source_expired, an empty code and an error without a record become ProbeFailed.
  const struct {
    aria2::Aria2Task task;
    bool done;
    O code;
  } cases[] = {
      {status_task("paused", "awaiting-selection"), true, std::nullopt},
      {status_task("complete", std::nullopt), true, MediaErrorCode::UnsupportedSource},
      {status_task("removed", "inspecting"), true, MediaErrorCode::UnsupportedSource},
      {status_task("error", std::nullopt), true, MediaErrorCode::ProbeFailed},
      {status_task("error", "failed", "unsupported_source"), true,
       MediaErrorCode::UnsupportedSource},
      {status_task("error", "failed", "protected_media"), true, MediaErrorCode::ProtectedMedia},
      {status_task("error", "failed", "authentication_required"), true,
       MediaErrorCode::AuthenticationRequired},
      {status_task("error", "failed", "unsupported_selection"), true,
       MediaErrorCode::UnsupportedSelection},
      {status_task("error", "failed", "source_expired"), true, MediaErrorCode::ProbeFailed},
      {status_task("error", "failed", ""), true, MediaErrorCode::ProbeFailed},
      {status_task("active", "inspecting"), false, std::nullopt},
      {status_task("waiting", std::nullopt), false, std::nullopt},
      {status_task("paused", "paused"), false, std::nullopt},
      {status_task("seeding", std::nullopt), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task.status + " " + (c.task.media ? c.task.media->error_code : "-"));
    auto outcome = probe_outcome(c.task, Format::Mp4);
    ASSERT_EQ(outcome.has_value(), c.done);
    // An unfinished probe has no inner result, so there is nothing further to compare.
    if (!outcome) continue;
    if (c.code) {
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(outcome->error(), *c.code);
    } else {
      ASSERT_TRUE(outcome->has_value()) << media_error_text(outcome->error());
      EXPECT_EQ((*outcome)->tracks.size(), 1u);
    }
  }
}

TEST(MediaSelectionOptions, EveryKeyAStringWithNoneForMissingTracks) {
  // The missing audio and subtitle tracks are written as the word none, and times of 0 are still
  // sent as text instead of being left out.
  Selection selection{"v1", std::nullopt, std::nullopt, Format::Mp4, 0, 0, 0};
  EXPECT_EQ(media_selection_options(selection).dump(),
            R"({"media-audio":"none","media-end-time":"0","media-format":"mp4",)"
            R"("media-pause-after-probe":"false","media-record-time":"0",)"
            R"("media-start-time":"0","media-subtitles":"none","media-video":"v1"})");
  // The three times differ, so a mix-up between the keys would show. The function gets no
  // presentation and so cannot check the ids; that is the task of validate_selection.
  selection = Selection{std::nullopt, "a1", "s1", Format::Mkv, 30, 10, 120};
  const json options = media_selection_options(selection);
  EXPECT_EQ(options["media-audio"], "a1");
  EXPECT_EQ(options["media-subtitles"], "s1");
  EXPECT_EQ(options["media-video"], "none");
  EXPECT_EQ(options["media-format"], "mkv");
  EXPECT_EQ(options["media-record-time"], "30");
  EXPECT_EQ(options["media-start-time"], "10");
  EXPECT_EQ(options["media-end-time"], "120");
}

TEST(MediaOptionKeys, YieldTheNineNamesInKeyOrderOnly) {
  // Object keys are iterated in sorted order, here dir, media, media-format, media-input, whatever
  // order they are written in. That is why media is found first.
  const json map{{"dir", "/d"}, {"media-format", "mp4"}, {"media-input", "{}"}, {"media", "hls"}};
  auto it = map.cbegin();
  auto first = find_media_option_key(it, map.cend());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, "media");
  // The call moves the iterator past the key it found, so repeating it with the same iterator goes
  // on from there. A third call skips media-input and reaches the end.
  auto second = find_media_option_key(it, map.cend());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, "media-format");
  EXPECT_EQ(second->second, "mp4");
  EXPECT_FALSE(find_media_option_key(it, map.cend()).has_value());

  // These two options share the prefix but are not among the names looked for, so the search
  // passes both and leaves the iterator at the end.
  const json only_input{{"media-input", "{}"}, {"media-request-contexts", "[]"}};
  auto from = only_input.cbegin();
  EXPECT_FALSE(find_media_option_key(from, only_input.cend()).has_value());
  EXPECT_EQ(from, only_input.cend());
}

// The whole text has to be a decimal number with at most a leading plus; a space, sign or fraction
// gives no value instead of a partly read one. The largest 64-bit value, 18446744073709551615, is
// still read, and one more is refused rather than wrapping round to 0.
TEST(MediaPolicyNumbers, CompletedLengthReadsOnlyPlainDecimals) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"+42", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_completed_length(text), value);
  }
}

}  // namespace
}  // namespace kestrune::media::probe_test
