#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <future>

#include "support/fixtures.h"

namespace kestrune::commands {
namespace {

using nlohmann::json;

class DispatcherTest : public testing::AppTest {
 protected:
  DispatcherTest() {
    table_.add_sync("history_get_records_sync", [](App&, const Args& a) -> Result<json> {
      auto status = a.optional<std::string>("status");
      return json(status ? *status : "none");
    });
    table_.add_async("aria2_pause", [](App&, Args a) -> awaitable<Result<json>> {
      auto gid = a.required<std::string>("gid");
      co_return json(gid);
    });
    table_.add_sync("port", [](App&, const Args& a) -> Result<json> {
      return json(a.required<std::uint16_t>("requestedPort"));
    });
    table_.add_sync(
        "fails", [](App&, const Args&) -> Result<json> { return fail(AppError::engine("nope")); });
    table_.add_async_value("written", [](App&, Args a) -> awaitable<Result<ReplyValue>> {
      if (a.required<bool>("fail")) co_return fail(AppError::engine("nope"));
      co_return ReplyValue::from_text(R"([{"b":1,"a":"\u0001"}])");
    });
  }

  // Dispatches and waits for the reply; nullopt when the name was not handled.
  std::optional<Reply> call(std::string name, json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    bool handled = invoke_dispatcher(
        *app_, table_,
        Invoke{name, std::move(args), [promise](Reply r) { promise->set_value(std::move(r)); }});
    if (!handled) return std::nullopt;
    return future.get();
  }

  CommandTable table_;
};

TEST_F(DispatcherTest, MatchesNamesExactly) {
  for (const char* name : {"ARIA2_PAUSE", "aria2_pause ", "aria2_paus", "Aria2_pause"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, json::object()).has_value());
  }
  EXPECT_EQ(command_not_found_text("aria2_paus"), "Command aria2_paus not found");
}

TEST_F(DispatcherTest, ArgumentErrorsAreJsonStrings) {
  struct Row {
    std::string command;
    json args;
    std::string expected;
  };
  const Row rows[] = {
      {"aria2_pause", json::object(),
       "invalid args `gid` for command `aria2_pause`: command aria2_pause missing required key "
       "gid"},
      {"aria2_pause", json{{"gid", 5}},
       "invalid args `gid` for command `aria2_pause`: invalid type: integer `5`, expected a "
       "string"},
      {"aria2_pause", json{{"gid", nullptr}},
       "invalid args `gid` for command `aria2_pause`: invalid type: null, expected a string"},
      {"port", json{{"requestedPort", 70000}},
       "invalid args `requestedPort` for command `port`: invalid value: integer `70000`, expected "
       "u16"},
      {"port", json{{"requestedPort", -1}},
       "invalid args `requestedPort` for command `port`: invalid value: integer `-1`, expected "
       "u16"},
  };
  for (const auto& [command, args, expected] : rows) {
    SCOPED_TRACE(command + " " + args.dump());
    auto reply = call(command, args);
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error(), json(expected));
  }
}

TEST_F(DispatcherTest, OptionalKeysAcceptMissingAndNullAndIgnoreExtras) {
  EXPECT_EQ(**call("history_get_records_sync", json::object()), json("none"));
  EXPECT_EQ(**call("history_get_records_sync", json{{"status", nullptr}}), json("none"));
  EXPECT_EQ(**call("history_get_records_sync", json{{"status", "complete"}, {"x", 1}}),
            json("complete"));
  EXPECT_EQ(**call("aria2_pause", json{{"gid", "abc"}, {"extra", true}}), json("abc"));
}

TEST_F(DispatcherTest, ArgumentsNestedTooDeeplyAreAnArgumentError) {
  // Built and moved without recursion; a copy of it would overflow the stack.
  auto deep = [] {
    json value = "x";
    for (int i = 0; i < 10000; ++i) value = json::array({std::move(value)});
    return value;
  };
  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  Case cases[] = {
      {"history_get_records_sync", json{{"status", "complete"}, {"filter", deep()}}, "filter"},
      {"aria2_pause", json{{"gid", "abc"}, {"options", deep()}}, "options"},
      {"port", deep(), "args"},
  };
  for (auto& [command, args, key] : cases) {
    SCOPED_TRACE(command);
    auto reply = call(command, std::move(args));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Reply(std::unexpected(json("invalid args `" + key + "` for command `" +
                                                 command + "`: recursion limit exceeded"))));
  }
}

TEST_F(DispatcherTest, CommandErrorsUseTheTaggedForm) {
  auto reply = call("fails", json::object());
  ASSERT_TRUE(reply && !reply->has_value());
  EXPECT_EQ(reply->error(), (json{{"Engine", "nope"}}));
}

TEST_F(DispatcherTest, TextRepliesPassThroughUnchangedAndFailLikeTrees) {
  EXPECT_TRUE(table_.is_async("written"));
  auto reply = call("written", json{{"fail", false}});
  ASSERT_TRUE(reply && reply->has_value());
  ASSERT_TRUE((*reply)->is_text());
  EXPECT_EQ((*reply)->text(), R"([{"b":1,"a":"\u0001"}])");
  EXPECT_EQ((*reply)->dump(), (*reply)->text());
  // Equal to the same value held as a tree, member order aside.
  EXPECT_EQ(**reply, ReplyValue(json::array({{{"a", "\x01"}, {"b", 1}}})));
  EXPECT_NE(**reply, ReplyValue(json::array({{{"a", "\x01"}, {"b", 2}}})));

  auto failed = call("written", json{{"fail", true}});
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_EQ(failed->error(), (json{{"Engine", "nope"}}));
  auto refused = call("written", json::object());
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error(), json("invalid args `fail` for command `written`: command written "
                                   "missing required key fail"));
}

TEST_F(DispatcherTest, BytesPayloadIsRejectedPerKey) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  ASSERT_TRUE(invoke_dispatcher(*app_, table_,
                                Invoke{"aria2_pause", std::vector<std::uint8_t>{1, 2},
                                       [promise](Reply r) { promise->set_value(std::move(r)); }}));
  auto reply = future.get();
  EXPECT_EQ(reply.error(), json("command aria2_pause expected a value for key gid but the IPC call "
                                "used a bytes payload"));
}

}  // namespace
}  // namespace kestrune::commands
