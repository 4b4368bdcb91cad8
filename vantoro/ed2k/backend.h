#pragma once
// ED2K downloads beside aria2c's: tasks under engine gids, carried out by an
// amuled child over External Connections, listed and counted with every other
// task, saved across restarts, and moved from amuled's incoming directory to
// the task's own directory once complete.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../dispatcher.h"
#include "amuled.h"

namespace vantoro {
class LogFile;
}

namespace vantoro::ed2k {

struct Ed2kSettings {
  std::filesystem::path state_dir;  // amuled's directory and the saved tasks live here
  std::string default_dir;          // for tasks added without "dir"
  AmuledConfig amuled;              // config_dir is set from state_dir
  bool enabled = true;              // false: ED2K port 0, ED2K is off
};

// What amuled reports about one download.
struct PartFileReport {
  std::string hash;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  std::uint64_t speed = 0;
  std::uint64_t status = 0;
  bool stopped = false;
  std::optional<std::uint64_t> sources;
  std::optional<std::uint64_t> sources_not_current;
  std::optional<std::uint64_t> sources_transferring;
  std::optional<std::uint64_t> on_queue;
  std::string link;
  std::string aich;
};

[[nodiscard]] std::vector<PartFileReport> part_files_from_queue(const EcPacket& queue);

// How long a stalled download waits before its peers are asked again,
// after `asked` earlier asks without data in between.
[[nodiscard]] std::chrono::seconds ed2k_stall_wait(int asked);

// Whom a download whose bytes stand still asks again, with `named` peers in
// its link, `sources` that amuled knows, whether bytes came in while we
// watched, after `asked` asks without data in between.
enum class StallAsk { Nobody, NamedPeers, Sources };
[[nodiscard]] StallAsk ed2k_stall_ask(std::size_t named, std::uint64_t sources, bool received,
                                      int asked);

// How long a download with all its bytes waits for amuled to finish it
// before amuled's file tasks are woken, after `woken` earlier wake-ups.
[[nodiscard]] std::chrono::seconds ed2k_completion_wake_wait(int woken);
// How long amuled may take to finish a file of `size` bytes it has whole
// (check it, move it to its incoming directory) before the download fails.
[[nodiscard]] std::chrono::seconds ed2k_completion_limit(std::uint64_t size);

// The peers a link names in its "|sources,IP:port,...|" part, as written there.
[[nodiscard]] std::vector<std::string> ed2k_link_sources(std::string_view link);

// Our file requests as each peer counts them. amuled takes a request that
// comes less than 590 s after the one before as aggressive and bans the
// asker for two hours at the fourth aggressive one in a row; so the engine
// asks a peer again only while that peer has had fewer than four requests in
// a row closer together than that (three aggressive), and otherwise waits
// until 590 s after the last. Every request counts, amuled's own as it
// connects (an added link, a resume, amuled started) as well as the engine's
// asks.
class Ed2kAskLedger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kPoliteGap = std::chrono::seconds(590);
  static constexpr int kMostRequestsInARow = 4;

  // A file request went to `peer` at `at`.
  void asked(const std::string& peer, Clock::time_point at);
  // The earliest moment, `now` or later, at which `peer` may be asked again.
  [[nodiscard]] Clock::time_point may_ask_at(const std::string& peer, Clock::time_point now) const;

  // The runs that still count, to be kept across restarts: for each peer the
  // wall-clock time of its last request (Unix milliseconds) and the requests
  // in a row.
  [[nodiscard]] nlohmann::json saved(Clock::time_point now,
                                     std::chrono::system_clock::time_point wall_now) const;
  // Takes back what `saved` gave. A last request dated after `wall_now` (the
  // clock was set back) counts as made now; entries that are not runs are
  // left out.
  void restore(const nlohmann::json& saved, Clock::time_point now,
               std::chrono::system_clock::time_point wall_now);

 private:
  struct Run {
    Clock::time_point last{};
    int requests = 0;  // in a row, each less than kPoliteGap after the one before
  };
  std::map<std::string, Run> peers_;
};

class Ed2kBackend final : public TaskBackend {
 public:
  using Notify = std::function<void(std::string)>;

  Ed2kBackend(Ed2kSettings settings, LogFile* log, Notify notify);
  ~Ed2kBackend() override;
  Ed2kBackend(const Ed2kBackend&) = delete;
  Ed2kBackend& operator=(const Ed2kBackend&) = delete;

  std::optional<RpcOutcome> answer(const std::string& method,
                                   const nlohmann::json& params) override;
  void merge(const std::string& method, const nlohmann::json& params, RpcOutcome& outcome) override;

