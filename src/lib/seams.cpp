#include "lib/seams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/log.h"
#include "shell/shell.h"

namespace kestrune::seam {

namespace {

constexpr std::string_view kTarget = "kestrune_lib";

bool bind_loopback(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (type == SOCK_STREAM) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<nlohmann::json> preferences_value(App& app) {
  auto dir = app.shell().app_data_dir();
  if (!dir) return fail(AppError::store("Failed to open config.json: " + dir.error().text()));
  const fs::path file = *dir / "config.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return nlohmann::json();
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return fail(AppError::store("Failed to open config.json: cannot read " + file.string()));
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return fail(AppError::store("Failed to open config.json: invalid JSON"));
  }
  auto it = doc.find("preferences");
  return it == doc.end() ? nlohmann::json() : *it;
}

bool read_bool_preference(App& app, std::string_view key) {
  auto prefs = preferences_value(app);
  if (!prefs || !prefs->is_object()) return false;
  auto it = prefs->find(key);
  return it != prefs->end() && it->is_boolean() && it->get<bool>();
}

std::uint16_t read_port_value(const nlohmann::json& object, std::string_view key,
                              std::uint16_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_unsigned() || it->is_number_integer()) {
    if (it->is_number_integer() && it->get<std::int64_t>() < 0) return fallback;
    const auto v = it->get<std::uint64_t>();
    return v <= 65535 ? static_cast<std::uint16_t>(v) : fallback;
  }
  if (!it->is_string()) return fallback;
  std::string_view s = it->get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return fallback;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return fallback;
  }
  return static_cast<std::uint16_t>(v);
}

PortConflictPolicy read_port_conflict_policy(const nlohmann::json& prefs) {
  PortConflictPolicy p;
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& obj = prefs.is_object() ? prefs : empty;
  auto recovery = obj.find("portConflictRecovery");
  if (auto a = obj.find("autoChangeConflictingPorts"); a != obj.end() && a->is_boolean()) {
    p.enabled = a->get<bool>();
  }
  if (recovery == obj.end() || !recovery->is_object()) return p;
  const auto& r = *recovery;
  if (auto e = r.find("enabled"); e != r.end() && e->is_boolean()) p.enabled = e->get<bool>();
  auto flag = [&](const char* key) {
    auto f = r.find(key);
    return !(f != r.end() && f->is_boolean() && !f->get<bool>());
  };
  p.rpc = flag("rpc");
  p.extension_api = flag("extensionApi");
  p.bt = flag("bt");
  p.ed2k = flag("ed2k");
  p.ed2k_udp = flag("ed2kUdp");
  p.range_start = std::max<std::uint16_t>(read_port_value(r, "rangeStart", 29000), 1024);
  p.range_end = read_port_value(r, "rangeEnd", 29999);
  if (p.range_end < p.range_start) {
    p.range_start = 29000;
    p.range_end = 29999;
  }
  return p;
}

bool tcp_port_free(std::uint16_t port) { return bind_loopback(SOCK_STREAM, port); }
bool udp_port_free(std::uint16_t port) { return bind_loopback(SOCK_DGRAM, port); }

std::optional<std::uint16_t> find_free_port_except(std::uint16_t start, std::uint16_t end,
                                                   const std::set<std::uint16_t>& excluded,
                                                   std::uint16_t skip) {
  if (end < start) return std::nullopt;
  for (std::uint32_t p = start; p <= end; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    if (port == skip || excluded.contains(port)) continue;
    if (tcp_port_free(port) && udp_port_free(port)) return port;
  }
  return std::nullopt;
}

void native_messaging_register_task(App&) {
  log::debug(kTarget, "native_messaging: registration waits for the browser integration");
}
void protocol_activation_check(App&) {
  log::debug(kTarget, "protocol: activation check waits for the desktop integration");
}
void linux_tray_start(App&) { log::debug(kTarget, "tray: the tray service is not built yet"); }
void open_geoip_database(App&) {
  log::debug("kestrune_lib::commands::geoip", "geoip: country lookup is not built yet");
}
void database_start_up(App&) {
  log::debug(kTarget, "database: start-up task waits for the database subsystem");
}

awaitable<void> engine_prepare_app_exit(App&, bool) { co_return; }
void force_kill_engine(App&) {}
awaitable<void> stop_http_api_on_exit(App&) { co_return; }
awaitable<void> remove_upnp_mapping_on_exit(App&) { co_return; }

}  // namespace kestrune::seam
