// The engine client against a real aria2c started with a secret.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "aria2/aria2c_process.h"
#include "aria2/model/task.h"
#include "aria2/rpc.h"
#include "support/fixtures.h"

namespace kestrune::aria2 {
namespace {

using nlohmann::json;

// Gives each test an engine of its own and a client pointed at it. The client is created with the
// default port and an empty secret, which the constructor body replaces before the test makes its
// first call.
class RpcIntegrationTest : public kestrune::testing::SandboxTest {
 protected:
  // tmp_ comes from the base class and therefore exists before engine_ takes its path. The update
  // runs in the body because it needs the runtime, the engine and the client, and these are
  // complete only there.
  RpcIntegrationTest() : engine_("s3cret-token", tmp_.path() / "engine") {
    rt_.block_on(update_rpc_client(client_, engine_.port(), engine_.secret()));
  }

  // Takes the method name without the aria2 prefix and blocks the test thread until the reply is
  // there; call_raw below takes the full name, as system.multicall needs.
  template <class T>
  Result<T> call(std::string_view method, json params = json::array()) {
    return rt_.block_on(json_rpc_call<T>(client_, method, std::move(params)));
  }
  template <class T>
  Result<T> call_raw(std::string method, json params = json::array()) {
    return rt_.block_on(json_rpc_call_raw<T>(client_, std::move(method), std::move(params)));
  }

  // Declared first and so destroyed last, after the engine and the client.
  Runtime rt_{2, 1};
  kestrune::testing::Aria2cProcess engine_;
  RpcClient client_{kDefaultRpcPort, ""};  // re-pointed like at an engine start
};

TEST_F(RpcIntegrationTest, VersionTasksAndSessionWithTheToken) {
  auto version = call<json>("getVersion");
  ASSERT_TRUE(version.has_value()) << version.error().to_string();
  EXPECT_TRUE((*version)["version"].is_string());
  EXPECT_TRUE((*version)["enabledFeatures"].is_array());

  // A fresh engine has no active tasks; the empty list has to decode as a list and not count as a
  // missing result.
  auto none = call<std::vector<Aria2Task>>("tellActive");
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  // A paused task needs no network and comes back as a full task record.
  auto gid = call<std::string>("addUri",
                               json{json{"http://127.0.0.1:9/file.bin"}, json{{"pause", "true"}}});
  ASSERT_TRUE(gid.has_value()) << gid.error().to_string();
  // aria2 writes a GID as 16 hexadecimal digits.
  EXPECT_EQ(gid->size(), 16u);
  auto task = call<Aria2Task>("tellStatus", json{*gid});
  ASSERT_TRUE(task.has_value()) << task.error().to_string();
  EXPECT_EQ(task->gid, *gid);
  EXPECT_EQ(task->status, "paused");
  ASSERT_EQ(task->files.size(), 1u);

  // The paused task is unfinished, so its address has to turn up in the session file that this
  // call makes the engine write.
  auto saved = call<std::string>("saveSession");
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EXPECT_EQ(*saved, "OK");
  EXPECT_TRUE(std::filesystem::exists(engine_.session_file()));
  EXPECT_NE(
      kestrune::testing::read_file(engine_.session_file()).find("http://127.0.0.1:9/file.bin"),
      std::string::npos);
}

// The result of each sub-call comes wrapped in an array of one, so [0][0] is the version object
// and [1][0] the list of active tasks.
TEST_F(RpcIntegrationTest, MulticallCarriesTheTokenInEverySubCall) {
  // aria2 checks the token of each sub-call; a missing one answers "Unauthorized" there.
  const json calls =
      json::array({json{{"methodName", "aria2.getVersion"}, {"params", json::array()}},
                   json{{"methodName", "aria2.tellActive"}, {"params", json::array()}}});
  // The list of calls is wrapped once more, since system.multicall takes a single parameter that
  // is itself the list.
  auto results = call_raw<json>("system.multicall", json::array({calls}));
  ASSERT_TRUE(results.has_value()) << results.error().to_string();
  ASSERT_EQ(results->size(), 2u);
  ASSERT_TRUE((*results)[0].is_array()) << results->dump();
  EXPECT_TRUE((*results)[0][0].contains("version"));
  ASSERT_TRUE((*results)[1].is_array()) << results->dump();
  EXPECT_TRUE((*results)[1][0].is_array());

  // The same sub-call without a `params` member is sent as it is: no token, refused.
  const json bare = json::array({json{{"methodName", "aria2.getVersion"}}});
  auto refused = call_raw<json>("system.multicall", json::array({bare}));
  // The multicall as a whole succeeds. The refusal is an item in its list, a plain object with
  // code and message instead of an array of one.
  ASSERT_TRUE(refused.has_value()) << refused.error().to_string();
  EXPECT_EQ((*refused)[0]["code"], 1);
  EXPECT_EQ((*refused)[0]["message"], "Unauthorized");

  auto methods = call_raw<std::vector<std::string>>("system.listMethods");
  ASSERT_TRUE(methods.has_value()) << methods.error().to_string();
  EXPECT_NE(std::find(methods->begin(), methods->end(), "aria2.saveSession"), methods->end());
}

TEST_F(RpcIntegrationTest, WrongSecretIsAnRpcUnauthorizedError) {
  rt_.block_on(update_rpc_client(client_, engine_.port(), "not-the-secret"));
  auto r = call<json>("getVersion");
  ASSERT_FALSE(r.has_value());
  // Asserted rather than expected, because the next line follows the pointer that rpc_payload
  // returns.
  ASSERT_EQ(r.error().kind(), AppError::Kind::Rpc) << r.error().to_string();
  EXPECT_EQ(r.error().rpc_payload()->code, 1);
  EXPECT_EQ(r.error().text(), "Unauthorized");

  // No failure changes the client: the right secret works again at once.
  rt_.block_on(update_rpc_client(client_, engine_.port(), engine_.secret()));
  EXPECT_TRUE(call<json>("getVersion").has_value());
}

// Numbers start at 1, so two calls leave 3 as the next one. Peeking uses up no number: after one
// call to the second engine the next one is 4.
TEST_F(RpcIntegrationTest, NumberingGoesOnAcrossEngineRestarts) {
  ASSERT_TRUE(call<json>("getVersion").has_value());
  ASSERT_TRUE(call<json>("getGlobalStat").has_value());
  const auto next = peek_next_rpc_id(client_);
  EXPECT_EQ(next, 3u);

  // A second engine with its own port and secret, as after a restart.
  kestrune::testing::Aria2cProcess second("another-secret", tmp_.path() / "engine2");
  rt_.block_on(update_rpc_client(client_, second.port(), second.secret()));
  // Port and secret have to change together, or the call below would reach the second engine with
  // the secret of the first.
  const auto settings = rt_.block_on(current_rpc_client(client_));
  EXPECT_EQ(settings.port, second.port());
  EXPECT_EQ(settings.secret, "another-secret");
  ASSERT_TRUE(call<json>("getVersion").has_value());
  EXPECT_EQ(peek_next_rpc_id(client_), next + 1);
}

}  // namespace
}  // namespace kestrune::aria2
