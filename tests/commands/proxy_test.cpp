/*
 * Sends normalize_proxy_bypass through the dispatcher and compares the complete reply, both the
 * rewritten list and the errors. An unsupported entry comes back as an InvalidInput object, while
 * a missing argument comes back as a plain JSON string.
 */
#include "commands/proxy.h"

#include <gtest/gtest.h>

#include <future>

#include "support/fixtures.h"

namespace kestrune::commands {
namespace {

using nlohmann::json;

class ProxyCommandsTest : public testing::AppTest {
 protected:
  ProxyCommandsTest() { register_all_commands(table_); }

  Reply call(json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(invoke_dispatcher(
        *app_, table_, Invoke{"normalize_proxy_bypass", std::move(args), [promise](Reply r) {
                                promise->set_value(std::move(r));
                              }}));
    return future.get();
  }

  CommandTable table_;
};

TEST_F(ProxyCommandsTest, NormalizeProxyBypassAnswersTheNormalisedList) {
  EXPECT_FALSE(table_.is_async("normalize_proxy_bypass"));
  EXPECT_EQ(call({{"value", "Example.com\n10.*; [::1]"}}), json("example.com,10.0.0.0/8,::1"));
  EXPECT_EQ(call({{"value", ""}}), json(""));
}

TEST_F(ProxyCommandsTest, NormalizeProxyBypassRefusals) {
  // One bad entry refuses the whole list: a.example.com gets no partial answer, and the error
  // names only host:8080.
  auto refused = call({{"value", "a.example.com,host:8080"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      (json{{"InvalidInput",
             "Unsupported proxy bypass entry: host:8080. Use a host, domain pattern, IP, CIDR "
             "network, or *; separate entries with newlines or commas."}}));
  auto missing = call(json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            json("invalid args `value` for command `normalize_proxy_bypass`: command "
                 "normalize_proxy_bypass missing required key value"));
}

}  // namespace
}  // namespace kestrune::commands
