/*
 * Writes the two JSON files that put a real engine on free ports with local traffic, then follows
 * its processes through /proc. The calls belong in order: the files before the program opens them,
 * the pid list while the program still runs, and the wait on that list after it exits. Both
 * process functions read /proc/<pid>/stat through the same parser and pass over zombies; nothing
 * is kept between calls.
 */
#include "support/engine_sandbox.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "app/paths.h"
#include "services/port_guard/port_guard.h"

namespace kestrune::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write_json(const fs::path& file, const json& value) {
  // The stream is a temporary that ends with its statement, so the file is flushed and closed
  // before the caller goes on.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << value.dump();
}

// Name and parent of a process from /proc/<pid>/stat; false when it is gone.
bool read_stat(pid_t pid, std::string& comm, pid_t& parent, char& state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  const auto open = text.find('(');
  // Searching from the right finds the end of comm even when the name holds a parenthesis: "7 (a)
  // b) S 1" gives close = 7, comm "a) b", and a rest of "S 1" from index 9.
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size())
    return false;
  comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  rest >> state >> parent;
  return static_cast<bool>(rest);
}

}  // namespace

void write_engine_sandbox(const fs::path& data_dir, const fs::path& downloads,
                          const json& extra_preferences) {
  // Picked once because both files must name the same port, as a number in config.json and as text
  // in system.json.
  const auto bt_port = free_tcp_udp_port();
  json preferences = {{"rpcListenPort", free_tcp_udp_port()},
                      {"extensionApiPort", free_tcp_udp_port()},
                      {"listenPort", bt_port},
                      {"ed2kListenPort", 0},
                      {"ed2kUdpListenPort", 0},
                      {"btPeerBlocklistEnabled", false}};
  // Replaces top-level keys, so a caller's value wins over the one set above.
  preferences.update(extra_preferences);
  write_json(data_dir / "config.json", json{{"preferences", preferences}});
  fs::create_directories(downloads);
  write_json(data_dir / "system.json", json{{"dir", downloads.string()},
                                            {"listen-port", std::to_string(bt_port)},
                                            {"enable-dht", "false"},
                                            {"enable-dht6", "false"},
                                            {"bt-enable-lpd", "false"},
                                            {"bt-port-mapping", "false"}});
}

// Takes one snapshot of /proc, then walks down from `root`, which is not itself in the result.
// Call it while the parents live: an orphan gets a new parent and drops out of this tree.
std::vector<pid_t> engine_processes_under(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::string comm;
    pid_t parent = 0;
    char state = 0;
    // A process may end between the directory listing and this read; it is then left out.
    if (!read_stat(pid, comm, parent, state) || state == 'Z') continue;
    children.emplace(parent, pid);
    names[pid] = comm;
  }
  std::vector<pid_t> found;
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    const pid_t at = queue.back();
    queue.pop_back();
    auto [from, to] = children.equal_range(at);
    for (auto it = from; it != to; ++it) {
      const auto& comm = names[it->second];
      if (comm == "vantoro" || comm == "aria2c") found.push_back(it->second);
      // Queued whatever its name, so an engine started through a shell or another helper is still
      // reached.
      queue.push_back(it->second);
    }
  }
  return found;
}

bool wait_processes_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    bool any = false;
    for (pid_t pid : pids) {
      std::string comm;
      pid_t parent = 0;
      char state = 0;
      // The name is checked again because a freed pid can be reused; an unrelated program under
      // that number counts as gone.
      if (read_stat(pid, comm, parent, state) && state != 'Z' &&
          (comm == "vantoro" || comm == "aria2c")) {
        any = true;
      }
    }
    if (!any) return true;
    // Checked after a full look at the pids, so even a zero timeout examines them once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kestrune::testing
