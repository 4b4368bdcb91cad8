// The extension's media records: what the strict readers accept and refuse,
// and the exact compact texts the writers produce.

#include "services/media/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::media::records_test {
namespace {

// Already in lower case with hyphens, the form the writers produce, so it serves both as input and
// as the expected output.
const std::string kId = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// A probe request around `source_members` (a JSON object's inside).
std::string probe_body(const std::string& source_members, const std::string& id = kId) {
  // The members are pasted in as raw text with no escaping or checking. Cases can therefore hold
  // repeated keys, invalid bytes or numbers out of range, which a JSON library would not write for
  // them.
  return R"({"id":")" + id + R"(","source":{)" + source_members + "}}";
}

// The seven members a source must have, without the optional input. It ends without a comma, so a
// case that adds a member starts its text with one.
const std::string kMinimalSource =
    R"("url":"https://cdn.example/v.m3u8","kind":"hls","pageUrl":"https://example.com/p",)"
    R"("title":"T","filename":"f.mp4","mime":"application/vnd.apple.mpegurl","requestContexts":[])";

TEST(MediaRecords, ProbeRequestsAcceptTheirFormsAndRefuseEverythingElse) {
  // Each refused case changes one thing from an accepted shape. A source may also be an array in
  // declaration order: seven values leave the input out, an eighth would be the input, and six or
  // nine are refused. The input may be left out but not null, and when given needs all three
  // lists. The byte 0xff never occurs in valid UTF-8, and 18446744073709551616 is 2 to the power
  // of 64, one more than an unsigned 64-bit integer holds.
  const struct {
    std::string name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"minimal", probe_body(kMinimalSource), true},
      {"empty input plan",
       probe_body(kMinimalSource + R"(,"input":{"manifests":[],"tracks":[],"keys":[]})"), true},
      {"input null", probe_body(kMinimalSource + R"(,"input":null)"), false},
      {"input without keys",
       probe_body(kMinimalSource + R"(,"input":{"manifests":[],"tracks":[]})"), false},
      {"extra source member", probe_body(kMinimalSource + R"(,"referrer":"x")"), false},
      {"extra header member",
       probe_body(R"("url":"u","kind":"hls","pageUrl":"p","title":"","filename":"","mime":"",)"
                  R"("requestContexts":[{"url":"u","headers":[{"name":"a","value":"b","x":1}]}])"),
       false},
      {"empty title, filename and mime",
       probe_body(
           R"("url":"u","kind":"dash","pageUrl":"p","title":"","filename":"","mime":"","requestContexts":[])"),
       true},
      {"no title",
       probe_body(
           R"("url":"u","kind":"hls","pageUrl":"p","filename":"","mime":"","requestContexts":[])"),
       false},
      {"no filename",
       probe_body(
           R"("url":"u","kind":"hls","pageUrl":"p","title":"","mime":"","requestContexts":[])"),
       false},
      {"no mime",
       probe_body(
           R"("url":"u","kind":"hls","pageUrl":"p","title":"","filename":"","requestContexts":[])"),
       false},
      {"kind in capitals",
       probe_body(
           R"("url":"u","kind":"HLS","pageUrl":"p","title":"","filename":"","mime":"","requestContexts":[])"),
       false},
      {"kind as one-member object",
       probe_body(
           R"("url":"u","kind":{"collection":null},"pageUrl":"p","title":"","filename":"","mime":"","requestContexts":[])"),
       true},
      {"duplicate key", probe_body(kMinimalSource + R"(,"title":"again")"), false},
      {"source as seven values",
       R"({"id":")" + kId + R"(","source":["u","hls","p","t","f","m",[]]})", true},
      {"source as six values", R"({"id":")" + kId + R"(","source":["u","hls","p","t","f","m"]})",
       false},
      {"source as nine values",
       R"({"id":")" + kId +
           R"(","source":["u","hls","p","t","f","m",[],{"manifests":[],"tracks":[],"keys":[]},1]})",
       false},
      {"id not a UUID", probe_body(kMinimalSource, "6fa459ea-ee8a-3ca4-894e-db77e160355"), false},
      {"trailing text", probe_body(kMinimalSource) + " x", false},
      {"trailing white space", probe_body(kMinimalSource) + " \n", true},
      {"invalid UTF-8 in a string",
       probe_body(R"("url":"u","kind":"hls","pageUrl":"p","title":")" + std::string("\xff") +
                  R"(","filename":"","mime":"","requestContexts":[])"),
       false},
      {"offsetMs left out",
       probe_body(
           kMinimalSource +
           R"(,"input":{"manifests":[],"tracks":[{"id":"v","type":"video","urls":["u"]}],"keys":[]})"),
       true},
      {"offsetMs beyond 64 bits",
       probe_body(
           kMinimalSource +
           R"(,"input":{"manifests":[],"tracks":[{"id":"v","type":"video","urls":["u"],"offsetMs":18446744073709551616}],"keys":[]})"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_probe_request(c.body);
    // On a mismatch the reader's own message is printed. The condition is needed because error()
    // may be called only when there is no value, and a wrongly accepted body has none to show.
    EXPECT_EQ(read.has_value(), c.accepted) << (read ? std::string() : read.error().display());
  }
}

