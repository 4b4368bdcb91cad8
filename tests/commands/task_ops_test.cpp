// The deletion commands' arguments through the dispatcher: a deletion mode as
// its text or as the one-key object, and the targets of a batch deletion as
// objects or pairs. Refused arguments never reach the engine.

#include "commands/task_ops.h"

#include <gtest/gtest.h>

#include "services/tasks/task_fixture.h"

namespace kestrune::commands {
namespace {

using nlohmann::json;

// Sends malformed and accepted deletion arguments through the dispatcher and compares the whole
// error text. Each table pairs a JSON value with the reason expected for it, and the loop adds the
// prefix naming the argument and the command. Both tests end by checking that the engine received
// no request, so arguments must be refused before any RPC is made.
class TaskOpsArgumentsTest : public testing::TaskServiceTest {};

TEST_F(TaskOpsArgumentsTest, RefusedDeletionModesNameTheirFault) {
  // Names match exactly, so "Trash" is refused. The object form needs exactly one key with a null
  // value: none or two give the map error, while {"trash": 1} fails on its value.
  const std::vector<std::pair<json, std::string>> cases = {
      {json("Trash"), "unknown variant `Trash`, expected `trash` or `permanent`"},
      {json(""), "unknown variant ``, expected `trash` or `permanent`"},
      {json(1), "invalid type: integer `1`, expected enum FileDeletionMode"},
      {json(true), "invalid type: boolean `true`, expected enum FileDeletionMode"},
      {json::array({"trash"}), "invalid type: sequence, expected enum FileDeletionMode"},
      {json::object(), "invalid type: map, expected enum FileDeletionMode"},
      {json{{"trash", nullptr}, {"permanent", nullptr}},
       "invalid type: map, expected enum FileDeletionMode"},
      {json{{"bin", nullptr}}, "unknown variant `bin`, expected `trash` or `permanent`"},
      {json{{"trash", 1}}, "invalid type: integer `1`, expected unit"},
      {json{{"permanent", json::object()}}, "invalid type: map, expected unit"},
  };
  // Nothing is created at this path, so the accepted modes further down delete nothing and reply
  // false.
  const std::string missing = (tmp_.path() / "absent").string();
  for (const auto& [mode, reason] : cases) {
    SCOPED_TRACE(mode.dump());
    EXPECT_EQ(err("delete_path", {{"path", missing}, {"mode", mode}}),
              json("invalid args `mode` for command `delete_path`: " + reason));
    // The same reason must come from both commands; only the argument and command names in the
    // prefix differ.
    EXPECT_EQ(err("aria2_delete_task", {{"gid", "00000000000000aa"}, {"deleteMode", mode}}),
              json("invalid args `deleteMode` for command `aria2_delete_task`: " + reason));
  }
  // A required mode may not be null; an optional one is then not given.
  EXPECT_EQ(err("delete_path", {{"path", missing}, {"mode", nullptr}}),
            json("invalid args `mode` for command `delete_path`: invalid type: null, expected "
                 "enum FileDeletionMode"));
  // Both text forms and the one-key object with null are accepted.
  for (const json& mode : {json("trash"), json("permanent"), json{{"permanent", nullptr}}}) {
    SCOPED_TRACE(mode.dump());
    EXPECT_EQ(ok("delete_path", {{"path", missing}, {"mode", mode}}), json(false));
  }
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(TaskOpsArgumentsTest, RefusedBatchTargetsNameTheirFault) {
  const std::string prefix = "invalid args `tasks` for command `aria2_batch_delete_tasks`: ";
  // A pair is the gid followed by the mode, and its length must be 2: ["g"] is reported as length
  // 1 and ["g", null, 1] as length 3. A gid of the wrong type is reported even when the mode is
  // null.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "missing field `gid`"},
      {json{{"deleteMode", "trash"}}, "missing field `gid`"},
      {json{{"gid", 5}}, "invalid type: integer `5`, expected a string"},
      {json{{"gid", nullptr}}, "invalid type: null, expected a string"},
      {json{{"gid", "g"}, {"deleteMode", "x"}},
       "unknown variant `x`, expected `trash` or `permanent`"},
      {json{{"gid", "g"}, {"deleteMode", 5}},
       "invalid type: integer `5`, expected enum FileDeletionMode"},
      {json{{"gid", "g"}, {"deleteMode", {{"trash", false}}}},
       "invalid type: boolean `false`, expected unit"},
      {json::array(), "invalid length 0, expected struct BatchDeleteTaskTarget with 2 elements"},
      {json::array({"g"}),
       "invalid length 1, expected struct BatchDeleteTaskTarget with 2 elements"},
      {json::array({"g", nullptr, 1}), "invalid length 3, expected fewer elements in array"},
      {json::array({5, nullptr}), "invalid type: integer `5`, expected a string"},
      {json::array({"g", "x"}), "unknown variant `x`, expected `trash` or `permanent`"},
      {json("g"), "invalid type: string \"g\", expected struct BatchDeleteTaskTarget"},
      {json(nullptr), "invalid type: null, expected struct BatchDeleteTaskTarget"},
  };
  for (const auto& [target, reason] : cases) {
    SCOPED_TRACE(target.dump());
    // The explicit array matters for pairs: plain braces around ["g", "x"] would build the object
    // {"g": "x"} instead of a list with one target.
    EXPECT_EQ(err("aria2_batch_delete_tasks", {{"tasks", json::array({target})}}),
              json(prefix + reason));
  }
  // A single target that is valid in itself is still refused when it is not inside a list.
  EXPECT_EQ(err("aria2_batch_delete_tasks", {{"tasks", json{{"gid", "g"}}}}),
            json(prefix + "invalid type: map, expected a sequence"));
  EXPECT_EQ(engine_.request_count(), 0u);
}

}  // namespace
}  // namespace kestrune::commands
