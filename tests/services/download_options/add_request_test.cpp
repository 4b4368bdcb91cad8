// The browser's download request: strict reading, the byte-stable compact
// text stored in download_submissions, and its fingerprint.

#include "services/download_options/add_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kestrune::downloads {
namespace {

constexpr std::string_view kMinimalText =
    R"({"id":"r1","url":"https://a.test/f.zip","finalUrl":null,"referer":null,"cookie":null,)"
    R"("userAgent":null,"requestHeaders":[],"filename":null,"filenameSource":"suggested"})";
constexpr std::string_view kFullText =
    R"({"id":"r2","url":"https://a.test/d","finalUrl":"https://cdn.test/d.bin",)"
    R"("referer":"https://a.test/","cookie":"k=v","userAgent":"UA/1",)"
    R"("requestHeaders":[{"name":"X-A","value":"1"}],"filename":"d.bin",)"
    R"("filenameSource":"browser"})";

AddRequest read_ok(std::string_view text) {
  auto read = read_add_request(text);
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().display());
  return read ? *read : AddRequest{};
}

std::string read_error(std::string_view text) {
  auto read = read_add_request(text);
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error().message;
}

TEST(AddRequestText, GoldenBytesAndFingerprints) {
  struct Case {
    std::string body;
    std::string_view text;
    std::string_view fingerprint;
  };
  const Case cases[] = {
      // Only the two required keys: every other key written, absent texts as null.
      {R"({"url":"https://a.test/f.zip","id":"r1"})", kMinimalText,
       "b4b40bb7a33636c2da5a0aa0b3fca620432c7007e2006f7461e96307cb4641b8"},
      // Reordered keys, white space, an unknown key and an explicit default: same bytes.
      {R"( { "filenameSource" : "suggested", "extra": {"id": [1, 2]},
             "id":"r1", "url":"https://a.test/f.zip", "cookie": null } )",
       kMinimalText, "b4b40bb7a33636c2da5a0aa0b3fca620432c7007e2006f7461e96307cb4641b8"},
      {std::string(kFullText), kFullText,
       "427ca9aa8acf0ebe22df5cc1ad6ca4587988e680759614283dad7626a617f716"},
      // The array form of the same record, headers as arrays too.
      {R"(["r2","https://a.test/d","https://cdn.test/d.bin","https://a.test/","k=v","UA/1",)"
       R"([["X-A","1"]],"d.bin",{"browser":null}])",
       kFullText, "427ca9aa8acf0ebe22df5cc1ad6ca4587988e680759614283dad7626a617f716"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const AddRequest request = read_ok(c.body);
    EXPECT_EQ(write_add_request(request), c.text);
    EXPECT_EQ(add_request_fingerprint(request), c.fingerprint);
    // Read back and written again: the same bytes.
    EXPECT_EQ(write_add_request(read_ok(write_add_request(request))), c.text);
  }
}

TEST(AddRequestText, FieldsReadIntoTheRecord) {
  const AddRequest r = read_ok(kFullText);
  EXPECT_EQ(r.id, "r2");
  EXPECT_EQ(r.final_url, "https://cdn.test/d.bin");
  EXPECT_EQ(r.cookie, "k=v");
  ASSERT_EQ(r.request_headers.size(), 1u);
  EXPECT_EQ(r.request_headers[0], (ExternalRequestHeader{"X-A", "1"}));
  EXPECT_EQ(r.filename_source, FilenameSource::Browser);
  EXPECT_EQ(read_ok(R"({"id":"a","url":"b","filenameSource":"suggested"})").filename_source,
            FilenameSource::Suggested);
}

TEST(AddRequestText, StringsAreEscapedMinimally) {
  AddRequest r;
  r.id = "id";
  r.url = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "é€";
  r.filename = "x";
  const std::string text = write_add_request(r);
  EXPECT_NE(text.find(R"("url":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                      "\x7f"
                      "é€\""),
            std::string::npos)
      << text;
  EXPECT_EQ(read_ok(text), r);
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(AddRequestText, RefusedBodies) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"url":"u"})", "missing field `id`"},
      {R"({"id":"i"})", "missing field `url`"},
      {R"({"id":"i","url":"u","id":"j"})", "duplicate field `id`"},
      {R"({"id":"i","url":"u","requestHeaders":[{"name":"a","value":"b","name":"c"}]})",
       "duplicate field `name`"},
      {R"({"id":"i","url":"u","requestHeaders":[{"name":"a"}]})", "missing field `value`"},
      {R"({"id":"i","url":"u","requestHeaders":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"i","url":"u","filenameSource":null})",
       "invalid type: null, expected variant identifier"},
      {R"({"id":"i","url":"u","filenameSource":"Browser"})",
       "unknown variant `Browser`, expected `browser` or `suggested`"},
      {R"({"id":"i","url":"u","filenameSource":"page"})",
       "unknown variant `page`, expected `browser` or `suggested`"},
      {R"({"id":"i","url":"u","filenameSource":{"browser":true}})",
       "invalid type: boolean `true`, expected unit"},
      {R"({"id":"i","url":"u","cookie":5})", "invalid type: integer `5`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct AddRequest"},
      {R"(["i","u","f","r","c","a",[]])",
       "invalid length 7, expected struct AddRequest with 9 elements"},
      {R"({"id":"i","url":"u","requestHeaders":[["only-a-name"]]})",
       "invalid length 1, expected struct ExternalRequestHeader with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_error(c.body), c.message);
  }
  // Eight values: filenameSource alone may be left off the array form.
  EXPECT_EQ(read_ok(R"(["i","u",null,null,null,null,[],null])").filename_source,
            FilenameSource::Suggested);
  // Anything after the value is refused.
  EXPECT_FALSE(read_add_request(R"({"id":"i","url":"u"} x)").has_value());
}

TEST(AddRequestText, ParsedValuesReadByTheSameRules) {
  auto read = read_add_request_value(nlohmann::json::parse(R"({"id":"i","url":"u","z":1})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->filename_source, FilenameSource::Suggested);
  EXPECT_FALSE(read_add_request_value(nlohmann::json::array({"i"})).has_value());
}

}  // namespace
}  // namespace kestrune::downloads
