/*
 * Opens gateway ports over UPnP, keeps their leases alive and closes them again. start_upnp and
 * stop_upnp take operation_lock, so one runs at a time, and both begin by clearing what an earlier
 * start left. Gateway requests run in blocking helpers on the pool, each with its own client and
 * its own discovery. The result is recorded in UpnpState under record_mutex, which is held only
 * for short reads and swaps, so get_upnp_status can answer while a gateway is slow. Leased
 * mappings get a background renewal task, which a StopSender kept in the state ends.
 */
#include "services/upnp/mapping.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "app/app.h"
#include "app/log.h"
#include "app/runtime.h"

namespace kestrune::upnp {

namespace {

// Gives for example ["4662->4662:TCP", "4672->4672:UDP"], external port first.
std::string format_ports(const std::vector<UpnpMapping>& mappings) {
  std::string out = "[";
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}->{}:{}\"", mappings[i].external_port, mappings[i].internal_port,
                       protocol_name(mappings[i].protocol));
  }
  return out + "]";
}

std::string format_port_arg(std::optional<std::uint16_t> port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

nlohmann::json mapping_json(const UpnpMapping& m) {
  return nlohmann::json{{"externalPort", m.external_port},
                        {"internalPort", m.internal_port},
                        {"protocol", protocol_name(m.protocol)}};
}

std::string local_address_for(const UpnpState& state, const std::string& host) {
  return state.environment.local_address ? state.environment.local_address(host)
                                         : upnp_local_address(host);
}

// outcome is the reply or the joined error text; renewable holds the mappings with a finite lease
// and stays empty on failure, so start_upnp spawns no task then.
struct StartWork {
  std::expected<UpnpStartReply, std::string> outcome;
  std::vector<UpnpMapping> renewable;
};

// The gateway part of a start, on the blocking pool.
StartWork map_ports(UpnpState& state, std::optional<std::uint16_t> tcp,
                    std::optional<std::uint16_t> udp) {
  StartWork work;
  auto client = state.environment.make_client();
  auto gateway = discover_upnp_gateway(*client);
  if (!gateway) {
    work.outcome = std::unexpected(gateway.error());
    return work;
  }
  const std::string local = local_address_for(state, gateway->host);
  UpnpStartReply reply;
  const auto map_one = [&](std::optional<std::uint16_t> port, UpnpProtocol protocol) {
    if (!port) return;
    auto permanent = add_upnp_port_mapping(*client, *gateway, protocol, *port, local);
    // This tests for success, not for permanence: the bool inside is false for an ordinary lease,
    // which is still a mapping.
    if (permanent) {
      reply.mapped.push_back({*port, *port, protocol, *permanent});
      return;
    }
    log::warn(kUpnpLogTarget, fmt::format("upnp:map-failed port={} proto={} err={}", *port,
                                          protocol_name(protocol), permanent.error()));
    reply.errors.push_back(permanent.error());
  };
  map_one(tcp, UpnpProtocol::Tcp);
  map_one(udp, UpnpProtocol::Udp);
  // Only when no port could be mapped is the start a failure. With TCP mapped and UDP refused the
  // reply succeeds and carries one error.
  if (reply.mapped.empty()) {
    std::string joined;
    for (const auto& e : reply.errors) joined += (joined.empty() ? "" : "; ") + e;
    work.outcome = std::unexpected(std::move(joined));
    return work;
  }
  log::info(kUpnpLogTarget, "upnp:mapped ports=" + format_ports(reply.mapped));
  for (const auto& m : reply.mapped) {
    if (!m.permanent) work.renewable.push_back(m);
  }
  // Recorded before the external address is asked for, as the mapping exists now.
  {
    std::lock_guard lock(state.record_mutex);
    state.mappings = reply.mapped;
  }
  // A missing external address does not undo the start; the reply then has an empty string.
  reply.external_ip = client->external_ip(*gateway).value_or("");
  work.outcome = std::move(reply);
  return work;
}

// Deletes the taken mappings, on the blocking pool. A mapping left on the
// gateway is logged with its port, so it is not forgotten silently.
void unmap_ports(UpnpState& state, const std::vector<UpnpMapping>& taken) {
  // Neither client nor gateway is kept from the start, so both are obtained anew.
  auto client = state.environment.make_client();
  auto gateway = discover_upnp_gateway(*client);
  if (!gateway) {
    log::warn(kUpnpLogTarget, fmt::format("upnp:unmap-skipped ports={} err={}", format_ports(taken),
                                          gateway.error()));
    return;
  }
  for (const auto& m : taken) {
    auto deleted = client->delete_port_mapping(*gateway, m.protocol, m.external_port);
    if (!deleted) {
      log::warn(kUpnpLogTarget,
                fmt::format("upnp:unmap-failed port={} proto={} err={}", m.external_port,
                            protocol_name(m.protocol), deleted.error()));
    }
  }
  log::info(kUpnpLogTarget, "upnp:unmapped ports=" + format_ports(taken));
}

void renew_once(UpnpState& state, const std::vector<UpnpMapping>& mappings) {
  auto client = state.environment.make_client();
  auto gateway = discover_upnp_gateway(*client);
  if (!gateway) {
    log::warn(kUpnpLogTarget, "renewal: gateway discovery failed: " + gateway.error());
    return;
  }
  // Looked up again at each renewal, so a changed machine address is picked up.
  const std::string local = local_address_for(state, gateway->host);
  for (const auto& m : mappings) {
    // Renewing is adding the same mapping again with a new lease. external_port serves for both
    // ends, which map_ports made equal.
    auto renewed = add_upnp_port_mapping(*client, *gateway, m.protocol, m.external_port, local);
    if (!renewed) {
      log::warn(kUpnpLogTarget,
                fmt::format("[UPnP] renewal: failed to renew external port {} to internal port "
                            "{} ({}): {}",
                            m.external_port, m.internal_port, protocol_name(m.protocol),
                            renewed.error()));
    }
  }
}

// Renews the leases every period until aborted. It holds its own copy of the
// list and touches neither lock of the state.
awaitable<void> upnp_renewal_task(Runtime& runtime, UpnpState& state,
                                  std::vector<UpnpMapping> mappings, StopReceiver stop) {
  // The default of 1800 seconds is half of the 3600-second lease, so the first renewal comes while
  // the lease still runs.
  const auto period = state.environment.renewal_period;
  for (;;) {
    const bool stopped = co_await sleep_or_stop(period, stop);
    if (stopped) co_return;
    // The references hold for the whole call because this coroutine, which owns mappings, is
    // suspended until it ends. state must outlive the task.
    co_await runtime.run_blocking([&state, &mappings] { renew_once(state, mappings); });
    // A stop raised during the gateway work is seen here; a dropped sender ends the task as well.
    if (stop.value() || stop.closed()) co_return;
  }
}

}  // namespace