// Leaving the input out and sending three empty lists must read as equal records. The written text
// and the fingerprint then agree too, so a comparison by fingerprint does not take the two
// spellings for different requests.
TEST(MediaRecords, AnAbsentInputAndAnEmptyOneHaveOneFingerprint) {
  auto bare = read_probe_request(probe_body(kMinimalSource));
  auto empty = read_probe_request(
      probe_body(kMinimalSource + R"(,"input":{"manifests":[],"tracks":[],"keys":[]})"));
  ASSERT_TRUE(bare && empty);
  EXPECT_EQ(*bare, *empty);
  EXPECT_EQ(write_probe_request(*bare), write_probe_request(*empty));
  EXPECT_EQ(probe_request_fingerprint(*bare), probe_request_fingerprint(*empty));
  EXPECT_EQ(probe_request_fingerprint(*bare).size(), 64u);
}

TEST(MediaRecords, UuidFormsNameOneIdentifierWrittenInLowerCaseWithHyphens) {
  // Upper and lower case may be mixed, and hyphens left out, but only in the bare form.
  const std::string forms[] = {
      "6fa459ea-ee8a-3ca4-894e-db77e160355e",
      "6FA459EA-EE8A-3CA4-894E-DB77E160355E",
      "6fa459eaee8a3ca4894edb77e160355e",
      "{6fa459ea-ee8a-3ca4-894e-DB77E160355E}",
      "urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    auto read = read_probe_request(probe_body(kMinimalSource, form));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->id.to_string(), kId);
    // The search text includes the opening brace, so it also checks that the id is the first
    // member written.
    EXPECT_NE(write_probe_request(*read).find(R"({"id":")" + kId + "\""), std::string::npos);
  }
  // Braces and the urn prefix both require the hyphens, the prefix must be in lower case, hyphens
  // are either all there or all absent, and every digit must be hexadecimal, which the final g is
  // not.
  for (const std::string bad :
       {"{6fa459eaee8a3ca4894edb77e160355e}", "6fa459ea-ee8a3ca4-894e-db77e160355e",
        "urn:uuid:6fa459eaee8a3ca4894edb77e160355e", "6fa459ea-ee8a-3ca4-894e-db77e160355g",
        "URN:UUID:6fa459ea-ee8a-3ca4-894e-db77e160355e", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Uuid::parse(bad).has_value());
  }
}

TEST(MediaRecords, WritesTheProbeRequestCompactlyInDeclarationOrder) {
  // The members come in a different order from the one they are written in, at every level, and
  // the id is in capitals without hyphens. Matching output therefore cannot come from copying the
  // input. The backslashes sit in raw strings, so they are JSON escapes and not C++ ones.
  const std::string body =
      R"({"source":{"requestContexts":[{"headers":[{"value":"*/*","name":"accept"}],"url":"https://a/x"}],)"
      R"("mime":"m","filename":"f","title":"Say \"hi\"\tto Zoë/\u0001","pageUrl":"https://p/","kind":"dash","url":"https://a/m.mpd",)"
      R"("input":{"keys":[{"iv":"","key":"k","url":""}],"tracks":[{"urls":["https://a/1"],"type":"audio","id":"a1"}],"manifests":[{"content":"c","url":"https://a/m"}]}},)"
      R"("id":"6FA459EAEE8A3CA4894EDB77E160355E"})";
  auto read = read_probe_request(body);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The track had no offsetMs and is written with 0. Quotes, the tab and the control character
  // stay escaped, while the slash and the non-ASCII letter are written as they are.
  EXPECT_EQ(
      write_probe_request(*read),
      R"({"id":"6fa459ea-ee8a-3ca4-894e-db77e160355e","source":{"url":"https://a/m.mpd","kind":"dash","pageUrl":"https://p/",)"
      R"("title":"Say \"hi\"\tto Zoë/\u0001","filename":"f","mime":"m",)"
      R"("requestContexts":[{"url":"https://a/x","headers":[{"name":"accept","value":"*/*"}]}],)"
      R"("input":{"manifests":[{"url":"https://a/m","content":"c"}],"tracks":[{"id":"a1","type":"audio","urls":["https://a/1"],"offsetMs":0}],)"
      R"("keys":[{"url":"","key":"k","iv":""}]}}})");
  // Empty lists are written out, not skipped, because the reader refuses an input plan that lacks
  // one of them.
  EXPECT_EQ(write_input_plan(InputPlan{}), R"({"manifests":[],"tracks":[],"keys":[]})");
}

