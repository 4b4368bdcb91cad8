#pragma once
// Remote-file commands: resolve_remote_filename, cancel_filename_probe,
// fetch_remote_bytes, probe_remote_size.

namespace kestrune::commands {

class CommandTable;
void register_remote_file_commands(CommandTable& table);

}  // namespace kestrune::commands
