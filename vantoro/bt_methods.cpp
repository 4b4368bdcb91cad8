#include "bt_methods.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>

#include "bt_torrents.h"
#include "net/text.h"
#include "net/url.h"
#include "torrent.h"

namespace vantoro {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

RpcOutcome bt_failure(std::string_view message) {
  return {false, json{{"code", 1}, {"message", message}}};
}

std::string text_member(const json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// --- putting a download back ---------------------------------------------------

// How long a download being put back may take to leave aria2c's lists.
constexpr std::chrono::milliseconds kRemovalStep{10};
constexpr int kRemovalSteps = 500;
constexpr int kMaxListedQueue = 100000;
constexpr int kMaxTier = 255;
// How long a notification about a download being put back may take to come:
// its removal is announced at once, its completion after a check of every
// piece on disk.
constexpr std::chrono::seconds kRemovalNoticeWait{60};
constexpr std::chrono::hours kCheckNoticeWait{6};

std::string base64_of(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// A URL of one of `schemes` with a host, as aria2c will take it (the
// serialised form: aria2c reads schemes in lower case only); "" when it is none.
std::string usable_url(const json& value, std::initializer_list<std::string_view> schemes) {
  if (!value.is_string()) return {};
  const auto& text = value.get_ref<const std::string&>();
  // The URL parser drops blanks and line breaks; aria2c would not.
  if (text.empty() || std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      }))
    return {};
  const auto url = kestrune::net::Url::parse(text);
  if (!url || !url->host_str() || url->host_str()->empty()) return {};
  if (std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) return {};
  return url->href();
}

std::string quoted(const json& value) {
  return value.is_string() ? "\"" + value.get<std::string>() + "\"" : value.dump();
}

// The tracker entries of aria2.replaceBtTrackers ({"url", "tier"} or [url,
// tier]) as tiers, in tier order; the entries of one tier in the order given.
std::expected<TrackerTiers, std::string> tracker_tiers(const json& list) {
  std::map<std::int64_t, std::vector<std::string>> by_tier;
  std::size_t number = 0;
  for (const auto& entry : list) {
    ++number;
    const std::string which = "Tracker " + std::to_string(number);
    json url_value;
    json tier_value;
    if (entry.is_object() && entry.contains("url") && entry.contains("tier")) {
      url_value = entry["url"];
      tier_value = entry["tier"];
    } else if (entry.is_array() && entry.size() == 2) {
      url_value = entry[0];
      tier_value = entry[1];
    } else {
      return std::unexpected(which + " is not a {\"url\", \"tier\"} pair");
    }
    const std::string url = usable_url(url_value, {"http", "https", "udp"});
    if (url.empty()) {
      return std::unexpected(which + " (" + quoted(url_value) +
                             ") is not a tracker address: trackers are http, https or udp "
                             "addresses with a host");
    }
    if (!tier_value.is_number_integer() || tier_value.get<std::int64_t>() < 0 ||
        tier_value.get<std::int64_t>() > kMaxTier) {
      return std::unexpected(which + " has tier " + tier_value.dump() +
                             "; a tier is a whole number from 0 to 255");
    }
    by_tier[tier_value.get<std::int64_t>()].push_back(url);
  }
  TrackerTiers tiers;
  for (auto& [tier, urls] : by_tier) tiers.push_back(std::move(urls));
  return tiers;
}

std::expected<std::vector<std::string>, std::string> web_seed_list(const json& list) {
  std::vector<std::string> seeds;
  std::size_t number = 0;
  for (const auto& entry : list) {
    ++number;
    const std::string url = usable_url(entry, {"http", "https", "ftp"});
    if (url.empty()) {
      return std::unexpected("Web seed " + std::to_string(number) + " (" + quoted(entry) +
                             ") is not a web address: web seeds are http, https or ftp "
                             "addresses with a host");
    }
    seeds.push_back(url);
  }
  return seeds;
}

// aria2c's announce list of a download, as tiers.
TrackerTiers announce_tiers(const json& bittorrent) {
  TrackerTiers tiers;
  const auto list = bittorrent.find("announceList");
  if (list == bittorrent.end() || !list->is_array()) return tiers;
  for (const auto& tier : *list) {
    std::vector<std::string> urls;
    if (tier.is_array()) {
      for (const auto& url : tier) {
        if (url.is_string()) urls.push_back(url.get<std::string>());
      }
    }
    if (!urls.empty()) tiers.push_back(std::move(urls));
  }
  return tiers;
}

// --- /proc ------------------------------------------------------------------

std::set<unsigned long> socket_inodes_of(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return inodes;
  while (const dirent* entry = ::readdir(d)) {
    std::array<char, 64> target{};
    const std::string link = dir + "/" + entry->d_name;
    const auto n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (n <= 0) continue;
    const std::string_view text(target.data(), static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    inodes.insert(std::stoul(std::string(text.substr(8, text.size() - 9))));
  }
  ::closedir(d);
  return inodes;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6), as the kernel
// writes them: each 32-bit word in host (little-endian) order.
std::optional<BoundSocket> parse_local_address(std::string_view field, bool tcp) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string hex(field.substr(0, colon));
  BoundSocket s;
  s.tcp = tcp;
  s.port =
      static_cast<std::uint16_t>(std::stoul(std::string(field.substr(colon + 1)), nullptr, 16));
  std::vector<unsigned char> bytes;
  for (std::size_t word = 0; word + 8 <= hex.size(); word += 8) {
    const auto v = static_cast<std::uint32_t>(std::stoul(hex.substr(word, 8), nullptr, 16));
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>((v >> (8 * b)) & 0xff));
  }
  if (bytes.size() == 4) {
    s.address = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  } else if (bytes.size() == 16) {
    const bool any =
        std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c == 0; });
    if (any) {
      s.address = "[::]";
    } else {
      std::string out = "[";
      for (std::size_t i = 0; i < 16; i += 2) {
        std::array<char, 8> group{};
        std::snprintf(group.data(), group.size(), "%x", (bytes[i] << 8) | bytes[i + 1]);
        if (i > 0) out += ':';
        out += group.data();
      }
      s.address = out + "]";
    }
  } else {
    return std::nullopt;
  }
  return s;
}

}  // namespace