UpnpState::UpnpState(UpnpEnvironment env) : environment(std::move(env)) {}

nlohmann::json to_json(const UpnpStartReply& reply) {
  nlohmann::json mapped = nlohmann::json::array();
  for (const auto& m : reply.mapped) mapped.push_back(mapping_json(m));
  // success is fixed, since a failed start travels as the error of the Result and has no reply to
  // convert.
  return nlohmann::json{{"success", true},
                        {"externalIp", reply.external_ip},
                        {"mappedPorts", std::move(mapped)},
                        {"errors", reply.errors}};
}

nlohmann::json get_upnp_status(UpnpState& state) {
  std::lock_guard lock(state.record_mutex);
  nlohmann::json ports = nlohmann::json::array();
  for (const auto& m : state.mappings) ports.push_back(mapping_json(m));
  return nlohmann::json{{"active", !state.mappings.empty()}, {"ports", std::move(ports)}};
}

std::expected<UpnpGateway, std::string> discover_upnp_gateway(UpnpClient& client) {
  auto gateway = client.discover();
  if (!gateway) return std::unexpected("UPnP gateway discovery failed: " + gateway.error());
  return gateway;
}

std::string upnp_local_address(const std::string& gateway_host) {
  constexpr const char* kNone = "0.0.0.0";
  in_addr gateway{};
  // Only an IPv4 literal passes; an empty host or a name gives 0.0.0.0.
  if (::inet_pton(AF_INET, gateway_host.c_str(), &gateway) != 1) return kNone;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  target.sin_addr = gateway;
  std::string out = kNone;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The zeroed bind address leaves address and port to the kernel. connect then picks the route to
  // the gateway, and getsockname reads the source address chosen for it. If one step fails the
  // rest is skipped and out stays 0.0.0.0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) out = text;
  }
  ::close(fd);
  return out;
}

