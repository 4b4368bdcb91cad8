#pragma once
// IPC commands of the download history and task births: history_get_records,
// history_get_record, history_add_record, history_get_page,
// history_remove_record, history_remove_stale, history_clear_records,
// history_check_integrity, history_load_births, history_record_birth,
// history_remove_births.

namespace kestrune::commands {

class CommandTable;

void register_history_commands(CommandTable& table);

}  // namespace kestrune::commands
