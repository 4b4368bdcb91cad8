/*
 * Checks how an add request is read from JSON, written back, and turned into the input handed to
 * the page. read_add_request gives either a request or an error text, and the exact wording is
 * part of what is tested. write_add_request writes its nine keys in a fixed order, with null for
 * absent texts. The last test takes requests on through external_input_from_request and
 * write_external_input_payload, where an absent cookie or file name is left out instead.
 */
#include "services/external_input/add_request.h"

#include <gtest/gtest.h>

#include "services/external_input/queue.h"

namespace kestrune::services {
namespace {

using nlohmann::json;

// Compared as text and not as parsed JSON, because the order of the keys is part of the result.
// Absent headers become an empty array and an absent filenameSource becomes "suggested".
TEST(AddRequest, WritesEveryKeyInOrderWithNullsForAbsentTexts) {
  auto r = read_add_request(R"({"url":"https://e.org/a","id":"r1"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      write_add_request(*r),
      R"({"id":"r1","url":"https://e.org/a","finalUrl":null,"referer":null,"cookie":null,)"
      R"("userAgent":null,"requestHeaders":[],"filename":null,"filenameSource":"suggested"})");
}

TEST(AddRequest, RoundTripsByteForByte) {
  const std::string text =
      "{\"id\":\"r2\",\"url\":\"https://e.org/\xc3\xa9\",\"finalUrl\":\"https://cdn.e.org/x\","
      "\"referer\":\"https://e.org/\",\"cookie\":\"a=b\",\"userAgent\":\"UA\\\"1\\\\\","
      "\"requestHeaders\":[{\"name\":\"X-A\",\"value\":\"1\\u001f\\n\"}],\"filename\":\"f.bin\","
      "\"filenameSource\":\"browser\"}";
  auto r = read_add_request(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(write_add_request(*r), text);
}

TEST(AddRequest, ReadingRules) {
  struct Row {
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown keys are skipped, even with duplicates inside them, while a known key may appear only
  // once. Null stands for an absent text, but not for requestHeaders or filenameSource, although
  // both may be left out. An array is read by position, where the ninth element, filenameSource,
  // may be missing: eight elements pass, two do not.
  const Row rows[] = {
      {R"({"id":"a","url":"u","extra":{"id":1,"id":2}})", ""},
      {R"({"id":"a","url":"u","filenameSource":{"browser":null}})", ""},
      {R"({"id":"a","url":"u","finalUrl":null,"filename":null})", ""},
      {R"(["a","u",null,null,null,null,[["N","V"]],"f"])", ""},
      {R"(["a","u",null,null,null,null,[],null,"browser"])", ""},
      {R"({"url":"u"})", "missing field `id`"},
      {R"({"id":"a","id":"b","url":"u"})", "duplicate field `id`"},
      {R"({"id":"a","url":"u","requestHeaders":[{"name":"a","name":"b","value":"c"}]})",
       "duplicate field `name`"},
      {R"({"id":"a","url":"u","filenameSource":"other"})",
       "unknown variant `other`, expected `browser` or `suggested`"},
      {R"({"id":"a","url":"u","filenameSource":null})",
       "invalid type: null, expected enum FilenameSource"},
      {R"({"id":"a","url":"u","requestHeaders":null})", "invalid type: null, expected a sequence"},
      {R"({"id":5,"url":"u"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","url":"u","requestHeaders":[{"name":"a"}]})", "missing field `value`"},
      {R"(["a","u"])", "invalid length 2, expected struct AddRequest with 9 elements"},
      {R"({"id":"a","url":"u","requestHeaders":[["x"]]})",
       "invalid length 1, expected struct ExternalRequestHeader with 2 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct AddRequest"},
  };
  for (const auto& [text, error] : rows) {
    SCOPED_TRACE(text);
    auto r = read_add_request(text);
    if (error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error);
    }
  }
  // Broken JSON only has to fail; the wording is not compared.
  EXPECT_FALSE(read_add_request("{not json"));
}

TEST(ExternalInput, WritesOptionalMembersOnlyWhenPresent) {
  auto bare = read_add_request(R"({"id":"r1","url":"https://e.org/a"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(write_external_input_payload({external_input_from_request(*bare)}, false),
            (json{{"inputs",
                   {{{"requestId", "r1"},
                     {"filenameSource", "suggested"},
                     {"url", "https://e.org/a"},
                     {"source", "http-api"}}}},
                  {"silent", false}}));

  auto full = read_add_request(
      R"({"id":"r2","url":"u","cookie":"c","filename":"f","requestHeaders":[{"name":"A","value":"1"}],"filenameSource":"browser"})");
  ASSERT_TRUE(full);
  auto input =
      write_external_input_payload({external_input_from_request(*full)}, false)["inputs"][0];
  // The keys finalUrl, referer and userAgent were not given and must be missing here, not null.
  EXPECT_EQ(input, (json{{"requestId", "r2"},
                         {"filenameSource", "browser"},
                         {"url", "u"},
                         {"cookie", "c"},
                         {"filename", "f"},
                         {"requestHeaders", {{{"name", "A"}, {"value", "1"}}}},
                         {"source", "http-api"}}));

  // Built by hand and not from a request, so it has no source. requestId and filenameSource are
  // the exceptions that are written as null when unset.
  ExternalDownloadInput anonymous;
  anonymous.url = "u";
  EXPECT_EQ(write_external_input_payload({anonymous}, true)["inputs"][0],
            (json{{"requestId", nullptr}, {"filenameSource", nullptr}, {"url", "u"}}));
}

}  // namespace
}  // namespace kestrune::services
