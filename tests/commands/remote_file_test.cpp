// The argument errors of the remote-file commands, through the dispatcher.
// Every case fails before the command touches the network or its states.

#include "commands/remote_file.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "support/command_calls.h"
#include "support/fixtures.h"

namespace kestrune::commands {
namespace {

using nlohmann::json;

class RemoteFileCommandsTest : public testing::AppTest {
 protected:
  // Only the remote-file commands are registered; the cases below use resolve_remote_filename and
  // fetch_remote_bytes.
  RemoteFileCommandsTest() { register_remote_file_commands(table_); }

  CommandTable table_;
};

// The whole text of each single-fault error, as the page shows it.
TEST_F(RemoteFileCommandsTest, ArgumentErrorTexts) {
  // name labels a case when it fails and also picks the command, args is the complete argument
  // object, and text is the full expected error.
  struct Case {
    std::string name;
    json args;
    std::string text;
  };
  const json header{{"name", "X-A"}, {"value", "1"}};
  const json request{{"id", "p1"}, {"url", "http://127.0.0.1:9/f"}, {"requestHeaders", {header}}};
  // Copies the valid request and changes one key, so an error can come from that key alone. A key
  // the request lacks, such as proxy or referer, is added with the given value.
  const auto probe = [&](const char* key, json value) {
    json r = request;
    // A discarded value means that the key is left out. null cannot serve for that, being a case
    // of its own: url set to null gives an invalid type error, url left out gives a missing field
    // error.
    if (value.is_discarded()) {
      r.erase(key);
    } else {
      r[key] = std::move(value);
    }
    return json{{"request", std::move(r)}};
  };
  const json gone(json::value_t::discarded);
  // A fault anywhere inside the request is reported against the request argument, so the prefix
  // stays the same whichever field is wrong.
  const std::string probe_prefix = "invalid args `request` for command `resolve_remote_filename`: ";
  // Does the same for fetch_remote_bytes, whose fields are top-level arguments and not wrapped in
  // a request object. That changes the texts: the error names the field's own key as the argument,
  // and a key left out reads as a missing required key, not as a missing field.
  const auto fetch = [&](const char* key, json value) {
    json a{{"url", "http://127.0.0.1:9/f"}, {"requestHeaders", {header}}};
    if (value.is_discarded()) {
      a.erase(key);
    } else {
      a[key] = std::move(value);
    }
    return a;
  };
  // Serves values of the wrong type and faults inside a header; a missing top-level key has a
  // different text, which its cases write out in full.
  const auto fetch_error = [](const char* key, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `fetch_remote_bytes`: " + reason;
  };
  // Required and optional fields differ when absent: leaving out id, url or requestHeaders is an
  // error, while the base request has no proxy, referer, cookie or userAgent and no case expects a
  // complaint about that. Once present, the optional ones must be strings too.
  const std::vector<Case> probe_cases{
      {"no request", json::object(),
       "invalid args `request` for command `resolve_remote_filename`: command "
       "resolve_remote_filename missing required key request"},
      {"request not an object",
       {{"request", "x"}},
       probe_prefix + "invalid type: string \"x\", expected struct FilenameProbeRequest"},
      {"request as an array",
       {{"request", json::array({"p1", "http://h/"})}},
       probe_prefix + "invalid type: sequence, expected struct FilenameProbeRequest"},
      {"null request",
       {{"request", nullptr}},
       probe_prefix + "invalid type: null, expected struct FilenameProbeRequest"},
      {"no id", probe("id", gone), probe_prefix + "missing field `id`"},
      {"no url", probe("url", gone), probe_prefix + "missing field `url`"},
      {"id a number", probe("id", 4),
       probe_prefix + "invalid type: integer `4`, expected a string"},
      {"url null", probe("url", nullptr), probe_prefix + "invalid type: null, expected a string"},
      {"proxy a number", probe("proxy", 1),
       probe_prefix + "invalid type: integer `1`, expected a string"},
      {"referer a map", probe("referer", json::object()),
       probe_prefix + "invalid type: map, expected a string"},
      {"cookie a boolean", probe("cookie", true),
       probe_prefix + "invalid type: boolean `true`, expected a string"},
      {"userAgent a list", probe("userAgent", json::array()),
       probe_prefix + "invalid type: sequence, expected a string"},
      {"no requestHeaders", probe("requestHeaders", gone),
       probe_prefix + "missing field `requestHeaders`"},
      {"requestHeaders null", probe("requestHeaders", nullptr),
       probe_prefix + "invalid type: null, expected a sequence"},
      {"a header not a map", probe("requestHeaders", {5}),
       probe_prefix + "invalid type: integer `5`, expected struct RemoteRequestHeader"},
      {"a header without a value", probe("requestHeaders", {{{"name", "X"}}}),
       probe_prefix + "missing field `value`"},
      {"a header without a name", probe("requestHeaders", {{{"value", "v"}}}),
       probe_prefix + "missing field `name`"},
      {"a header name a number", probe("requestHeaders", {{{"name", 1}, {"value", "v"}}}),
       probe_prefix + "invalid type: integer `1`, expected a string"},
      {"fetch: no url", fetch("url", gone),
       "invalid args `url` for command `fetch_remote_bytes`: command fetch_remote_bytes missing "
       "required key url"},
      {"fetch: url a number", fetch("url", 3),
       fetch_error("url", "invalid type: integer `3`, expected a string")},
      {"fetch: proxy a number", fetch("proxy", 1),
       fetch_error("proxy", "invalid type: integer `1`, expected a string")},
      {"fetch: referer a boolean", fetch("referer", false),
       fetch_error("referer", "invalid type: boolean `false`, expected a string")},
      {"fetch: cookie a map", fetch("cookie", json::object()),
       fetch_error("cookie", "invalid type: map, expected a string")},
      {"fetch: userAgent a number", fetch("userAgent", 2),
       fetch_error("userAgent", "invalid type: integer `2`, expected a string")},
      {"fetch: no requestHeaders", fetch("requestHeaders", gone),
       "invalid args `requestHeaders` for command `fetch_remote_bytes`: command fetch_remote_bytes "
       "missing required key requestHeaders"},
      {"fetch: requestHeaders a map", fetch("requestHeaders", json::object()),
       fetch_error("requestHeaders", "invalid type: map, expected a sequence")},
      {"fetch: a header without a value", fetch("requestHeaders", {{{"name", "X"}}}),
       fetch_error("requestHeaders", "missing field `value`")},
      {"fetch: a header value null", fetch("requestHeaders", {{{"name", "X"}, {"value", nullptr}}}),
       fetch_error("requestHeaders", "invalid type: null, expected a string")},
  };
  for (const auto& c : probe_cases) {
    SCOPED_TRACE(c.name);
    // Names starting with fetch: go to fetch_remote_bytes and the others to
    // resolve_remote_filename, so the prefix has to agree with the builder used. Without it,
    // arguments made by fetch would be reported as lacking request.
    const std::string command =
        c.name.starts_with("fetch:") ? "fetch_remote_bytes" : "resolve_remote_filename";
    // These errors are plain JSON strings, not objects keyed by a kind, so the expected text
    // converts to JSON and has to match in full.
    EXPECT_EQ(testing::call_command_err(*app_, table_, command, c.args), c.text);
  }
}

}  // namespace
}  // namespace kestrune::commands