std::vector<BoundSocket> listening_sockets_of(pid_t pid) {
  std::vector<BoundSocket> out;
  if (pid <= 0) return out;
  const auto inodes = socket_inodes_of(pid);
  struct Table {
    const char* name;
    bool tcp;
    const char* state;  // TCP_LISTEN, or an unconnected UDP socket
  };
  constexpr std::array<Table, 4> tables{{
      {"tcp", true, "0A"},
      {"tcp6", true, "0A"},
      {"udp", false, "07"},
      {"udp6", false, "07"},
  }};
  for (const auto& table : tables) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table.name);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != table.state || inode.empty()) continue;
      if (!inodes.contains(std::stoul(inode))) continue;
      if (auto s = parse_local_address(local, table.tcp)) out.push_back(std::move(*s));
    }
  }
  return out;
}

std::optional<std::string_view> refused_engine_option(const json& options) {
  if (!options.is_object()) return std::nullopt;
  const auto it = options.find("bt-peer-blocklist");
  if (it == options.end()) return std::nullopt;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return std::nullopt;
  return kNoPeerFilter;
}

json engine_capabilities(const std::function<bool(std::string_view method)>& supported) {
  return json{
      {"btForceRecheck", supported("aria2.forceBtRecheck")},
      {"btReplaceTrackers", supported("aria2.replaceBtTrackers")},
      {"btReplaceWebSeeds", supported("aria2.replaceBtWebSeeds")},
      // The method answers (every peer failed, with the reason); it cannot add one.
      {"btAddPeers", false},
      {"btSessionStatus", supported("aria2.getBtSessionStatus")},
      // aria2c knows a torrent's announce list, not how each announce went.
      {"btTrackerStatus", false},
      {"btPeerBlocklist", false},
      {"ed2k", supported("aria2.ed2kSearch")},
      {"media", supported("aria2.finishMedia")},
  };
}

