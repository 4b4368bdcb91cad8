#pragma once
// IPC commands of the download submission service: adding downloads from the
// front end (aria2_add_uri, aria2_add_torrent), declining a stored browser
// request (cancel_download_request) and the file category checks
// (validate_file_categories, resolve_file_category).

namespace kestrune::commands {

class CommandTable;

void register_downloads_commands(CommandTable& table);

}  // namespace kestrune::commands