TEST(MediaRecords, SelectionsReadWithTheirDefaultsAndRefuseBadTimes) {
  // Only the format and the record time are required. The three ids default to null and the start
  // and end times to 0, and the writer spells all of them out.
  auto minimal = read_stored_selection(R"({"format":"mkv","recordTimeSeconds":0})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(
      write_selection(*minimal),
      R"({"videoId":null,"audioId":null,"subtitleId":null,"format":"mkv","recordTimeSeconds":0,"startTimeSeconds":0,"endTimeSeconds":0})");

  // Times are unsigned 32-bit whole numbers: 4294967295 is the largest, and one more is refused.
  // 1e1 and 1.0 are refused for their notation, although their values are whole. An id may be null
  // but a start time may not, only left out. In the array form the two last times may be left out,
  // so five values are enough and four, which lack the record time, are not.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"format":"mp4"})", false},
      {R"({"format":"mp4","recordTimeSeconds":0,"startTimeSeconds":null})", false},
      {R"({"format":"mp4","recordTimeSeconds":4294967295})", true},
      {R"({"format":"mp4","recordTimeSeconds":4294967296})", false},
      {R"({"format":"mp4","recordTimeSeconds":-1})", false},
      {R"({"format":"mp4","recordTimeSeconds":1.5})", false},
      {R"({"format":"mp4","recordTimeSeconds":1e1})", false},
      {R"({"format":"mp4","recordTimeSeconds":1.0})", false},
      {R"({"videoId":null,"audioId":"a","format":"vtt","recordTimeSeconds":0})", true},
      {R"({"videoId":1,"format":"mp4","recordTimeSeconds":0})", false},
      {R"({"format":"webm","recordTimeSeconds":0})", false},
      {R"([null,null,"s","vtt",0])", true},
      {R"([null,null,"s","vtt"])", false},
      {R"({"format":"mp4","recordTimeSeconds":0,"extra":true})", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_stored_selection(text).has_value(), accepted);
  }

  // The braced upper-case submission id comes back in the usual lower-case form, so submission ids
  // follow the same rules as probe ids.
  auto submit = read_submit_request(
      R"({"submissionId":"{00000000-0000-4000-8000-00000000000A}","selection":{"videoId":"v","format":"mp4","recordTimeSeconds":0}})");
  ASSERT_TRUE(submit.has_value());
  EXPECT_EQ(submit->submission_id.to_string(), "00000000-0000-4000-8000-00000000000a");
  EXPECT_EQ(submit->selection.video_id, "v");
  // The selection here is acceptable by itself, so the refusal comes from the submission id.
  EXPECT_FALSE(read_submit_request(
      R"({"submissionId":"x","selection":{"format":"mp4","recordTimeSeconds":0}})"));
}

TEST(MediaRecords, StoredInputPlansRoundTrip) {
  InputPlan plan;
  plan.manifests.push_back({"https://a/m", "#EXTM3U\n"});
  // The offset is 365 days in milliseconds, 365 × 86,400,000. It is well beyond 32 bits, so a
  // narrower type anywhere between writer and reader would change it.
  plan.tracks.push_back({"v1", "video", {"https://a/1", "https://a/2"}, 31'536'000'000});
  plan.keys.push_back({"https://a/k", std::string(32, 'a'), ""});
  auto back = read_stored_input_plan(write_input_plan(plan));
  ASSERT_TRUE(back.has_value());
  // Compares whole plans, so the line break in the manifest, the order of the two URLs and the
  // large offset must all survive being written and read back.
  EXPECT_EQ(*back, plan);
}

}  // namespace
}  // namespace kestrune::media::records_test