// The first phrase is the one upnp_error_text writes for code 725. The search covers the whole
// text, so it still matches after add_upnp_port_mapping has put its prefix in front.
bool is_permanent_lease_error(std::string_view text) {
  return text.find("only supports permanent leases") != std::string_view::npos ||
         text.find("lease_duration of 0") != std::string_view::npos;
}

// Tries the 3600-second lease first and asks again with lease 0 only if the error says that finite
// leases are not supported. False means leased and in need of renewal, true means permanent.
std::expected<bool, std::string> add_upnp_port_mapping(UpnpClient& client,
                                                       const UpnpGateway& gateway,
                                                       UpnpProtocol protocol, std::uint16_t port,
                                                       const std::string& local) {
  auto added =
      client.add_port_mapping(gateway, protocol, port, local, kUpnpDescription, kUpnpLeaseSeconds);
  if (added) return false;
  const std::string text =
      fmt::format("UPnP map external port {} to internal port {} ({}) failed: {}", port, port,
                  protocol_name(protocol), added.error());
  if (!is_permanent_lease_error(text)) return std::unexpected(text);
  log::info(kUpnpLogTarget,
            fmt::format("upnp:retry-permanent-lease external_port={} internal_port={} proto={}",
                        port, port, protocol_name(protocol)));
  auto permanent = client.add_port_mapping(gateway, protocol, port, local, kUpnpDescription,
                                           kUpnpPermanentLease);
  if (permanent) return true;
  return std::unexpected(fmt::format(
      "UPnP map external port {} to internal port {} ({}) with permanent lease failed: {}", port,
      port, protocol_name(protocol), permanent.error()));
}

// start_upnp and stop_upnp call this with operation_lock already held, so it does not take that
// lock itself.
awaitable<void> delete_upnp_port_mappings(Runtime& runtime, UpnpState& state) {
  std::vector<UpnpMapping> taken;
  std::optional<StopSender> renewal;
  {
    std::lock_guard lock(state.record_mutex);
    // Taking the record before the requests makes the status inactive at once and leaves a second
    // call nothing to delete. The block ends before co_await, so the mutex is not held while the
    // coroutine is suspended.
    taken = std::exchange(state.mappings, {});
    renewal = std::exchange(state.renewal, std::nullopt);
  }
  // Comes before the early return, so the task is told to end even when no mapping is recorded.
  if (renewal) renewal->set(true);
  if (taken.empty()) co_return;
  co_await runtime.run_blocking([&state, &taken] { unmap_ports(state, taken); });
}

awaitable<Result<UpnpStartReply>> start_upnp(Runtime& runtime, UpnpState& state,
                                             std::optional<std::uint16_t> tcp_port,
                                             std::optional<std::uint16_t> udp_port) {
  log::info(kUpnpCommandsLogTarget,
            fmt::format("upnp:start ed2k_port={} ed2k_udp_port={}", format_port_arg(tcp_port),
                        format_port_arg(udp_port)));
  auto guard = co_await state.operation_lock.lock();
  // Runs ahead of the port checks, so a start without usable ports, where 0 counts as none, still
  // removes the old mappings and returns an empty reply.
  co_await delete_upnp_port_mappings(runtime, state);
  if (tcp_port == std::uint16_t{0}) tcp_port.reset();
  if (udp_port == std::uint16_t{0}) udp_port.reset();
  if (!tcp_port && !udp_port) co_return UpnpStartReply{};

  StartWork work = co_await runtime.run_blocking(
      [&state, tcp_port, udp_port] { return map_ports(state, tcp_port, udp_port); });
  if (!work.outcome) co_return fail(AppError::upnp(work.outcome.error()));
  if (!work.renewable.empty()) {
    StopSender stop;
    // The receiver is subscribed before the sender moves into the state. No other start or stop
    // can come between spawn and store, as operation_lock is still held.
    runtime.spawn(upnp_renewal_task(runtime, state, std::move(work.renewable), stop.subscribe()));
    std::lock_guard lock(state.record_mutex);
    state.renewal = std::move(stop);
  }
  co_return std::move(*work.outcome);
}

awaitable<void> stop_upnp(Runtime& runtime, UpnpState& state) {
  auto guard = co_await state.operation_lock.lock();
  co_await delete_upnp_port_mappings(runtime, state);
}

awaitable<void> remove_upnp_mapping_on_exit(App& app) {
  auto* state = app.state<UpnpState>();
  if (state == nullptr) co_return;
  co_await stop_upnp(app.runtime(), *state);
}

}  // namespace kestrune::upnp
