#include "services/tasks/snapshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/sync.h"
#include "aria2/multicall.h"
#include "aria2/rpc.h"
#include "record_io/reader.h"
#include "services/tasks/task_service.h"

namespace kestrune::tasks {
namespace {

// A well-formed snapshot reply read straight into one list: the calls' task
// lists one after the other, as the snapshot gives them. Thousands of task
// records are large; reading them into a list per call and then moving them
// all into one list would write every record twice into fresh memory.
struct SnapshotTaskLists {
  std::vector<aria2::Aria2Task> tasks;
  // For each call's entry of the reply, how many task lists it held (one, when well formed).
  std::vector<std::size_t> lists_per_call;
  // For each call's entry, where its tasks start in `tasks`.
  std::vector<std::size_t> call_starts;
};

// How many tasks each call of the last snapshot listed. Room for a call's
// tasks is made from them: counting a list of thousands ahead in the text
// costs more than the rare growth when the list got longer.
constexpr std::size_t kSizedCalls = 3;
std::array<std::atomic<std::size_t>, kSizedCalls> last_call_tasks{};

void make_room_for_call(SnapshotTaskLists& lists, std::size_t call) {
  if (call >= kSizedCalls) return;
  const std::size_t last = last_call_tasks[call].load(std::memory_order_relaxed);
  lists.tasks.reserve(lists.tasks.size() + last + last / 8 + 8);
}

void remember_call_sizes(const SnapshotTaskLists& lists) {
  const auto& starts = lists.call_starts;
  for (std::size_t call = 0; call < starts.size() && call < kSizedCalls; ++call) {
    const std::size_t end = call + 1 < starts.size() ? starts[call + 1] : lists.tasks.size();
    last_call_tasks[call].store(end - starts[call], std::memory_order_relaxed);
  }
}

}  // namespace
}  // namespace kestrune::tasks

namespace kestrune::record_io::detail {

// The reply's result, [[tasks...], [tasks...], ...], read into SnapshotTaskLists:
// every call's entry reads into the same record, every task list into its one list.
template <>
struct Describe<tasks::SnapshotTaskLists> {
  using Lists = tasks::SnapshotTaskLists;
  static Lists& lists(void* p) { return *static_cast<Lists*>(p); }
  static const TypeDesc& get() {
    // The tasks of one call go on after those of the calls before, in the
    // same list. No reservation here: room is made for each call (below).
    static const TypeDesc task_list = make_list(
        type_desc<aria2::Aria2Task>(),
        +[](void* p) -> void* { return &lists(p).tasks.emplace_back(); }, +[](void*) {},
        +[](const void* p, std::size_t i) -> const void* {
          return &static_cast<const Lists*>(p)->tasks[i];
        },
        +[](const void* p) -> std::size_t { return static_cast<const Lists*>(p)->tasks.size(); },
        nullptr);
    static const TypeDesc call_entry = make_list(
        task_list,
        +[](void* p) -> void* {
          ++lists(p).lists_per_call.back();
          return p;
        },
        +[](void*) {}, +[](const void* p, std::size_t) -> const void* { return p; },
        +[](const void* p) -> std::size_t {
          const auto& counts = static_cast<const Lists*>(p)->lists_per_call;
          return counts.empty() ? 0 : counts.back();
        },
        +[](void*, std::size_t) {});
    static const TypeDesc desc = make_list(
        call_entry,
        +[](void* p) -> void* {
          Lists& l = lists(p);
          tasks::make_room_for_call(l, l.call_starts.size());
          l.call_starts.push_back(l.tasks.size());
          l.lists_per_call.push_back(0);
          return p;
        },
        +[](void*) {}, +[](const void* p, std::size_t) -> const void* { return p; },
        +[](const void* p) -> std::size_t {
          return static_cast<const Lists*>(p)->lists_per_call.size();
        },
        +[](void*, std::size_t) {});
    return desc;
  }
};

}  // namespace kestrune::record_io::detail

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

// Drops every record of a gid after its first, keeping the order. The gids
// are looked at in place (no copy of each), and only then are records moved:
// a view of a short gid lives inside its record and would change with it.
void drop_repeated_gids(std::vector<Aria2Task>& tasks) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(tasks.size());
  std::vector<bool> repeated(tasks.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (seen.insert(tasks[i].gid).second) continue;
    repeated[i] = true;
    any = true;
  }
  if (!any) return;
  seen.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (repeated[i]) continue;
    if (kept != i) tasks[kept] = std::move(tasks[i]);
    ++kept;
  }
  tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(kept), tasks.end());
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
    auto list = aria2::read_multicall_item<std::vector<Aria2Task>>(
        std::move(item), kInvalid, aria2::MulticallItem::FaultAs::Invalid);
    if (!list) return fail(list.error());
    lists.push_back(std::move(*list));
  }
  return merge_lists(std::move(lists));
}

}  // namespace