bool BtMethods::handles(std::string_view method) const {
  return method == "aria2.getBtSessionStatus" || method == "aria2.addBtPeers" ||
         method == "aria2.forceBtRecheck" || method == "aria2.replaceBtTrackers" ||
         method == "aria2.replaceBtWebSeeds";
}

asio::awaitable<RpcOutcome> BtMethods::handle(std::string method, json params) {
  if (method == "aria2.addBtPeers") co_return add_peers(params);
  if (method == "aria2.replaceBtTrackers" || method == "aria2.replaceBtWebSeeds")
    co_return co_await replace(std::move(method), std::move(params));
  if (method == "aria2.forceBtRecheck") co_return co_await recheck(std::move(params));
  co_return co_await session_status();
}

// aria2c restarts a download whose options change, under the same gid, with
// its file selection, options and place in the queue; with check-integrity
// the restart hashes every piece on disk first, and the pieces that fail are
// fetched again. A paused download is checked when it is resumed. The option
// stays on: a download whose files are complete has no control file, and
// aria2c resumes such a download only by checking it.
asio::awaitable<RpcOutcome> BtMethods::recheck(json params) {
  if (!params.is_array() || params.empty() || !params[0].is_string()) {
    co_return bt_failure("The GID must be a text");
  }
  const std::string gid = params[0].get<std::string>();
  std::string method = "aria2.tellStatus";
  json args = json::array({gid, json::array({"status", "bittorrent"})});
  RpcOutcome status = co_await call_(method, std::move(args));
  if (!status.ok) co_return status;
  if (!status.value.is_object() || !status.value.contains("bittorrent")) {
    co_return bt_failure("GID#" + gid + " is not a BitTorrent download");
  }
  const std::string now = text_member(status.value, "status");
  if (now != "active" && now != "waiting" && now != "paused") {
    co_return bt_failure("GID#" + gid + " cannot be checked again while it is " + now);
  }
  method = "aria2.changeOption";
  args = json::array({gid, json{{"check-integrity", "true"}}});
  RpcOutcome changed = co_await call_(method, std::move(args));
  co_return changed;
}

struct BtMethods::Replacement {
  std::optional<TrackerTiers> trackers;
  std::optional<std::vector<std::string>> web_seeds;
  std::string what;  // "trackers" or "web seeds"
};

bool BtMethods::swallows(std::string_view method, const std::string& gid) {
  if (swallowed_.empty()) return false;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(swallowed_, [&](const auto& entry) { return entry.second.until < now; });
  const auto it = swallowed_.find(std::string(method) + " " + gid);
  if (it == swallowed_.end()) return false;
  if (--it->second.count <= 0) swallowed_.erase(it);
  return true;
}

void BtMethods::expect_notice(std::string_view method, const std::string& gid,
                              std::chrono::steady_clock::duration wait) {
  auto& expected = swallowed_[std::string(method) + " " + gid];
  ++expected.count;
  expected.until = std::chrono::steady_clock::now() + wait;
}

void BtMethods::index_torrents() {
  if (store_ == nullptr || !store_->enabled()) return;
  std::error_code ec;
  const auto changed = std::filesystem::last_write_time(store_->dir(), ec);
  if (ec || changed == indexed_at_) return;
  indexed_at_ = changed;
  for (const auto& item : std::filesystem::directory_iterator(store_->dir(), ec)) {
    if (!is_kept_torrent_name(item.path().filename().string())) continue;
    const auto bytes = read_kept_torrent(item.path());
    if (!bytes) continue;
    const auto inspected = inspect_torrent(*bytes);
    if (!inspected || inspected->info_hash_v1.empty()) continue;
    web_seeds_[kestrune::net::ascii_lowercase(inspected->info_hash_v1)] = torrent_web_seeds(*bytes);
  }
}

std::vector<std::string> BtMethods::web_seeds_of(const std::string& info_hash) {
  if (info_hash.empty()) return {};
  const std::string key = kestrune::net::ascii_lowercase(info_hash);
  auto it = web_seeds_.find(key);
  if (it == web_seeds_.end()) {
    index_torrents();
    it = web_seeds_.find(key);
  }
  return it == web_seeds_.end() ? std::vector<std::string>{} : it->second;
}

