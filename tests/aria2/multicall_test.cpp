// The items of a system.multicall reply: one classification of results,
// faults and malformed items for every caller, from text and from values.

#include "aria2/multicall.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aria2/rpc.h"
#include "record_io/reader.h"

namespace kestrune::aria2_multicall_test {
namespace {

using namespace kestrune::aria2;

namespace kj = kestrune::record_io;
using nlohmann::json;
using Form = MulticallItem::Form;

// The shape of an item decides its form: an array of exactly one element is a result, and an
// object with a code member is a fault even if that code is no integer. An object without code, an
// array of another length and a bare value are malformed, yet they do not fail the read of the
// whole reply.
TEST(MulticallReplyTest, ClassifiesEveryItemOneWay) {
  struct Case {
    const char* name;
    json item;
    Form form;
    json value;  // the result, or the item as sent
    // Stays 0 for an item that is no fault and also for a fault whose code is no integer, so 0
    // does not tell the two apart; form does.
    std::int64_t code = 0;
    std::string message;
  };
  const json fault{{"code", 1}, {"message", "GID 1 is not found"}};
  const std::vector<Case> cases = {
      {"a result", json::array({"OK"}), Form::Result, "OK"},
      {"a null result", json::array({nullptr}), Form::Result, nullptr},
      {"a list result", json::array({json::array({1, 2})}), Form::Result, json::array({1, 2})},
      {"a fault", fault, Form::Fault, fault, 1, "GID 1 is not found"},
      {"a fault without message", json{{"code", 3}}, Form::Fault, json{{"code", 3}}, 3,
       "unknown RPC error"},
      {"a fault whose message is no text", json{{"code", 2}, {"message", 5}}, Form::Fault,
       json{{"code", 2}, {"message", 5}}, 2, "unknown RPC error"},
      {"a fault whose code is no integer", json{{"code", "x"}, {"message", "m"}}, Form::Fault,
       json{{"code", "x"}, {"message", "m"}}, 0, "m"},
      {"an object without code", json{{"message", "x"}}, Form::Malformed, json{{"message", "x"}}},
      {"an empty wrapper", json::array(), Form::Malformed, json::array()},
      {"a wrapper of two", json::array({1, 2}), Form::Malformed, json::array({1, 2})},
      {"a bare value", json("OK"), Form::Malformed, json("OK")},
  };
  // All items go into one reply, so that item i can be held against case i and the written-back
  // value against the whole list.
  json items = json::array();
  for (const auto& c : cases) items.push_back(c.item);
  auto reply = kj::read_value<MulticallReply>(json(items));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_EQ(reply->items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& item = reply->items[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(item.form, c.form);
    EXPECT_EQ(item.value, c.value);
    EXPECT_EQ(item.code, c.code);
    EXPECT_EQ(item.message, c.message);
  }
  // The cases begin with three results at 0 to 2, which puts the first fault at index 3.
  EXPECT_EQ(reply->first_fault(), 3u);
  // Written back, every item is what the engine sent.
  EXPECT_EQ(multicall_reply_value(*reply), items);
}

// A fault keeps its code, message and data as an RPC error, unless the kind in its data names an
// inspection failure such as invalidTorrent; then the inspection error with that kind takes its
// place.
TEST(MulticallReplyTest, AFaultIsTheErrorOfTheSingleCall) {
  auto reply = kj::read_value<MulticallReply>(json::parse(R"([
      ["OK"],
      {"code": 1, "message": "busy", "data": {"why": "x"}},
      {"code": 1, "message": "bad", "data": {"kind": "invalidTorrent"}}])"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->items[1].fault_error(), AppError::rpc(1, "busy", json{{"why", "x"}}));
  EXPECT_EQ(reply->items[2].fault_error(), AppError::torrent_inspection("invalidTorrent", "bad"));
  EXPECT_EQ(reply->first_fault(), 1u);

  // The stray text is malformed and no fault, so first_fault stays empty. A caller that relies on
  // well-formed items has to look at form as well.
  auto clean = kj::read_value<MulticallReply>(json::parse(R"([["a"], "stray"])"));
  ASSERT_TRUE(clean.has_value());
  EXPECT_FALSE(clean->first_fault().has_value());
}

// FaultAs chooses what a fault turns into: CallError keeps the engine's code and message, Invalid
// puts the dumped fault behind the caller's prefix. Malformed items and results of the wrong type
// get the prefix even under CallError.
TEST(MulticallReplyTest, EveryItemBecomesItsCallsOutcomeByOneRule) {
  using FaultAs = MulticallItem::FaultAs;
  const json fault{{"code", 1}, {"message", "busy"}};
  // The text of the failure is appended directly, so the prefix brings its own colon and space:
  // the item [1,2] gives Invalid list: [1,2].
  const std::string invalid = "Invalid list: ";
  struct Case {
    const char* name;
    json item;
    FaultAs faults;
    Result<std::vector<std::string>> expected;
  };
  const std::vector<Case> cases{
      {"a result", json::array({json::array({"a", "b"})}), FaultAs::CallError,
       std::vector<std::string>{"a", "b"}},
      {"a fault is the call's error", fault, FaultAs::CallError,
       fail(AppError::rpc(1, "busy", std::nullopt))},
      {"an inspection fault keeps its kind",
       json{{"code", 1}, {"message", "bad"}, {"data", {{"kind", "invalidTorrent"}}}},
       FaultAs::CallError, fail(AppError::torrent_inspection("invalidTorrent", "bad"))},
      {"a fault the caller cannot use", fault, FaultAs::Invalid,
       fail(AppError::aria2(invalid + fault.dump()))},
      {"a malformed item", json::array({1, 2}), FaultAs::CallError,
       fail(AppError::aria2(invalid + "[1,2]"))},
      {"a result of the wrong type", json::array({5}), FaultAs::CallError,
       fail(AppError::aria2(invalid + "invalid type: integer `5`, expected a sequence"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reads a fresh reply, because its item is handed over as an rvalue below and not
    // looked at again. json::array keeps the item as one element even when it is an array itself.
    auto reply = kj::read_value<MulticallReply>(json::array({c.item}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(read_multicall_item<std::vector<std::string>>(std::move(reply->items[0]), invalid,
                                                            c.faults),
              c.expected);
  }
  // Untyped, a result is its value as sent.
  auto reply = kj::read_value<MulticallReply>(json::parse(R"([[{"split":"5"}]])"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::move(reply->items[0]).take_result(invalid), json({{"split", "5"}}));
}

// The first item is [["a"]], an array of one, so its value is the inner list ["a"]; the object
// with a code is a fault and the empty array is malformed.
TEST(MulticallReplyTest, ReadsFromTheReplyTextAndRefusesAnythingButAList) {
  auto read = kj::read_text<JsonRpcResponse<MulticallReply>>(
      R"({"id":"1","jsonrpc":"2.0","result":[[["a"]],{"code":1,"message":"m"},[]]})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_TRUE(read->result.has_value());
  const auto& items = read->result->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].value, json::array({"a"}));
  EXPECT_EQ(items[1].form, Form::Fault);
  EXPECT_EQ(items[2].form, Form::Malformed);

  auto refused = kj::read_text<JsonRpcResponse<MulticallReply>>(R"({"result":{"a":1}})");
  ASSERT_FALSE(refused.has_value());
  // Column 17 is the inner closing brace: the position given is where the refused map ends, not
  // column 11 where it begins.
  EXPECT_EQ(refused.error().display(),
            "invalid type: map, expected a sequence at line 1 column 17");
  auto refused_value = kj::read_value<MulticallReply>(json("x"));
  ASSERT_FALSE(refused_value.has_value());
  EXPECT_EQ(refused_value.error().message, "invalid type: string \"x\", expected a sequence");
}

}  // namespace
}  // namespace kestrune::aria2_multicall_test