namespace {

awaitable<Result<std::vector<Aria2Task>>> read_snapshot(TaskServiceState& state,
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

  // The shape of a well-formed reply (one entry per call, each an array
  // holding that call's task list) is read straight into task records.
  // Anything that does not fit is read again the general way, which then
  // names the fault.
  auto typed = exchange.decode<SnapshotTaskLists>();
  if (typed && typed->lists_per_call.size() == calls &&
      std::ranges::all_of(typed->lists_per_call, [](std::size_t n) { return n == 1; })) {
    aria2::log_rpc_exchange(exchange, nullptr);
    state.rpc.recycle_body(std::move(exchange.body));
    remember_call_sizes(*typed);
    drop_repeated_gids(typed->tasks);
    co_return std::move(typed->tasks);
  }

  auto reply = exchange.decode<aria2::MulticallReply>();
  aria2::log_rpc_exchange(exchange, reply ? nullptr : &reply.error());
  if (!reply) co_return fail(reply.error());
  co_return read_results(std::move(*reply), calls);
}

}  // namespace

struct SnapshotFlight {
  StopSender done;
  // Set before `done`.
  std::optional<Result<std::vector<Aria2Task>>> result;
};

namespace {

constexpr std::string_view kSnapshotAbandoned = "The task list read was abandoned";

awaitable<void> wait_for_flight(const std::shared_ptr<SnapshotFlight>& flight) {
  StopReceiver done = flight->done.subscribe();
  if (!done.value()) co_await done.wait_stopped();
}

// Ends a flight: its result (or, when its reader went away first, an error)
// is published and the slot it held is freed.
class FlightEnd {
 public:
  FlightEnd(SnapshotReads& reads, std::size_t index, std::shared_ptr<SnapshotFlight> flight)
      : reads_(reads), index_(index), flight_(std::move(flight)) {}
  FlightEnd(const FlightEnd&) = delete;
  FlightEnd& operator=(const FlightEnd&) = delete;
  ~FlightEnd() { finish(fail(AppError::aria2(std::string(kSnapshotAbandoned)))); }

  void finish(Result<std::vector<Aria2Task>> result) {
    if (!flight_) return;
    {
      std::lock_guard lock(reads_.mutex);
      flight_->result = std::move(result);
      if (reads_.current[index_] == flight_) reads_.current[index_].reset();
      if (reads_.next[index_] == flight_) reads_.next[index_].reset();
    }
    flight_->done.set(true);
    flight_.reset();
  }

 private:
  SnapshotReads& reads_;
  std::size_t index_;
  std::shared_ptr<SnapshotFlight> flight_;
};

}  // namespace

awaitable<Result<std::vector<Aria2Task>>> fetch_raw_snapshot(TaskServiceState& state,
                                                             bool include_stopped) {
  // Every caller gets a list read after it asked: one that arrives while a
  // read runs waits for it and then shares the next read with everyone else
  // who arrived meanwhile. Forty page calls on a long list cost two reads
  // instead of forty replies decoded at once.
  SnapshotReads& reads = state.snapshot_reads;
  const std::size_t index = include_stopped ? 1 : 0;
  std::shared_ptr<SnapshotFlight> mine;
  std::shared_ptr<SnapshotFlight> before;
  bool leads = false;
  {
    std::lock_guard lock(reads.mutex);
    if (reads.next[index]) {
      mine = reads.next[index];
    } else if (reads.current[index]) {
      mine = reads.next[index] = std::make_shared<SnapshotFlight>();
      before = reads.current[index];
      leads = true;
    } else {
      mine = reads.current[index] = std::make_shared<SnapshotFlight>();
      leads = true;
    }
  }
  if (!leads) {
    co_await wait_for_flight(mine);
    co_return *mine->result;
  }
  FlightEnd end(reads, index, mine);
  if (before) {
    co_await wait_for_flight(before);
    std::lock_guard lock(reads.mutex);
    reads.current[index] = mine;
    if (reads.next[index] == mine) reads.next[index].reset();
  }
  auto result = co_await read_snapshot(state, include_stopped);
  end.finish(result);
  co_return result;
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
