/*
 * Checks how an inspection record and its file list are read from JSON text and written back. A
 * fixed set of five members is wrapped around varying file lists, and each input is paired with
 * the text it must yield or, after ERR, the message it must fail with. Records and files are
 * accepted as objects or as positional arrays, while output is in object form with a fixed member
 * order.
 */
#include "aria2/model/torrent_inspection.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

using Inspection = std::optional<Aria2TorrentInspection>;

constexpr std::string_view kHead =
    R"("name":"set","mode":"multi","infoHashV1":"aa","infoHashV2":"","totalLength":"30")";

// extra has to bring its own leading comma, because it is placed straight behind the file list.
std::string inspection(std::string_view files, std::string_view extra = {}) {
  return "{" + std::string(kHead) + R"(,"files":)" + std::string(files) + std::string(extra) + "}";
}

// The second row mixes an object file with a positional one and adds an unknown comment member:
// both files come out as objects and the comment is gone.
TEST(Aria2TorrentInspection, ReadsFromText) {
  check_cases<Inspection>({
      {inspection("[]"), inspection("[]")},
      {inspection(R"([{"index":"1","path":"set/a","length":"10"},["2","set/b","20"]])",
                  R"(,"comment":{"x":[]})"),
       inspection(R"([{"index":"1","path":"set/a","length":"10"},)"
                  R"({"index":"2","path":"set/b","length":"20"}])")},
      {R"({"name":"n","mode":"single","infoHashV1":"a","totalLength":"1","files":[]})",
       "ERR missing field `infoHashV2`"},
      {R"({"name":"n","mode":"single","infoHashV1":"a","infoHashV2":null})",
       "ERR invalid type: null, expected a string"},
      {R"({"name":"n","mode":"single","infoHashV1":"a","infoHashV2":"","totalLength":30})",
       "ERR invalid type: integer `30`, expected a string"},
      {inspection("null"), "ERR invalid type: null, expected a sequence"},
      {inspection(R"(["a"])"),
       "ERR invalid type: string \"a\", expected struct Aria2TorrentInspectionFile"},
      {inspection(R"([{"index":"1","path":"a","length":"1"},{"index":"2","path":"b"}])"),
       "ERR missing field `length`"},
      {R"(["n","single","a","","1",[]])",
       R"({"name":"n","mode":"single","infoHashV1":"a","infoHashV2":"","totalLength":"1",)"
       R"("files":[]})"},
  });
}

TEST(Aria2TorrentInspection, WritesDeclarationOrder) {
  const Aria2TorrentInspection i{"n", "single", "a", "b", "1", {{"1", "n", "1"}}};
  std::string out;
  write_torrent_inspection_json(out, i);
  EXPECT_EQ(out,
            R"({"name":"n","mode":"single","infoHashV1":"a","infoHashV2":"b","totalLength":"1",)"
            R"("files":[{"index":"1","path":"n","length":"1"}]})");
  // By position, "1", "p" and "2" fill index, path and length, so path is p.
  auto files = read_torrent_inspection_file_json(R"([["1","p","2"]])");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at(0).path, "p");
}

}  // namespace
}  // namespace kestrune::aria2::model_test
