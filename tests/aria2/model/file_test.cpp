/*
 * Checks how the file records of a task, and the URI records inside them, are read and written.
 * Reading goes through check_cases, so each row is tried as text and as a parsed value against the
 * same expected outcome. Writing is checked for a list on its own, for the "files" member of a
 * larger object, and for the same member put into a JSON value.
 */
#include "aria2/model/file.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

using Files = std::vector<Aria2File>;
using Uris = std::vector<Aria2FileUri>;

TEST(Aria2File, ReadsFileListsFromTextAndValues) {
  // A missing priority reads as null and missing uris as an empty list, but uris given as null is
  // an error. Arrays fill the members by position and may stop after selected. When several
  // members are missing, the error names the first in record order: path in the row that also
  // lacks selected. One bad file fails the whole list, even after a good one.
  check_cases<Files>(
      {
          {R"([{"index":"1","path":"/d/a","length":"10","completedLength":"0","selected":"true"}])",
           R"([{"index":"1","path":"/d/a","length":"10","completedLength":"0","selected":"true",)"
           R"("priority":null,"uris":[]}])"},
          {R"([{"index":"1","path":"p","length":"1","completedLength":"1","selected":"false",)"
           R"("priority":null,"uris":[]}])",
           R"([{"index":"1","path":"p","length":"1","completedLength":"1","selected":"false",)"
           R"("priority":null,"uris":[]}])"},
          {R"([{"index":"1","path":"p","length":"1","completedLength":"1","selected":"x",)"
           R"("priority":"high","uris":[{"uri":"http://h/a","status":"used"},["http://m/a","waiting"]]}])",
           R"([{"index":"1","path":"p","length":"1","completedLength":"1","selected":"x",)"
           R"("priority":"high","uris":[{"uri":"http://h/a","status":"used"},)"
           R"({"uri":"http://m/a","status":"waiting"}]}])"},
          {R"([{"index":"1","path":"p","length":"1","completedLength":"1","selected":"x","uris":null}])",
           "ERR invalid type: null, expected a sequence"},
          {R"([{"index":1,"path":"p","length":"1","completedLength":"1","selected":"x"}])",
           "ERR invalid type: integer `1`, expected a string"},
          {R"([{"index":null,"path":"p","length":"1","completedLength":"1","selected":"x"}])",
           "ERR invalid type: null, expected a string"},
          {R"([{"index":"1","length":"1","completedLength":"1"}])", "ERR missing field `path`"},
          {R"([{"index":"1","path":"p","length":"1","completedLength":"1","selected":"x",)"
           R"("extra":{"a":[1,[2,{"b":null}]]},"Path":"q","PRIORITY":"low"}])",
           R"([{"index":"1","path":"p","length":"1","completedLength":"1","selected":"x",)"
           R"("priority":null,"uris":[]}])"},
          {R"([["1","p","1","0","true"]])",
           R"([{"index":"1","path":"p","length":"1","completedLength":"0","selected":"true",)"
           R"("priority":null,"uris":[]}])"},
          {R"([["1","p","1","0","true",null]])",
           R"([{"index":"1","path":"p","length":"1","completedLength":"0","selected":"true",)"
           R"("priority":null,"uris":[]}])"},
          {R"([{"index":"1","path":"p","length":"1","completedLength":"1","selected":"x",)"
           R"("uris":[{"uri":"http://h/a"}]}])",
           "ERR missing field `status`"},
          {"[]", "[]"},
          {R"([{"index":"1","path":"p","length":"1","completedLength":"1","selected":"x"},)"
           R"({"index":"2","path":"q","length":"1","completedLength":"1"}])",
           "ERR missing field `selected`"},
      },
      read_aria2_file_json, aria2_file_from_value);
}

TEST(Aria2File, ReadsUriListsOnTheirOwn) {
  // Both forms of an entry, object and array, may be mixed in one list.
  check_cases<Uris>(
      {
          {R"([{"uri":"u","status":"used"},["v","waiting"]])",
           R"([{"uri":"u","status":"used"},{"uri":"v","status":"waiting"}])"},
      },
      read_aria2_file_uri_json, aria2_file_uri_from_value);
}

TEST(Aria2File, FieldIndexMatchesWholeKeys) {
  EXPECT_EQ(aria2_file_field_index("index"), 0u);
  EXPECT_EQ(aria2_file_field_index("uris"), 6u);
  // 7 is one past the last index, 6, and means no match; neither a different case nor a shortened
  // key is accepted.
  EXPECT_EQ(aria2_file_field_index("Uris"), 7u);
  EXPECT_EQ(aria2_file_field_index("uri"), 7u);
}

TEST(Aria2File, WritesListsMembersAndValues) {
  // The quotes in the first path check escaping. Between them the two files cover priority absent
  // and present, and uris filled and empty.
  const Files files = {
      {"1", "/d/\"q\"", "10", "5", "true", std::nullopt, {{"http://h/a", "used"}}},
      {"2", "/d/b", "0", "0", "false", "7", {}},
  };
  std::string list;
  write_aria2_file_json(list, files);
  EXPECT_EQ(list,
            R"([{"index":"1","path":"/d/\"q\"","length":"10","completedLength":"5",)"
            R"("selected":"true","priority":null,"uris":[{"uri":"http://h/a","status":"used"}]},)"
            R"({"index":"2","path":"/d/b","length":"0","completedLength":"0","selected":"false",)"
            R"("priority":"7","uris":[]}])");

  std::string task;
  record_io::ObjectWriter obj(task);
  // An empty list is still written as a member, not left out.
  write_aria2_files_json(obj, {});
  obj.close();
  EXPECT_EQ(task, R"({"files":[]})");

  // Starts with an old "files" value to show that it is replaced while the other members stay. The
  // keys in the dump below are sorted by nlohmann, unlike those in the text form above.
  nlohmann::json value = {{"files", "old"}, {"gid", "g"}};
  json_value_put_aria2_files(value, files);
  EXPECT_EQ(value.dump(),
            R"({"files":[{"completedLength":"5","index":"1","length":"10","path":"/d/\"q\"",)"
            R"("priority":null,"selected":"true","uris":[{"status":"used","uri":"http://h/a"}]},)"
            R"({"completedLength":"0","index":"2","length":"0","path":"/d/b","priority":"7",)"
            R"("selected":"false","uris":[]}],"gid":"g"})");
}

}  // namespace
}  // namespace kestrune::aria2::model_test