asio::awaitable<RpcOutcome> BtMethods::replace(std::string method, json params) {
  const bool trackers = method == "aria2.replaceBtTrackers";
  Replacement r;
  r.what = trackers ? "trackers" : "web seeds";
  if (!params.is_array() || params.size() < 2 || !params[0].is_string() || !params[1].is_array()) {
    co_return bt_failure(method + " expects a GID and a list of " + r.what);
  }
  const std::string gid = params[0].get<std::string>();
  if (trackers) {
    auto tiers = tracker_tiers(params[1]);
    if (!tiers) co_return bt_failure(tiers.error());
    r.trackers = std::move(*tiers);
  } else {
    auto seeds = web_seed_list(params[1]);
    if (!seeds) co_return bt_failure(seeds.error());
    r.web_seeds = std::move(*seeds);
  }
  if (store_ == nullptr || !store_->enabled() || !multicall_) {
    co_return bt_failure(
        "This engine keeps no torrents (its configuration names no state "
        "directory), so it cannot replace the " +
        r.what + " of a download");
  }
  if (!replacing_.insert(gid).second) {
    co_return bt_failure("The " + r.what + " of GID#" + gid +
                         " are being replaced already; try again once that is done");
  }
  RpcOutcome out = co_await put_back(gid, r);
  replacing_.erase(gid);
  co_return out;
}

