/*
 * Fills a single command table by handing it, by reference, to one register function per command
 * family. Nothing is returned or checked between the calls, so a family whose call is absent here
 * simply leaves its commands out of the table.
 */
#include "commands/app_shell.h"
#include "commands/aria2.h"
#include "commands/bt_blocklist.h"
#include "commands/config.h"
#include "commands/database.h"
#include "commands/diagnostics.h"
#include "commands/dispatcher.h"
#include "commands/downloads.h"
#include "commands/ed2k.h"
#include "commands/engine.h"
#include "commands/facilities.h"
#include "commands/fs.h"
#include "commands/geoip.h"
#include "commands/handlers.h"
#include "commands/history.h"
#include "commands/http_api.h"
#include "commands/http_auth.h"
#include "commands/logging.h"
#include "commands/native_messaging.h"
#include "commands/notifications.h"
#include "commands/power.h"
#include "commands/proxy.h"
#include "commands/remote_file.h"
#include "commands/runtime_config.h"
#include "commands/task_extras.h"
#include "commands/task_ops.h"
#include "commands/trackers.h"
#include "commands/updater.h"
#include "commands/upnp.h"

namespace kestrune::commands {

// Each command family adds its register function here.
void register_all_commands(CommandTable& table) {
  register_logging_commands(table);
  register_diagnostics_commands(table);
  register_app_shell_commands(table);
  // Adds normalize_proxy_bypass and get_system_proxy. Registration only stores the handlers; the
  // system proxy is not read until the command runs.
  register_proxy_commands(table);
  register_database_commands(table);
  register_history_commands(table);
  register_http_auth_commands(table);
  register_http_api_commands(table);
  register_config_commands(table);
  register_runtime_config_commands(table);
  register_ed2k_commands(table);
  register_engine_commands(table);
  register_aria2_commands(table);
  register_downloads_commands(table);
  register_task_extras_commands(table);
  register_task_ops_commands(table);
  register_tracker_commands(table);
  // These handlers look up the probe state and the task service on each call, so registering them
  // does not need either to exist yet.
  register_remote_file_commands(table);
  register_bt_blocklist_commands(table);
  register_geoip_commands(table);
  register_upnp_commands(table);
  register_updater_commands(table);
  register_notification_commands(table);
  register_native_messaging_commands(table);
  // Without this call neither system_shutdown nor cancel_shutdown would be in the table, although
  // their handlers would still compile.
  register_power_commands(table);
  register_facility_commands(table);
  register_fs_commands(table);
  register_handler_commands(table);
}

}  // namespace kestrune::commands
