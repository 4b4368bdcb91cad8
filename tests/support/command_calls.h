#pragma once
// Calls a command through the real dispatcher from a test thread and waits for
// its one reply.

#include <gtest/gtest.h>

#include <expected>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "app/app.h"
#include "commands/dispatcher.h"

namespace kestrune::testing {

// A reply as the page reads it: text a command wrote is parsed.
using CommandReply = std::expected<nlohmann::json, nlohmann::json>;

inline CommandReply reply_as_tree(commands::Reply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(*reply).to_json();
}

inline CommandReply call_command(App& app, const commands::CommandTable& table,
                                 const std::string& name, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<commands::Reply>>();
  auto future = promise->get_future();
  const bool handled = commands::invoke_dispatcher(
      app, table, commands::Invoke{name, std::move(args), [promise](commands::Reply r) {
                                     promise->set_value(std::move(r));
                                   }});
  if (!handled) throw std::runtime_error("unknown command " + name);
  return reply_as_tree(future.get());
}

// The reply of a command expected to succeed (null after a failure, which is reported).
inline nlohmann::json call_command_ok(App& app, const commands::CommandTable& table,
                                      const std::string& name, nlohmann::json args) {
  const std::string shown = args.dump();
  auto reply = call_command(app, table, name, std::move(args));
  EXPECT_TRUE(reply.has_value()) << name << " " << shown << " failed: " << reply.error().dump();
  return reply ? *reply : nlohmann::json();
}

// The error of a command expected to fail (null after a success, which is reported).
inline nlohmann::json call_command_err(App& app, const commands::CommandTable& table,
                                       const std::string& name, nlohmann::json args) {
  auto reply = call_command(app, table, name, std::move(args));
  EXPECT_FALSE(reply.has_value()) << name << " succeeded: " << reply->dump();
  return reply ? nlohmann::json() : reply.error();
}

}  // namespace kestrune::testing
