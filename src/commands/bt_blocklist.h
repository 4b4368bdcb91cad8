#pragma once
// Peer block-list commands: reconcile_bt_peer_blocklist,
// sync_bt_peer_blocklist, get_bt_peer_blocklist_status.

namespace kestrune::commands {

class CommandTable;
void register_bt_blocklist_commands(CommandTable& table);

}  // namespace kestrune::commands
