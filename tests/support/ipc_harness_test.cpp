/*
 * Feeds scripted request lines to the harness inside a temporary directory and checks the output
 * lines, the exit status and the files left behind. Output is parsed into JSON values first, then
 * split into replies, which carry an "id" key, and events, which do not. Replies are mostly looked
 * up by id, because worker threads may answer out of order. The last test drives the built
 * executable through its pipes instead of calling the function.
 */
#include "support/ipc_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fixtures.h"
#include "support/spawned_process.h"

namespace kestrune::testing {
namespace {

using nlohmann::json;

// Parsing throws on a malformed line, so output torn by two threads writing at once would fail the
// test.
std::vector<json> lines_of(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

std::vector<json> replies_of(const std::vector<json>& lines) {
  std::vector<json> out;
  for (const auto& l : lines) {
    // Tests for the key, not its value: the answer to an invalid request has a null id and still
    // counts as a reply.
    if (l.contains("id")) out.push_back(l);
  }
  return out;
}

// The engine phases the lines announced, in order.
std::vector<std::string> phases_of(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.value("event", "") == "engine-state-changed") out.push_back(l["payload"]["phase"]);
  }
  return out;
}

// Gives the first match, or a null value if none exists. Indexing that null with "err" yields null
// again, so a missing reply shows up as a failed comparison, not a crash. Passing a null id finds
// the answer to an invalid request.
json reply_for(const std::vector<json>& lines, const json& id) {
  for (const auto& l : lines) {
    if (l.contains("id") && l["id"] == id) return l;
  }
  return nullptr;
}

class IpcHarnessTest : public SandboxTest {
 protected:
  // Answers three variables with paths under the temporary directory and reports all others as
  // unset. The root path is copied into the closure, so the lookup does not depend on the
  // fixture's own path object.
  EnvLookup env() {
    return [root = tmp_.path()](const std::string& name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return (root / "share").string();
      if (name == "XDG_CONFIG_HOME") return (root / "config").string();
      if (name == "HOME") return root.string();
      return std::nullopt;
    };
  }
};

TEST_F(IpcHarnessTest, AnswersEveryLineAndEndsAtEndOfInput) {
  std::istringstream in(R"({"id":1,"cmd":"take_pending_deep_links","args":{}})"
                        "\n"
                        R"({"id":2,"cmd":"nope"})"
                        "\n"
                        R"({"id":3,"cmd":"open_path_normalized","args":{}})"
                        "\n"
                        "not json\n"
                        "\n"
                        R"({"id":"four","cmd":"plugin:autostart|enable"})"
                        "\n"
                        R"({"id":5,"cmd":"resolve_bt_listen_port","args":{"requestedPort":80}})"
                        "\n");
  std::ostringstream out;
  // The process argument, not an input line, supplies the link that command 1 is expected to hand
  // back.
  EXPECT_EQ(run_ipc_harness(in, out, env(), {"magnet:?xt=urn:btih:abc"}), 0);
  const auto lines = lines_of(out.str());
  EXPECT_EQ(reply_for(lines, 1),
            (json{{"id", 1}, {"ok", {{"urls", {"magnet:?xt=urn:btih:abc"}}, {"silent", false}}}}));
  EXPECT_EQ(reply_for(lines, 2), (json{{"id", 2}, {"err", "Command nope not found"}}));
  EXPECT_EQ(reply_for(lines, 3)["err"],
            "invalid args `path` for command `open_path_normalized`: command open_path_normalized "
            "missing required key path");
  EXPECT_EQ(reply_for(lines, nullptr)["err"],
            "invalid request: expected {\"id\",\"cmd\",\"args\"}");
  // This request has no "args" key, which the harness treats as an empty object. The string id
  // must come back as a string.
  EXPECT_EQ(reply_for(lines, "four"), (json{{"id", "four"}, {"ok", nullptr}}));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "config" / "autostart" / "Kestrune.desktop"));
  // Port 80 lies below the 1024 minimum. The error here is an object keyed by its kind, unlike the
  // plain strings above, so the harness must pass it on unchanged.
  EXPECT_EQ(reply_for(lines, 5)["err"],
            (json{{"Engine", "BitTorrent listen port must be between 1024 and 65535"}}));
  // Seven lines go in, one of them blank. The blank one gets no answer, while "not json" does,
  // which leaves six.
  EXPECT_EQ(replies_of(lines).size(), 6u);
  // The end of input ran the exit: the supervisor stopped the (never started) engine.
  EXPECT_EQ(phases_of(lines), (std::vector<std::string>{"stopping", "stopped"}));
}

