#pragma once
// Task operations of the front end: pausing and resuming, the file states of
// finished tasks, task deletion, and deleting a chosen path.

namespace kestrune::commands {

class CommandTable;

// aria2_pause, aria2_force_pause, aria2_force_pause_all, aria2_unpause,
// aria2_resume_eligible, task_file_states, aria2_delete_task,
// aria2_batch_delete_tasks, delete_path.
void register_task_ops_commands(CommandTable& table);

}  // namespace kestrune::commands
