// The page's one way to the program: every IPC command it calls and every
// event it listens to is named here, and only this module touches the
// window shell's bridge (window.__KESTRUNE__: invoke / listen). A name that
// is not listed is refused at once, so a typo or a command the back end does
// not know shows up in the tests rather than as a silent failure.
//
//   import { call, listen, isAbsent } from './api.mjs';
//   const gid = await call('aria2_add_uri', { uris, options });
//   listen('tasks:changed', (e) => refreshSoon(e.payload));

import { errorText, failureWords, isMissingCommand } from './errors.mjs';
import { t } from './i18n.mjs';

export const COMMANDS = Object.freeze(new Set([
  // tasks
  'aria2_add_torrent', 'aria2_add_uri', 'aria2_batch_delete_tasks', 'aria2_change_global_option', 'aria2_change_option',
  'aria2_confirm_media', 'aria2_defer_bt_selection', 'aria2_delete_task', 'aria2_fetch_task_item_with_peers',
  'aria2_fetch_active_task_list', 'aria2_fetch_task_item', 'aria2_fetch_task_list', 'aria2_finish_sharing', 'aria2_force_pause_all',
  'aria2_get_bt_trackers', 'aria2_get_option', 'aria2_get_version', 'aria2_pause', 'aria2_replace_bt_trackers',
  'aria2_replace_bt_web_seeds', 'aria2_resume_eligible', 'aria2_select_bt_files', 'aria2_unpause',
  // the engine
  'engine_ensure_running', 'engine_restart', 'engine_supervisor_state', 'get_engine_conf_path',
  // history and saved logins
  'history_clear_records', 'history_get_record', 'history_get_records', 'history_load_births', 'history_record_birth',
  'history_remove_record', 'http_auth_find', 'http_auth_list', 'http_auth_remove', 'http_auth_save',
  // links before adding, and inputs from outside
  'cancel_download_request', 'probe_remote_size', 'resolve_remote_filename', 'take_pending_deep_links',
  'take_pending_external_inputs', 'take_pending_frontend_actions', 'take_pending_settings_damage',
  // settings
  'database_reset', 'factory_reset', 'fetch_tracker_sources', 'get_association_status', 'get_system_proxy',
  'normalize_proxy_bypass', 'read_settings_backup_file', 'reconcile_bt_peer_blocklist', 'refresh_runtime_config',
  'replace_system_config', 'resolve_ui_locale', 'restart_http_api', 'set_app_log_level', 'set_default_protocol_client',
  'validate_file_categories', 'write_settings_backup_file', 'export_diagnostic_logs', 'clear_log_file',
  'get_bt_peer_blocklist_status', 'sync_bt_peer_blocklist', 'get_ed2k_bootstrap_status', 'sync_ed2k_bootstrap_files',
  'get_upnp_status', 'start_upnp_mapping', 'stop_upnp_mapping', 'native_messaging_status',
  // files, the desktop and power
  'lookup_peer_ips', 'minimize_to_tray', 'open_path_normalized', 'read_local_file', 'rename_completed_file',
  'show_item_in_dir', 'cancel_shutdown', 'system_shutdown',
  // updates
  'apply_update', 'cancel_update', 'check_for_update', 'download_update',
  // the window shell's facilities
  'plugin:autostart|disable', 'plugin:autostart|enable', 'plugin:autostart|is_enabled',
  'plugin:clipboard-manager|read_text', 'plugin:dialog|open', 'plugin:dialog|save',
  'plugin:process|exit', 'plugin:process|restart', 'plugin:store|clear', 'plugin:store|entries', 'plugin:store|get',
  'plugin:store|save', 'plugin:store|set',
]));

export const EVENTS = Object.freeze(new Set([
  'tasks:changed', 'aria2-event:download-pause', 'stat:update', 'engine-state-changed',
  'task-monitor:complete', 'task-monitor:error', 'task-monitor:p2p-download-complete',
  'show-exit-dialog', 'tray-menu-action', 'deep-link-open', 'external-input-open',
  'port-auto-switched', 'port-auto-switch-failed', 'http-api-remote-access-refused',
  'power:countdown', 'update-progress', 'bt-selection:error', 'settings:damaged',
]));

const bridge = () => window.__KESTRUNE__;

// Whether the page runs inside the program's window at all.
export const hasBridge = () => Boolean(typeof window !== 'undefined' && bridge());

const missing = new Set();

// Whether a command is known to be absent from this build.
export const isAbsent = (cmd) => missing.has(cmd);

// Calls a command. Failures are thrown as {cmd, error, text, words,
// missing}: `text` is the back end's own (English) text, `words` the same
// failure in the user's language; the caller decides what to say.
export async function call(cmd, args = {}) {
  if (!COMMANDS.has(cmd)) throw new Error(`the page names no command ${cmd}`);
  try {
    return await bridge().invoke(cmd, args);
  } catch (error) {
    const absent = isMissingCommand(error);
    if (absent) {
      missing.add(cmd);
      document.dispatchEvent(new CustomEvent('kestrune:command-missing', { detail: cmd }));
    }
    throw { cmd, error, text: errorText(error), words: absent ? t('common.cannotYet') : failureWords(error), missing: absent };
  }
}

// Listens to an event of the program; the handler gets {payload}.
export function listen(event, handler) {
  if (!EVENTS.has(event)) throw new Error(`the page names no event ${event}`);
  return bridge().listen(event, handler);
}
