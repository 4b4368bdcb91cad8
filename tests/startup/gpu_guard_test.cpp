/*
 * Runs apply_rendering_guard against a process that exists only in memory and checks what it
 * leaves behind. Each test fills a FakeProcess, passes the callbacks from env() to the guard, and
 * then compares the variables, the early log lines, the ordered list of changes or the paths read.
 * The table test covers the decisions by their end result, and two further tests cover what an end
 * result cannot show: the order of the changes and a config read that must not happen. The last
 * test checks describe_env_value alone, because its output becomes part of a log line.
 */
#include "startup/gpu_guard.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace kestrune::gpu_guard {
namespace {

// An environment, a /sys probe, a config.json and the early log, all in memory.
struct FakeProcess {
  // A missing key and a key with an empty value are different states here, and the guard is
  // expected to treat them differently.
  std::map<std::string, std::string> vars;
  bool nvidia = false;
  std::optional<std::string> config;  // text of <data>/dev.morrowvale.kestrune/config.json
  std::vector<std::string> lines;     // early log
  // Kept besides vars because the final map cannot show a variable that was removed and then set
  // again to the same value.
  std::vector<std::string> changes;   // "set NAME=VALUE" / "unset NAME", in order
  std::vector<fs::path> read_paths;

  // The callbacks capture this, so the FakeProcess must stay alive and in place for as long as the
  // returned environment is used.
  GuardEnvironment env() {
    GuardEnvironment e;
    // An empty value comes back as an engaged optional. The row with an empty
    // __NV_DISABLE_EXPLICIT_SYNC depends on this, since the guard must see it as present.
    e.get = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.set = [this](const std::string& name, const std::string& value) {
      vars[name] = value;
      changes.push_back("set " + name + "=" + value);
    };
    e.unset = [this](const std::string& name) {
      vars.erase(name);
      changes.push_back("unset " + name);
    };
    // Only this exact path answers, so a guard that probed another one would find no NVIDIA driver
    // and the rows that expect explicit sync to be disabled would fail.
    e.path_exists = [this](const fs::path& p) { return nvidia && p == "/sys/module/nvidia"; };
    e.read_text = [this](const fs::path& p) -> std::optional<std::string> {
      // Recorded before the path is compared, so that a read of a wrong path shows up in
      // read_paths too.
      read_paths.push_back(p);
      // The path follows from HOME=/home/u. A guard that built the path from anything else would
      // get no config, which is how the row with the relative XDG_DATA_HOME proves that "rel/data"
      // was ignored: its software rendering preference is still found.
      if (p != "/home/u/.local/share/dev.morrowvale.kestrune/config.json") return std::nullopt;
      return config;
    };
    e.early_log = [this](std::string_view m) { lines.emplace_back(m); };
    return e;
  }
};

// The log lines are compared as whole strings, so a change of wording in the guard has to be
// repeated here.
constexpr const char* kNvidiaLine =
    "gpu_guard: disabled NVIDIA Wayland explicit sync (WebKit #324551)";
constexpr const char* kDefaultsLine = "gpu_guard: using WebKitGTK rendering defaults";
constexpr const char* kSoftwareLine = "gpu_guard: explicit software rendering fallback";
constexpr const char* kClearedLine = "gpu_guard: cleared inherited env vars from relaunch";
const std::string kSoftwareOn = R"({"preferences":{"softwareRendering":true}})";
const std::string kSoftwareOff = R"({"preferences":{"softwareRendering":false}})";

using Vars = std::map<std::string, std::string>;

TEST(RenderingGuard, TableOfCases) {
  struct Row {
    std::string name;
    Vars vars;
    bool nvidia;
    std::optional<std::string> config;
    Vars expected_vars;
    std::vector<std::string> expected_lines;
  };
  // Part of every row, because the config path cannot be derived without it.
  const Vars home = {{"HOME", "/home/u"}};
  // insert keeps a key that is already there, so a HOME passed in extra would be dropped in favour
  // of /home/u.
  auto with = [&](Vars extra) {
    Vars v = home;
    v.insert(extra.begin(), extra.end());
    return v;
  };
  // expected_vars is the whole environment afterwards, not only the changes. The marker
  // _DESKTOP_WEBKIT_RENDERING_SELF_SET decides between two similar starts: with it, the WEBKIT_
  // variables are the guard's own from an earlier launch and are cleared; without it, they belong
  // to the user and stay. The byte \xFF can never occur in UTF-8, which makes that GDK_BACKEND
  // unreadable as text. The config in the invalid JSON row is one closing brace short.
  const std::vector<Row> rows = {
      {"x11 backend on a Wayland session is not Wayland",
       with({{"GDK_BACKEND", "x11"}, {"XDG_SESSION_TYPE", "wayland"}}),
       true,
       std::nullopt,
       with({{"GDK_BACKEND", "x11"}, {"XDG_SESSION_TYPE", "wayland"}}),
       {kDefaultsLine}},
      {"Wayland session with NVIDIA disables explicit sync",
       with({{"XDG_SESSION_TYPE", "wayland"}}),
       true,
       std::nullopt,
       with({{"XDG_SESSION_TYPE", "wayland"}, {"__NV_DISABLE_EXPLICIT_SYNC", "1"}}),
       {kNvidiaLine, kDefaultsLine}},
      {"the user's explicit sync value stays",
       with({{"XDG_SESSION_TYPE", "wayland"}, {"__NV_DISABLE_EXPLICIT_SYNC", "0"}}),
       true,
       std::nullopt,
       with({{"XDG_SESSION_TYPE", "wayland"}, {"__NV_DISABLE_EXPLICIT_SYNC", "0"}}),
       {kDefaultsLine}},
      {"an empty explicit sync value counts as present",
       with({{"XDG_SESSION_TYPE", "wayland"}, {"__NV_DISABLE_EXPLICIT_SYNC", ""}}),
       true,
       std::nullopt,
       with({{"XDG_SESSION_TYPE", "wayland"}, {"__NV_DISABLE_EXPLICIT_SYNC", ""}}),
       {kDefaultsLine}},
      {"Wayland without NVIDIA",
       with({{"XDG_SESSION_TYPE", "wayland"}}),
       false,
       std::nullopt,
       with({{"XDG_SESSION_TYPE", "wayland"}}),
       {kDefaultsLine}},
      {"the comparison is case-sensitive",
       with({{"XDG_SESSION_TYPE", "Wayland"}}),
       true,
       std::nullopt,
       with({{"XDG_SESSION_TYPE", "Wayland"}}),
       {kDefaultsLine}},
      {"GDK_BACKEND=wayland decides over an x11 session",
       with({{"GDK_BACKEND", "wayland"}, {"XDG_SESSION_TYPE", "x11"}}),
       true,
       std::nullopt,
       with({{"GDK_BACKEND", "wayland"},
             {"XDG_SESSION_TYPE", "x11"},
             {"__NV_DISABLE_EXPLICIT_SYNC", "1"}}),
       {kNvidiaLine, kDefaultsLine}},
      {"a GDK_BACKEND that is not text falls back to the session type",
       with({{"GDK_BACKEND", "\xFF"}, {"XDG_SESSION_TYPE", "wayland"}}),
       true,
       std::nullopt,
       with({{"GDK_BACKEND", "\xFF"},
             {"XDG_SESSION_TYPE", "wayland"},
             {"__NV_DISABLE_EXPLICIT_SYNC", "1"}}),
       {kNvidiaLine, kDefaultsLine}},
      {"the user's compositing override is respected",
       with({{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}),
       false,
       kSoftwareOff,
       with({{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}),
       {"gpu_guard: external rendering overrides WEBKIT_DISABLE_DMABUF_RENDERER=None "
        "WEBKIT_DISABLE_COMPOSITING_MODE=Some(\"1\")"}},
      {"the user's override wins over the preference",
       with({{"WEBKIT_DISABLE_DMABUF_RENDERER", "a\"b\\c"}}),
       false,
       kSoftwareOn,
       with({{"WEBKIT_DISABLE_DMABUF_RENDERER", "a\"b\\c"}}),
       {"gpu_guard: external rendering overrides "
        "WEBKIT_DISABLE_DMABUF_RENDERER=Some(\"a\\\"b\\\\c\") "
        "WEBKIT_DISABLE_COMPOSITING_MODE=None"}},
      {"software rendering on first start",
       home,
       false,
       kSoftwareOn,
       with({{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"_DESKTOP_WEBKIT_RENDERING_SELF_SET", "1"}}),
       {kSoftwareLine}},
      {"a relaunch after switching software rendering off clears our variables",
       with({{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"_DESKTOP_WEBKIT_RENDERING_SELF_SET", "1"}}),
       false,
       kSoftwareOff,
       home,
       {kClearedLine, kDefaultsLine}},
      {"a relaunch with software rendering still on sets them again",
       with({{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"_DESKTOP_WEBKIT_RENDERING_SELF_SET", "1"}}),
       false,
       kSoftwareOn,
       with({{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"_DESKTOP_WEBKIT_RENDERING_SELF_SET", "1"}}),
       {kClearedLine, kSoftwareLine}},
      {"the text \"true\" is not the literal",
       home,
       false,
       R"({"preferences":{"softwareRendering":"true"}})",
       home,
       {kDefaultsLine}},
      {"softwareRendering outside preferences",
       home,
       false,
       R"({"softwareRendering":true})",
       home,
       {kDefaultsLine}},
      {"invalid JSON",
       home,
       false,
       R"({"preferences":{"softwareRendering":true})",
       home,
       {kDefaultsLine}},
      {"missing config.json", home, false, std::nullopt, home, {kDefaultsLine}},
      {"a relative XDG_DATA_HOME is ignored",
       with({{"XDG_DATA_HOME", "rel/data"}}),
       false,
       kSoftwareOn,
       with({{"XDG_DATA_HOME", "rel/data"},
             {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"_DESKTOP_WEBKIT_RENDERING_SELF_SET", "1"}}),
       {kSoftwareLine}},
  };
  for (const auto& row : rows) {
    // All rows share the same two expectations, so the name is what tells a failing row from the
    // others.
    SCOPED_TRACE(row.name);
    // A new process for each row keeps variables and log lines from leaking into the next one.
    FakeProcess p;
    p.vars = row.vars;
    p.nvidia = row.nvidia;
    p.config = row.config;
    apply_rendering_guard(p.env());
    // Comparing the full map also catches a variable that was set or removed without need.
    EXPECT_EQ(p.vars, row.expected_vars);
    EXPECT_EQ(p.lines, row.expected_lines);
  }
}

// The marker goes first and comes back last. At every step where it is present, both WEBKIT_
// variables are present too, so it never vouches for a half-finished change.
TEST(RenderingGuard, ChangesVariablesInTheStatedOrder) {
  FakeProcess p;
  // The state that a launch with software rendering leaves to its relaunch. The guard ends in this
  // same state, so comparing vars would pass even if it had done nothing.
  p.vars = {{"HOME", "/home/u"},
            {"_DESKTOP_WEBKIT_RENDERING_SELF_SET", "1"},
            {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  p.config = kSoftwareOn;
  apply_rendering_guard(p.env());
  EXPECT_EQ(p.changes, (std::vector<std::string>{
                           "unset _DESKTOP_WEBKIT_RENDERING_SELF_SET",
                           "unset WEBKIT_DISABLE_DMABUF_RENDERER",
                           "unset WEBKIT_DISABLE_COMPOSITING_MODE",
                           "set WEBKIT_DISABLE_DMABUF_RENDERER=1",
                           "set WEBKIT_DISABLE_COMPOSITING_MODE=1",
                           "set _DESKTOP_WEBKIT_RENDERING_SELF_SET=1",
                       }));
}

TEST(RenderingGuard, ExternalOverridesSkipTheConfigRead) {
  FakeProcess p;
  // The value "0" is still an override, because presence counts and not the value. There is no
  // marker, so the variable is taken as the user's.
  p.vars = {{"HOME", "/home/u"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}};
  // The preference asks for software rendering, so a guard that did consult it would leave traces
  // in both lists checked below.
  p.config = kSoftwareOn;
  apply_rendering_guard(p.env());
  EXPECT_TRUE(p.read_paths.empty());
  EXPECT_TRUE(p.changes.empty());
}

// The format keeps an unset variable (None) apart from an empty one (Some with empty quotes).
TEST(RenderingGuard, DescribesValuesLikeTheOverridesLineShowsThem) {
  EXPECT_EQ(describe_env_value(std::nullopt), "None");
  EXPECT_EQ(describe_env_value(std::string("1")), "Some(\"1\")");
  EXPECT_EQ(describe_env_value(std::string("")), "Some(\"\")");
  // The input is the four characters q, quote, b, backslash. The quote and the backslash each gain
  // a backslash, so six characters stand between the outer quotes.
  EXPECT_EQ(describe_env_value(std::string("q\"b\\")), "Some(\"q\\\"b\\\\\")");
  // A line break would split the log line: escaped instead.
  EXPECT_EQ(describe_env_value(std::string("a\nb\x1b")), "Some(\"a\\nb\\u{1b}\")");
}

}  // namespace
}  // namespace kestrune::gpu_guard