// aria2c reads a torrent's announce list and web seeds once, when the
// download is added; changing its options later changes neither. So the
// download is taken out and put back under the same gid from its torrent
// with the new lists written in: the same files, folder, options and file
// selection, paused if it was, at the same place in the queue. What it had
// downloaded stays, through aria2c's control file, or for a complete
// download through a check of the pieces on disk (after which it seeds on).
asio::awaitable<RpcOutcome> BtMethods::put_back(const std::string& gid, Replacement& r) {
  std::string method = "aria2.tellStatus";
  json args = json::array({gid, json::array({"gid", "status", "bittorrent", "infoHash", "dir",
                                             "completedLength", "totalLength"})});
  RpcOutcome status = co_await call_(method, std::move(args));
  if (!status.ok) co_return status;
  const json& task = status.value;
  if (!task.is_object() || !task.contains("bittorrent") || !task["bittorrent"].is_object())
    co_return bt_failure("GID#" + gid + " is not a BitTorrent download");
  const std::string now = text_member(task, "status");
  if (now != "active" && now != "waiting" && now != "paused") {
    co_return bt_failure("The " + r.what + " of GID#" + gid + " cannot be replaced while it is " +
                         now + "; only a download that is active, waiting or paused can change");
  }
  if (!task["bittorrent"].contains("info")) {
    co_return bt_failure("GID#" + gid +
                         " has no torrent metadata yet (its magnet link is still "
                         "being resolved); its " +
                         r.what + " can be replaced once the metadata has arrived");
  }
  const std::string info_hash = text_member(task, "infoHash");
  const std::string kept = store_->find(info_hash, text_member(task, "dir"));
  const auto original = kept.empty() ? std::nullopt : read_kept_torrent(kept);
  if (!original) {
    co_return bt_failure("The torrent of GID#" + gid +
                         " was not kept (the engine's configuration turned saving "
                         "metadata off, or the file went), so its " +
                         r.what + " cannot be replaced");
  }
  // Both lists are written into the torrent, so the download gets exactly
  // them (and no trackers added by option on top).
  auto edited =
      torrent_with_trackers(*original, r.trackers.value_or(announce_tiers(task["bittorrent"])));
  if (edited && r.web_seeds) edited = torrent_with_web_seeds(*edited, *r.web_seeds);
  if (!edited)
    co_return bt_failure("The " + r.what + " of GID#" + gid +
                         " cannot be replaced: " + edited.error());
  // The new torrent is the one kept from now on (aria2c may keep none of an
  // upload); one torrent per info hash, so the old one goes once it is replaced.
  auto kept_new = store_->keep(*edited);
  if (!kept_new) {
    co_return bt_failure("The " + r.what + " of GID#" + gid +
                         " cannot be replaced: " + kept_new.error());
  }

  method = "aria2.getOption";
  args = json::array({gid});
  RpcOutcome options = co_await call_(method, std::move(args));
  if (!options.ok) co_return options;
  if (!options.value.is_object()) co_return bt_failure("aria2c gave no options for GID#" + gid);
  json kept_options = std::move(options.value);
  kept_options["gid"] = gid;
  kept_options["pause"] = now == "paused" ? "true" : "false";
  json new_options = kept_options;
  new_options["bt-tracker"] = "";
  new_options["bt-exclude-tracker"] = "";
  const std::string total = text_member(task, "totalLength");
  const bool complete =
      !total.empty() && total != "0" && total == text_member(task, "completedLength");
  // A complete download has no control file: only a check finds its pieces.
  if (complete) new_options["check-integrity"] = "true";

  // The running one goes first in the queue, so it takes the slot it leaves.
  int position = 0;
  if (now != "active") {
    method = "aria2.tellWaiting";
    args = json::array({0, kMaxListedQueue, json::array({"gid"})});
    RpcOutcome waiting = co_await call_(method, std::move(args));
    if (waiting.ok && waiting.value.is_array()) {
      for (std::size_t i = 0; i < waiting.value.size(); ++i) {
        if (text_member(waiting.value[i], "gid") == gid) position = static_cast<int>(i);
      }
    }
  }

  // Taken out at once (no stopped announce: the tracker hears from it again in a moment).
  // Only a running download's removal is announced; a queued one just goes.
  if (now == "active") expect_notice("aria2.onDownloadStop", gid, kRemovalNoticeWait);
  method = "aria2.forceRemove";
  args = json::array({gid});
  RpcOutcome removed = co_await call_(method, std::move(args));
  if (!removed.ok) {
    if (now == "active") (void)swallows("aria2.onDownloadStop", gid);
    co_return removed;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int step = 0; step < kRemovalSteps; ++step) {
    method = "aria2.tellStatus";
    args = json::array({gid, json::array({"status"})});
    RpcOutcome left = co_await call_(method, std::move(args));
    if (!left.ok || text_member(left.value, "status") == "removed") break;
    timer.expires_after(kRemovalStep);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The result goes and the download comes back in one multicall, which
  // aria2c answers before any other request: no list read finds it missing.
  const auto put = [&](const std::string& metainfo, const json& with) {
    return json::array(
        {json{{"methodName", "aria2.removeDownloadResult"}, {"params", json::array({token_, gid})}},
         json{{"methodName", "aria2.addTorrent"},
              {"params",
               json::array({token_, base64_of(metainfo), json::array(), with, position})}}});
  };
  const auto second = [](const RpcOutcome& o) -> RpcOutcome {
    if (!o.ok) return o;
    if (!o.value.is_array() || o.value.size() != 2) return {false, o.value};
    const json& added = o.value[1];
    if (added.is_array() && added.size() == 1) return {true, added[0]};
    return {false, added};
  };
  if (complete) expect_notice("aria2.onBtDownloadComplete", gid, kCheckNoticeWait);
  method = "system.multicall";
  args = json::array({put(*edited, new_options)});
  RpcOutcome added = second(co_await multicall_(method, std::move(args)));
  if (!added.ok) {
    // As it was, then: the old torrent and options.
    method = "system.multicall";
    args = json::array({put(*original, kept_options)});
    RpcOutcome restored = second(co_await multicall_(method, std::move(args)));
    if (complete && !restored.ok) (void)swallows("aria2.onBtDownloadComplete", gid);
    if (*kept_new != kept) ::unlink(kept_new->c_str());
    const std::string why =
        added.value.is_object() ? text_member(added.value, "message") : added.value.dump();
    co_return bt_failure("The " + r.what + " of GID#" + gid + " could not be replaced (" + why +
                         (restored.ok ? "); the download goes on as it was"
                                      : "); the download could not be put back either"));
  }
  web_seeds_[kestrune::net::ascii_lowercase(info_hash)] = torrent_web_seeds(*edited);
  if (keep_session_) co_await keep_session_();
  if (*kept_new != kept) ::unlink(kept.c_str());
  co_return RpcOutcome{true, "OK"};
}

RpcOutcome BtMethods::add_peers(const json& params) const {
  if (!params.is_array() || params.size() < 2 || !params[0].is_string() || !params[1].is_array()) {
    return bt_failure("aria2.addBtPeers expects a GID and a list of peer addresses");
  }
  // Every peer is answered, none is added: the reason goes with the counts.
  return {true, json{{"added", 0}, {"failed", params[1].size()}, {"message", kNoPeerAdding}}};
}

asio::awaitable<RpcOutcome> BtMethods::session_status() {
  std::string method = "aria2.getGlobalOption";
  RpcOutcome global = co_await call_(method, json::array());
  if (!global.ok) co_return global;
  method = "aria2.tellActive";
  json keys = json::array({json::array({"gid", "bittorrent", "connections"})});
  RpcOutcome active = co_await call_(method, std::move(keys));
  if (!active.ok) co_return active;

  std::uint64_t torrents = 0;
  std::uint64_t peers = 0;
  if (active.value.is_array()) {
    for (const auto& task : active.value) {
      if (!task.is_object() || !task.contains("bittorrent")) continue;
      ++torrents;
      const std::string connections = text_member(task, "connections");
      if (!connections.empty()) peers += std::stoull(connections);
    }
  }

  // aria2c's BitTorrent listener and its DHT socket; its internal RPC port is not one.
  std::string listen_port;
  json endpoints = json::array();
  for (const auto& s : listening_sockets_of(pid_)) {
    if (s.tcp && s.port == internal_rpc_port_) continue;
    if (s.tcp && listen_port.empty()) listen_port = std::to_string(s.port);
    endpoints.push_back(std::string(s.tcp ? "tcp " : "udp ") + s.address + ":" +
                        std::to_string(s.port));
  }
  const bool dht = text_member(global.value, "enable-dht") == "true" ||
                   text_member(global.value, "enable-dht6") == "true";

  // What neither aria2c nor the adapter can tell stays the empty text.
  json status = json::object();
  status["listenPort"] = listen_port;
  status["announcePort"] = listen_port;  // aria2c announces the port it listens on
  status["externalIp"] = text_member(global.value, "bt-external-ip");
  status["mappedTcpPort"] = "";
  status["mappedUdpPort"] = "";
  status["dhtNodes"] = "";
  status["dhtReplacementNodes"] = "";
  status["dhtActiveRequests"] = "";
  status["droppedAlerts"] = "";
  status["peerSockets"] = "";
  status["establishedPeers"] = std::to_string(peers);
  status["handshakingPeers"] = "";
  status["halfOpenPeers"] = "";
  status["tcpPeers"] = std::to_string(peers);  // aria2c speaks BitTorrent over TCP only
  status["utpPeers"] = "0";
  status["queuedTrackerAnnounces"] = "";
  status["connectionAttempts"] = "";
  status["connectionTimeouts"] = "";
  status["payloadDownloaded"] = "";
  status["payloadUploaded"] = "";
  status["trackerDownloaded"] = "";
  status["trackerUploaded"] = "";
  status["ipOverheadDownloaded"] = "";
  status["ipOverheadUploaded"] = "";
  status["dhtDownloaded"] = "";
  status["dhtUploaded"] = "";
  status["diskBlocksInUse"] = "";
  status["queuedDiskJobs"] = "";
  status["averageDiskJobTime"] = "";
  status["diskRequestLatency"] = "";
  status["diskReadWaitingPeers"] = "";
  status["diskWriteWaitingPeers"] = "";
  status["lastPerformanceWarning"] = nullptr;
  status["performanceWarnings"] = json::object();
  // Switched off, the DHT is surely not healthy; switched on, aria2c does not say.
  status["dhtStateHealthy"] = dht ? "" : "false";
  status["listenEndpoints"] = std::move(endpoints);
  status["portMappingError"] = nullptr;
  // Beyond the record: what the adapter counted.
  status["activeTorrents"] = std::to_string(torrents);
  status["dhtEnabled"] = dht ? "true" : "false";
  co_return RpcOutcome{true, std::move(status)};
}

}  // namespace vantoro
