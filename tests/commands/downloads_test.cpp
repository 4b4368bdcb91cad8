// The file category commands and the argument checks of the add commands,
// through the dispatcher.

#include "commands/downloads.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/dispatcher.h"
#include "support/fixtures.h"

namespace kestrune::commands {
namespace {

using nlohmann::json;

class DownloadCommandsTest : public testing::AppTest {
 protected:
  DownloadCommandsTest() { register_downloads_commands(table_); }

  Reply call(const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    const bool handled = invoke_dispatcher(
        *app_, table_,
        Invoke{name, std::move(args), [promise](Reply r) { promise->set_value(std::move(r)); }});
    EXPECT_TRUE(handled);
    return future.get();
  }

  CommandTable table_;
};

json category(std::string label, std::string directory, std::string mode,
              json extensions = json::array(), json patterns = json::array(),
              std::string pattern_mode = "wildcard") {
  return json{{"label", label},          {"directory", directory},
              {"directoryMode", mode},   {"extensions", extensions},
              {"urlPatterns", patterns}, {"urlPatternMode", pattern_mode}};
}

TEST_F(DownloadCommandsTest, ValidateStopsAtTheFirstBadCategory) {
  struct Case {
    std::string name;
    json categories;
    std::string base;
    json reply;  // null: success
  };
  const std::string k513(513, 'a');
  const std::vector<Case> cases{
      {"empty list", json::array(), "", nullptr},
      {"absolute needs no base", json::array({category("A", "/v", "absolute")}), "rel", nullptr},
      {"relative below the base", json::array({category("A", "./Video", "relative")}), "/home/u",
       nullptr},
      {"second and third bad: the second reports",
       json::array({category("A", "/a", "absolute"), category("B", "b", "absolute"),
                    category("C", "/c", "relative")}),
       "/d", json{{"InvalidInput", "Category directory does not match its path mode"}}},
      {"relative without a base", json::array({category("A", "Video", "relative")}), "Downloads",
       json{{"InvalidInput", "Default download directory must be absolute"}}},
      {"a long pattern", json::array({category("A", "/a", "absolute", json::array(), {k513})}),
       "/d", json{{"InvalidInput", "Category URL pattern exceeds 512 bytes"}}},
      {"a blank long pattern",
       json::array({category("A", "/a", "absolute", json::array(), {std::string(513, ' ')})}), "/d",
       nullptr},
      {"an unknown mode",
       json::array({category("A", "/a", "absolute", json::array(), {"*"}, "glob")}), "/d",
       json{{"InvalidInput", "Unsupported category pattern mode"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply =
        call("validate_file_categories", {{"categories", c.categories}, {"baseDir", c.base}});
    if (c.reply.is_null()) {
      ASSERT_TRUE(reply.has_value()) << reply.error().dump();
      EXPECT_EQ(*reply, json(nullptr));
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.reply);
    }
  }
  // A bad regular expression carries the library's reason.
  auto bad = call("validate_file_categories",
                  {{"categories",
                    json::array({category("A", "/a", "absolute", json::array(), {"(x"}, "regex")})},
                   {"baseDir", "/d"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error()["InvalidInput"].get<std::string>().starts_with("Invalid category URL pattern: "));
}

TEST_F(DownloadCommandsTest, ResolveRepliesWithTheResolvedCategory) {
  const json categories =
      json::array({category("Video", "Video", "relative", {" .MP4 "}, json::array()),
                   category("Docs", "/docs", "absolute", {"pdf"}, {"*CDN.test*"})});
  auto reply = call("resolve_file_category",
                    {{"candidates", json::array({{{"path", "Movie.Mp4"}, {"urls", json::array()}},
                                                 json::array({"clip.mp4"})})},
                     {"categories", categories},
                     {"baseDir", "/home/u/Downloads"}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  EXPECT_EQ(
      reply->dump(),
      R"({"builtIn":false,"directory":"/home/u/Downloads/Video","directoryMode":"absolute",)"
      R"("extensions":[" .MP4 "],"label":"Video","urlPatternMode":"wildcard","urlPatterns":[]})");

  struct Case {
    std::string name;
    json candidates;
    json reply;
  };
  const std::vector<Case> cases{
      {"no candidates", json::array(), nullptr},
      {"blank paths only", json::array({{{"path", "  "}}}), nullptr},
      {"no match", json::array({{{"path", "a.exe"}}}), nullptr},
      {"two directories", json::array({{{"path", "a.mp4"}}, {{"path", "https://cdn.test/b.pdf"}}}),
       nullptr},
      {"patterns need a matching URL",
       json::array({{{"path", "b.pdf"}, {"urls", {"https://elsewhere.test/b.pdf"}}}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("resolve_file_category",
                  {{"candidates", c.candidates}, {"categories", categories}, {"baseDir", "/d"}});
    ASSERT_TRUE(r.has_value()) << r.error().dump();
    EXPECT_EQ(*r, c.reply);
  }
  auto docs =
      call("resolve_file_category",
           {{"candidates", json::array({{{"path", "https://www.cdn.test/x/file%2Epdf?a=b.mp4"}}})},
            {"categories", categories},
            {"baseDir", "/d"}});
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->tree()["label"], "Docs");
}

TEST_F(DownloadCommandsTest, MalformedArgumentsAreRejectedBeforeTheCommandRuns) {
  struct Case {
    std::string command;
    json args;
    std::string starts_with;
  };
  const json good = json::array({category("A", "/a", "absolute")});
  const std::vector<Case> cases{
      {"validate_file_categories",
       {{"baseDir", "/d"}},
       "invalid args `categories` for command `validate_file_categories`"},
      {"validate_file_categories",
       {{"categories", good}},
       "invalid args `baseDir` for command `validate_file_categories`"},
      {"validate_file_categories",
       {{"categories",
         json::array({{{"label", "A"}, {"directory", "/a"}, {"extensions", json::array()}}})},
        {"baseDir", "/d"}},
       "invalid args `categories` for command `validate_file_categories`: missing field "
       "`directoryMode`"},
      {"resolve_file_category",
       {{"candidates", {{"path", "a"}}}, {"categories", good}, {"baseDir", "/d"}},
       "invalid args `candidates` for command `resolve_file_category`"},
      {"resolve_file_category",
       {{"candidates", json::array({{{"urls", json::array()}}})},
        {"categories", good},
        {"baseDir", "/d"}},
       "invalid args `candidates` for command `resolve_file_category`: missing field `path`"},
      {"resolve_file_category",
       {{"candidates", json::array({json::array({"a", json::array(), 3})})},
        {"categories", good},
        {"baseDir", "/d"}},
       "invalid args `candidates` for command `resolve_file_category`"},
      {"aria2_add_uri",
       {{"options", json::object()}},
       "invalid args `uris` for command `aria2_add_uri`"},
      {"aria2_add_uri", {{"uris", {"a"}}}, "invalid args `options` for command `aria2_add_uri`"},
      {"aria2_add_uri",
       {{"uris", {1}}, {"options", json::object()}},
       "invalid args `uris` for command `aria2_add_uri`"},
      {"aria2_add_uri",
       {{"uris", {"a"}}, {"options", json::object()}, {"requestId", 5}},
       "invalid args `requestId` for command `aria2_add_uri`"},
      {"aria2_add_torrent",
       {{"options", json::object()}},
       "invalid args `torrent` for command `aria2_add_torrent`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value());
    ASSERT_TRUE(reply.error().is_string()) << reply.error().dump();
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(c.starts_with))
        << reply.error().dump();
  }
}

// The whole text of each single-fault argument error, as the page shows it.
TEST_F(DownloadCommandsTest, ArgumentErrorTextsOfTheCategoryCommands) {
  struct Case {
    std::string command;
    json bad_key;  // the value of `categories` (validate) or `candidates` (resolve)
    std::string reason;
  };
  const json c = category("A", "/a", "absolute");
  const auto with = [&](const char* key, json value) {
    json out = c;
    out[key] = std::move(value);
    return json::array({out});
  };
  const auto without = [&](const char* key) {
    json out = c;
    out.erase(key);
    return json::array({out});
  };
  const std::vector<Case> cases{
      // categories
      {"validate_file_categories", json::object(), "invalid type: map, expected a sequence"},
      {"validate_file_categories", "x", "invalid type: string \"x\", expected a sequence"},
      {"validate_file_categories", json::array({5}),
       "invalid type: integer `5`, expected struct Category"},
      {"validate_file_categories", json::array({nullptr}),
       "invalid type: null, expected struct Category"},
      {"validate_file_categories", without("label"), "missing field `label`"},
      {"validate_file_categories", without("directory"), "missing field `directory`"},
      {"validate_file_categories", without("extensions"), "missing field `extensions`"},
      {"validate_file_categories", with("label", 1),
       "invalid type: integer `1`, expected a string"},
      {"validate_file_categories", with("directory", nullptr),
       "invalid type: null, expected a string"},
      {"validate_file_categories", with("directoryMode", "sideways"),
       "unknown variant `sideways`, expected `relative` or `absolute`"},
      {"validate_file_categories", with("directoryMode", 5),
       "invalid type: integer `5`, expected string or map"},
      {"validate_file_categories", with("directoryMode", json::array({"absolute"})),
       "invalid type: sequence, expected string or map"},
      {"validate_file_categories", with("directoryMode", json{{"absolute", nullptr}}), ""},
      {"validate_file_categories", with("directoryMode", json{{"absolute", 1}}),
       "invalid type: integer `1`, expected unit"},
      {"validate_file_categories", with("directoryMode", json{{"up", nullptr}}),
       "unknown variant `up`, expected `relative` or `absolute`"},
      {"validate_file_categories",
       with("directoryMode", json{{"absolute", nullptr}, {"relative", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {"validate_file_categories", with("extensions", "mp4"),
       "invalid type: string \"mp4\", expected a sequence"},
      {"validate_file_categories", with("extensions", json::array({"mp4", 4})),
       "invalid type: integer `4`, expected a string"},
      {"validate_file_categories", with("urlPatterns", nullptr),
       "invalid type: null, expected a sequence"},
      {"validate_file_categories", with("urlPatternMode", false),
       "invalid type: boolean `false`, expected a string"},
      {"validate_file_categories", with("builtIn", "yes"),
       "invalid type: string \"yes\", expected a boolean"},
      {"validate_file_categories", with("builtIn", 1.5),
       "invalid type: floating point `1.5`, expected a boolean"},
      {"validate_file_categories", json::array({json::array({"A", "/a", "absolute"})}),
       "invalid length 3, expected struct Category with 7 elements"},
      {"validate_file_categories",
       json::array({json::array({"A", "/a", "absolute", json::array()})}), ""},
      {"validate_file_categories",
       json::array({json::array(
           {"A", "/a", "absolute", json::array(), json::array(), "wildcard", false, 8})}),
       "invalid length 8, expected fewer elements in array"},
      {"validate_file_categories", json::array({json::array({"A", "/a", 3, json::array()})}),
       "invalid type: integer `3`, expected string or map"},
      // candidates
      {"resolve_file_category", json::object(), "invalid type: map, expected a sequence"},
      {"resolve_file_category", json::array({"a.mp4"}),
       "invalid type: string \"a.mp4\", expected struct Candidate"},
      {"resolve_file_category", json::array({json::object()}), "missing field `path`"},
      {"resolve_file_category", json::array({{{"path", 7}}}),
       "invalid type: integer `7`, expected a string"},
      {"resolve_file_category", json::array({{{"path", "a"}, {"urls", "u"}}}),
       "invalid type: string \"u\", expected a sequence"},
      {"resolve_file_category", json::array({{{"path", "a"}, {"urls", {1}}}}),
       "invalid type: integer `1`, expected a string"},
      {"resolve_file_category", json::array({json::array()}),
       "invalid length 0, expected struct Candidate with 2 elements"},
      {"resolve_file_category", json::array({json::array({"a", json::array(), 3})}),
       "invalid length 3, expected fewer elements in array"},
      {"resolve_file_category", json::array({json::array({"a"})}), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command + " " + k.bad_key.dump());
    const bool validate = k.command == "validate_file_categories";
    json args{{"baseDir", "/d"}};
    args[validate ? "categories" : "candidates"] = k.bad_key;
    if (!validate) args["categories"] = json::array({c});
    auto reply = call(k.command, args);
    if (k.reason.empty()) {
      EXPECT_TRUE(reply.has_value()) << reply.error().dump();
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "invalid args `" +
                                 std::string(validate ? "categories" : "candidates") +
                                 "` for command `" + k.command + "`: " + k.reason);
  }
}

}  // namespace
}  // namespace kestrune::commands