TEST_F(IpcHarnessTest, ArgumentsNestedTooDeeplyGetTheArgumentError) {
  // The brackets balance, so this is valid JSON and only the depth limit can reject it. It is
  // placed in three spots: under a key of "args", as "args" itself, and as the id. The first two
  // keep their id and name the offending key; the third cannot be tied to an id and is answered
  // with null.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  std::istringstream in(
      R"({"id":1,"cmd":"aria2_add_uri","args":{"uris":["http://127.0.0.1/a"],"options":)" + deep +
      "}}\n" + R"({"id":2,"cmd":"take_pending_deep_links","args":)" + deep + "}\n" + R"({"id":)" +
      deep + R"(,"cmd":"take_pending_deep_links"})" + "\n");
  std::ostringstream out;
  EXPECT_EQ(run_ipc_harness(in, out, env()), 0);
  const auto lines = lines_of(out.str());
  EXPECT_EQ(
      reply_for(lines, 1),
      (json{{"id", 1},
            {"err",
             "invalid args `options` for command `aria2_add_uri`: recursion limit exceeded"}}));
  EXPECT_EQ(reply_for(lines, 2),
            (json{{"id", 2},
                  {"err",
                   "invalid args `args` for command `take_pending_deep_links`: recursion limit "
                   "exceeded"}}));
  EXPECT_EQ(reply_for(lines, nullptr)["err"],
            "invalid request: expected {\"id\",\"cmd\",\"args\"}");
}

TEST_F(IpcHarnessTest, TheDataAndLogsAreTightenedAtStart) {
  const auto data = tmp_.path() / "share" / "dev.morrowvale.kestrune";
  write_file(data / "history.db", "");
  write_file(data / "logs" / "kestrune.log", "old line\n");
  // Modes are set explicitly because those of newly created files depend on the umask. Starting
  // from 0755 and 0644 makes sure the later check sees a real change.
  for (const auto& [path, mode] : {std::pair{data, 0755},
                                   {data / "history.db", 0644},
                                   {data / "logs", 0755},
                                   {data / "logs" / "kestrune.log", 0644}}) {
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
  }
  // Empty input is enough, as the permissions are tightened during setup and not by a command.
  std::istringstream in("");
  std::ostringstream out;
  EXPECT_EQ(run_ipc_harness(in, out, env()), 0);
  for (const auto& [path, mode] : {std::pair{data, 0700},
                                   {data / "history.db", 0600},
                                   {data / "logs", 0700},
                                   {data / "logs" / "kestrune.log", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(mode)) << path;
  }
}

TEST_F(IpcHarnessTest, TheFrontEndsExitEndsTheRun) {
  std::istringstream in(R"({"id":1,"cmd":"plugin:process|exit","args":{"code":3}})"
                        "\n"
                        R"({"id":2,"cmd":"take_pending_deep_links"})"
                        "\n");
  std::ostringstream out;
  // The code 3 from the command's arguments becomes the harness's return value; a run that merely
  // reaches the end of its input gives 0.
  EXPECT_EQ(run_ipc_harness(in, out, env()), 3);
  const auto lines = lines_of(out.str());
  ASSERT_FALSE(lines.empty());
  // The reply to the exit command must be the very first line, ahead of the events that the exit
  // sequence emits.
  EXPECT_EQ(lines[0], (json{{"id", 1}, {"ok", nullptr}}));
  // The second command was never read.
  EXPECT_EQ(replies_of(lines).size(), 1u);
}

TEST_F(IpcHarnessTest, TheExecutableSpeaksTheSameLines) {
  SpawnedProcess harness((test_bin_dir() / "kestrune-ipc").string(), {},
                         {{"XDG_DATA_HOME", (tmp_.path() / "share").string()},
                          {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()}});
  harness.write_stdin(R"({"id":7,"cmd":"peek_pending_external_inputs_silent","args":{}})"
                      "\n");
  // End of input is what ends the child's loop; with the pipe left open it would keep waiting for
  // another line and the wait below would time out.
  harness.close_stdin();
  ASSERT_EQ(harness.wait(std::chrono::seconds(20)), 0) << harness.stderr_text();
  const auto lines = lines_of(harness.stdout_text());
  EXPECT_EQ(replies_of(lines), (std::vector<json>{{{"id", 7}, {"ok", false}}}));
  EXPECT_EQ(phases_of(lines), (std::vector<std::string>{"stopping", "stopped"}));
  // Nothing is written outside the XDG directories it was given.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / ".local"));
}

}  // namespace
}  // namespace kestrune::testing
