#pragma once
// Removing a file or directory either into the user's trash (Freedesktop
// Trash specification, through GIO) or for good. Used by the `delete_path`
// command and by task deletion.
//
//   auto deleted = fsops::delete_path_by_mode("/home/me/Downloads/a.iso", FileDeletionMode::Trash);
//   // true: moved to the trash; false: nothing was there

#include <string>
#include <string_view>

#include "app/error.h"

namespace kestrune::record_io {
struct TypeDesc;
}  // namespace kestrune::record_io

namespace kestrune::fsops {

inline constexpr std::string_view kFsLogTarget = "kestrune_lib::commands::fs";

// JSON text "trash" / "permanent"; written Trash / Permanent in log lines.
enum class FileDeletionMode { Trash, Permanent };

[[nodiscard]] std::string_view file_deletion_mode_text(FileDeletionMode mode);
[[nodiscard]] std::string_view file_deletion_mode_display(FileDeletionMode mode);

// Read as the lower-case text, or as an object whose single key is that text
// with the value null; refusals name the refused text and the two accepted ones.
const record_io::TypeDesc& json_custom(const FileDeletionMode*);

// Blocking; takes no lock. A blank path or a path that does not exist gives
// false. A directory is removed with everything below it in permanent mode
// (symbolic links inside are removed, never followed); any other entry,
// symbolic links included, is removed itself.
[[nodiscard]] Result<bool> delete_path_by_mode(std::string path, FileDeletionMode mode);

}  // namespace kestrune::fsops