  // Follows amuled: progress, finished files, errors, a dead amuled started again.
  void tick();
  // Saves the tasks and stops amuled (bounded).
  void shutdown();
  [[nodiscard]] bool amuled_running() const { return amuled_ && amuled_->running(); }
  [[nodiscard]] pid_t amuled_pid() const { return amuled_ ? amuled_->pid() : -1; }
  // The engine's child handler collected `pid`: when it was amuled, how it ended.
  void child_collected(pid_t pid, int status);
  // ED2K is on in the settings and amuled is installed.
  [[nodiscard]] bool available() const;

  static constexpr auto kRefreshAge = std::chrono::milliseconds(500);
  static constexpr int kMaxRestarts = 3;
  // amuled drops the sources a link names while it is not connected yet; a
  // download without sources gets its link again this often.
  static constexpr auto kRefeedInterval = std::chrono::seconds(5);
  // A download whose link's peers send nothing is asked again after these.
  static constexpr auto kFirstStallWait = std::chrono::seconds(30);
  static constexpr auto kLongestStallWait = std::chrono::seconds(30 * 60);
  // A transfer that stands still this long while amuled counts a peer as sending.
  static constexpr auto kSilentTransferWait = std::chrono::seconds(20);
  // The ask ledger's name for the sources amuled found itself, and how many
  // times in a row a broken-off transfer from them is asked again.
  static constexpr const char* kFoundPeers = "found sources";
  static constexpr int kFoundSourcesAsks = 2;
  // A download with all its bytes that amuled has not finished after this
  // gets amuled's file tasks woken, then after ever longer waits up to the last.
  static constexpr auto kFirstCompletionWake = std::chrono::seconds(10);
  static constexpr auto kLongestCompletionWake = std::chrono::seconds(120);

 private:
  enum class State { Active, Paused, Complete, Error, Removed };
  struct Task {
    std::string gid;
    std::string link;
    std::string hash;
    std::string name;
    std::uint64_t size = 0;
    std::string dir;
    State state = State::Active;
    std::string error;
    std::string path;  // where the file is (or will be) in `dir`
    std::optional<PartFileReport> report;
    std::chrono::steady_clock::time_point fed{};  // when the link last went to amuled
    // Since when the bytes have stood still, and how often the peers were asked again since.
    std::uint64_t seen_done = 0;
    std::chrono::steady_clock::time_point progressed{};
    int stall_asks = 0;
    bool received = false;  // bytes came in while we watched
    // Until when an ask is held back so that the link's peers do not ban us.
    std::chrono::steady_clock::time_point held_until{};
    // Since when amuled has had all the bytes, and how often its tasks were woken since.
    std::chrono::steady_clock::time_point whole_since{};
    std::chrono::steady_clock::time_point woken_at{};
    int wakes = 0;
  };

  // One keyword search. amuled keeps the results of one search only: a new
  // one ends the last, whose results stay as they were.
  struct Search {
    std::string gid;
    std::string keyword;
    bool running = true;
    bool removed = false;
    nlohmann::json results = nlohmann::json::array();
  };

  RpcOutcome add_uri(const nlohmann::json& params);
  RpcOutcome start_search(const nlohmann::json& params);
  RpcOutcome search_results(Search& search);
  std::optional<RpcOutcome> on_search(const std::string& method, Search& search);
  void read_search(Search& search);
  RpcOutcome on_task(const std::string& method, Task& task, const nlohmann::json& params);
  std::expected<void, std::string> ensure_amuled();
  std::expected<void, std::string> partfile_command(std::uint8_t opcode, const Task& task);
  void refresh(bool force);
  void ask_again_if_stalled(Task& task, std::chrono::steady_clock::time_point now);
  // amuled asks the peers the task's link names now (the link given, a resume).
  void note_asked(const Task& task, std::chrono::steady_clock::time_point now);
  void wake_if_not_finishing(Task& task, std::chrono::steady_clock::time_point now);
  void finish_download(Task& task);
  // `drop`: the file is deleted from amuled's queue as well.
  void fail(Task& task, std::string why, bool drop = true);
  void set_paused(Task& task, bool paused);
  void remove_task(Task& task);
  nlohmann::json status_of(const Task& task, const nlohmann::json& keys) const;
  nlohmann::json ed2k_record(const Task& task) const;
  void load();
  void save() const;
  void notify(std::string_view event, const std::string& gid) const;
  Task* find(const std::string& gid);
  std::vector<Task*> tasks_in(std::initializer_list<State> states);

  Ed2kSettings settings_;
  LogFile* log_;
  Notify notify_;
  std::unique_ptr<Amuled> amuled_;
  bool program_found_ = false;
  bool amuled_wanted_ = false;  // started once: a death is noticed and mended
  int restarts_ = 0;
  std::vector<Task> tasks_;  // in the order added
  std::vector<Search> searches_;
  Ed2kAskLedger asks_;
  std::chrono::steady_clock::time_point refreshed_{};
  std::optional<std::uint64_t> kad_nodes_;
  std::optional<bool> kad_firewalled_;
  std::uint64_t upload_speed_ = 0;
};

}  // namespace vantoro::ed2k
