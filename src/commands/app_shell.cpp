/*
 * Answers the shell's commands by reading the arguments, handing the work to the tray, the shell
 * window or a queue, and replying with null or with what the queue gave. The BitTorrent port
 * command holds the one real decision: it weighs a requested port against the stored preferences
 * and what is free on the machine. register_app_shell_commands enters each handler in the command
 * table under its own name, as a synchronous command.
 */
#include "commands/app_shell.h"

#include <fmt/format.h>

#include <set>

#include "app/log.h"
#include "app/paths.h"
#include "services/config/preferences.h"
#include "services/config/store.h"
#include "services/deep_link/queue.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "services/port_guard/port_guard.h"
#include "shell/shell.h"
#include "tray/minimize.h"
#include "tray/state.h"

namespace kestrune::commands {

namespace {

using nlohmann::json;
using services::DeepLinkQueueState;
using services::ExternalInputQueueState;
using services::FrontendActionQueueState;

// There is no window menu on this platform: the labels have nothing to change.
Result<json> update_menu_labels(App&, const Args& args) {
  (void)args.required<json>("labels");
  return json(nullptr);
}

Result<json> update_tray_title(App& app, const Args& args) {
  tray::set_tray_title(app, args.required<std::string>("title"));
  return json(nullptr);
}

Result<json> update_tray_menu_labels(App& app, const Args& args) {
  tray::update_tray_menu_labels(app, args.required<json>("labels"));
  return json(nullptr);
}

Result<json> resolve_bt_listen_port(App& app, const Args& args) {
  const auto requested = args.required<std::uint16_t>("requestedPort");
  // The uint16_t above already keeps the value to 65535, so only the lower end is tested.
  if (requested < 1024) {
    return fail(AppError::engine("BitTorrent listen port must be between 1024 and 65535"));
  }
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) return fail(AppError::store("Failed to open config.json: " + store.error()));
  const auto stored = config::preferences_store(**store);
  // Where no preferences object comes back, an empty one stands in, so the port reads below still
  // get an object to work on.
  const json preferences = stored && stored->is_object() ? *stored : json::object();
  using port_guard::PortKind;
  const auto rpc = port_guard::read_port_preference(preferences, PortKind::Rpc);
  const auto api = port_guard::read_port_preference(preferences, PortKind::ExtensionApi);
  const auto bt = port_guard::read_port_preference(preferences, PortKind::Bt);
  const auto ed2k = port_guard::read_port_preference(preferences, PortKind::Ed2k);
  const auto ed2k_udp = port_guard::read_port_preference(preferences, PortKind::Ed2kUdp);
  // The port already set for BitTorrent is accepted without a probe, so a listener holding it does
  // not turn the request down.
  if (requested == bt) return json(requested);

  std::set<std::uint16_t> reserved = {rpc, api, ed2k, ed2k_udp};
  // requested differs from bt by now, so this matters only to the search below: even if another
  // service has the same number stored, bt is not among the ports passed as reserved.
  reserved.erase(bt);
  // The port must be free for TCP and UDP alike, and not set for another service even when nothing
  // listens on it yet.
  if (!reserved.contains(requested) && port_guard::tcp_port_free(requested) &&
      port_guard::udp_port_free(requested)) {
    return json(requested);
  }
  // Both the general switch and the one for BitTorrent must be on before another port is looked
  // for. The reply can then differ from the request, so the caller has to use the port it gets
  // back.
  const auto policy = port_guard::read_port_conflict_policy(preferences);
  if (policy.enabled && policy.bt) {
    if (auto port = port_guard::find_free_port_except(policy.range_start, policy.range_end,
                                                      reserved, requested)) {
      return json(*port);
    }
    return fail(AppError::engine("No available BitTorrent listen port"));
  }
  return fail(AppError::engine(fmt::format("BitTorrent listen port {} is unavailable", requested)));
}

Result<json> take_pending_frontend_actions(App& app, const Args& args) {
  return services::take_pending_frontend_actions(
      require_state<FrontendActionQueueState>(app, args, "queue"));
}

Result<json> peek_pending_deep_links_silent(App& app, const Args& args) {
  return json(services::peek_pending_deep_links_silent(
      require_state<DeepLinkQueueState>(app, args, "queue")));
}

Result<json> peek_pending_external_inputs_silent(App& app, const Args& args) {
  return json(services::peek_pending_external_inputs_silent(
      require_state<ExternalInputQueueState>(app, args, "queue")));
}

Result<json> take_pending_deep_links(App& app, const Args& args) {
  return services::take_pending_deep_links(require_state<DeepLinkQueueState>(app, args, "queue"));
}

Result<json> take_pending_external_inputs(App& app, const Args& args) {
  return services::take_pending_external_inputs(
      require_state<ExternalInputQueueState>(app, args, "queue"));
}

Result<json> minimize_to_tray(App& app, const Args&) {
  // Without a main window there is nothing to hide, and the reply is still null and not an error.
  if (app.shell().window_exists(kMainWindowLabel)) {
    minimize_main_window_to_tray(app, kMainWindowLabel);
  }
  return json(nullptr);
}

}  // namespace

void register_app_shell_commands(CommandTable& table) {
  table.add_sync("update_menu_labels", update_menu_labels);
  table.add_sync("update_tray_title", update_tray_title);
  table.add_sync("update_tray_menu_labels", update_tray_menu_labels);
  table.add_sync("resolve_bt_listen_port", resolve_bt_listen_port);
  table.add_sync("take_pending_frontend_actions", take_pending_frontend_actions);
  table.add_sync("peek_pending_deep_links_silent", peek_pending_deep_links_silent);
  table.add_sync("peek_pending_external_inputs_silent", peek_pending_external_inputs_silent);
  table.add_sync("take_pending_deep_links", take_pending_deep_links);
  table.add_sync("take_pending_external_inputs", take_pending_external_inputs);
  table.add_sync("minimize_to_tray", minimize_to_tray);
}

}  // namespace kestrune::commands
