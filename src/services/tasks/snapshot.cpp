#include "services/tasks/snapshot.h"

#include <string_view>
#include <unordered_set>

#include "aria2/multicall.h"
#include "aria2/rpc.h"
#include "json/reader.h"
#include "services/tasks/task_service.h"

namespace kestrune::tasks {

using aria2::Aria2Task;
using nlohmann::json;

namespace {

constexpr std::string_view kIncomplete = "Incomplete task snapshot";
constexpr std::string_view kInvalid = "Invalid task snapshot: ";

json snapshot_calls(bool include_stopped) {
  json calls = json::array();
  calls.push_back(json{{"methodName", "aria2.tellActive"}, {"params", json::array()}});
  calls.push_back(
      json{{"methodName", "aria2.tellWaiting"}, {"params", json::array({0, kSnapshotAllTasks})}});
  if (include_stopped) {
    calls.push_back(
        json{{"methodName", "aria2.tellStopped"}, {"params", json::array({0, kSnapshotAllTasks})}});
  }
  return json::array({std::move(calls)});
}

// Concatenates the lists in call order; the first record of a gid wins.
std::vector<Aria2Task> merge_lists(std::vector<std::vector<Aria2Task>>&& lists) {
  std::size_t total = 0;
  for (const auto& list : lists) total += list.size();
  std::vector<Aria2Task> out;
  out.reserve(total);
  std::unordered_set<std::string> seen;
  seen.reserve(total);
  for (auto& list : lists) {
    for (auto& task : list) {
      if (!seen.insert(task.gid).second) continue;
      out.push_back(std::move(task));
    }
  }
  return out;
}

// The reply item by item: each must be a result holding that call's task
// list; a fault is as invalid here as any other item.
Result<std::vector<Aria2Task>> read_results(aria2::MulticallReply&& reply, std::size_t calls) {
  if (reply.items.size() != calls) return fail(AppError::aria2(std::string(kIncomplete)));
  std::vector<std::vector<Aria2Task>> lists;
  lists.reserve(reply.items.size());
  for (auto& item : reply.items) {
    if (item.form != aria2::MulticallItem::Form::Result) {
      return fail(AppError::aria2(std::string(kInvalid) + item.value.dump()));
    }
    auto list = kestrune::json::read_value<std::vector<Aria2Task>>(std::move(item.value));
    if (!list) return fail(AppError::aria2(std::string(kInvalid) + list.error().display()));
    lists.push_back(std::move(*list));
  }
  return merge_lists(std::move(lists));
}

// The shape of a well-formed reply, read straight into task records: one
// entry per call, each an array of task lists. Anything that does not fit is
// read again the general way, which then names the fault.
using TypedResults = std::vector<std::vector<std::vector<Aria2Task>>>;

}  // namespace

awaitable<Result<std::vector<Aria2Task>>> fetch_raw_snapshot(TaskServiceState& state,
                                                             bool include_stopped) {
  const std::size_t calls = include_stopped ? 3 : 2;
  // A snapshot of thousands of tasks is read once, into records, without an
  // intermediate JSON tree; the exchange itself is the client's.
  aria2::RpcExchange exchange =
      co_await state.rpc.exchange("system.multicall", snapshot_calls(include_stopped));
  if (exchange.transport_error) {
    aria2::log_rpc_exchange(exchange, &*exchange.transport_error);
    co_return fail(*exchange.transport_error);
  }

  auto typed = exchange.decode<TypedResults>();
  if (typed && typed->size() == calls) {
    bool well_formed = true;
    for (const auto& slot : *typed) well_formed = well_formed && slot.size() == 1;
    if (well_formed) {
      aria2::log_rpc_exchange(exchange, nullptr);
      std::vector<std::vector<Aria2Task>> lists;
      lists.reserve(calls);
      for (auto& slot : *typed) lists.push_back(std::move(slot.front()));
      co_return merge_lists(std::move(lists));
    }
  }

  auto reply = exchange.decode<aria2::MulticallReply>();
  aria2::log_rpc_exchange(exchange, reply ? nullptr : &reply.error());
  if (!reply) co_return fail(reply.error());
  co_return read_results(std::move(*reply), calls);
}

awaitable<Result<std::vector<Aria2Task>>> fetch_task_snapshot(TaskServiceState& state,
                                                              bool include_stopped) {
  auto tasks = co_await fetch_raw_snapshot(state, include_stopped);
  if (tasks) co_await filter_hidden_tasks(state.policy, *tasks);
  co_return tasks;
}

awaitable<Result<std::vector<Aria2Task>>> snapshot_task(TaskServiceState& state) {
  GidSet hidden = co_await hidden_tasks(state.policy);
  if (hidden.empty()) co_return std::vector<Aria2Task>{};
  auto tasks = co_await fetch_raw_snapshot(state, true);
  if (!tasks) co_return tasks;
  std::erase_if(*tasks, [&](const Aria2Task& t) { return !hidden.contains(t.gid); });
  co_return tasks;
}

}  // namespace kestrune::tasks
