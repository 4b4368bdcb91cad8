#include "engine/listener.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::engine {

namespace {

constexpr std::string_view kTcpListenState = "0A";

// Local addresses (as /proc/net writes them) that take a connection to
// 127.0.0.1: the loopback address and the wildcards. An IPv6 wildcard may be
// dual-stack, and the v4-mapped loopback is the same address.
bool accepts_loopback_v4(std::string_view address, bool v6) {
  // The kernel prints the address as one 32-bit word in host byte order: on a little-endian
  // machine the bytes 7F 00 00 01 read 0100007F.
  if (!v6) return address == "0100007F" || address == "00000000";
  return address == "00000000000000000000000000000000" ||
         address == "0000000000000000FFFF00000100007F";
}

// The inodes of the listening sockets in `table` that a connection to
// 127.0.0.1:`port` can reach.
void collect_listeners(const char* table, bool v6, std::uint16_t port,
                       std::vector<unsigned long>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != kTcpListenState) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned local_port = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    // The port is hexadecimal: "0100007F:71AC" gives 0x71AC = 29100. Parsing must end exactly at
    // the end of the field.
    if (std::from_chars(first, last, local_port, 16).ptr != last || local_port != port) continue;
    if (!accepts_loopback_v4(std::string_view(local).substr(0, colon), v6)) continue;
    unsigned long number = 0;
    if (std::from_chars(inode.data(), inode.data() + inode.size(), number).ec == std::errc{}) {
      out.push_back(number);
    }
  }
}

// The socket inodes among the open descriptors of process `pid`.
std::set<unsigned long> socket_inodes_of(std::uint32_t pid) {
  std::set<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* handle = ::opendir(dir.c_str());
  // Without a readable descriptor directory the set stays empty, and the caller then reports any
  // listener as Foreign.
  if (handle == nullptr) return out;
  constexpr std::string_view kPrefix = "socket:[";
  while (const dirent* entry = ::readdir(handle)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // A descriptor closed since the directory was read fails here and is skipped.
    if (n <= 0) continue;
    std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
    // "socket:[12345]" has 14 characters and the prefix 8, so 14 - 8 - 1 = 5 characters remain:
    // "12345".
    text = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    unsigned long number = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), number).ec == std::errc{}) {
      out.insert(number);
    }
  }
  ::closedir(handle);
  return out;
}

}  // namespace

ListenerOwner engine_listener_owner(std::uint16_t port, std::uint32_t pid) {
  std::vector<unsigned long> listeners;
  collect_listeners("/proc/net/tcp", false, port, listeners);
  collect_listeners("/proc/net/tcp6", true, port, listeners);
  if (listeners.empty()) return ListenerOwner::None;
  const std::set<unsigned long> ours = socket_inodes_of(pid);
  for (unsigned long inode : listeners) {
    // One socket outside the process is enough, since the connection might land on that one.
    if (!ours.contains(inode)) return ListenerOwner::Foreign;
  }
  return ListenerOwner::Ours;
}

}  // namespace kestrune::engine
