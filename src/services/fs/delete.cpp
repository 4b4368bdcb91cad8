/*
 * Deletes one path, either through GIO's trash or directly with system calls, and converts the
 * deletion mode to and from JSON. The entry function refuses unusable text, treats a blank or
 * missing path as nothing to do, and inspects the path with lstat before it acts on the mode.
 * Permanent removal of a directory works depth first: the tree is emptied through open directory
 * descriptors, then the directory itself is removed. Inside the recursion errors travel as errno
 * numbers and become text only in its caller.
 */
#include "services/fs/delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "record_io/describe.h"
#include "record_io/reader.h"

namespace kestrune::fsops {

namespace {

std::string errno_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Empties the directory open at `dir` (which it closes), without following any
// symbolic link: every entry is looked at with AT_SYMLINK_NOFOLLOW and
// sub-directories are entered with O_NOFOLLOW, so a link swapped in on the
// way is removed as a link or refused, never walked through.
int empty_directory(int dir) {
  // On success the stream owns dir and closedir releases it. On failure the descriptor still has
  // to be closed here, and errno is saved first because close may change it.
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    const int error = errno;
    ::close(dir);
    return error;
  }
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only a cleared errno tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) result = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since readdir is already gone, which is the wanted result, so the
      // loop goes on; the unlinkat calls below treat ENOENT the same way.
      if (errno == ENOENT) continue;
      result = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      const int child =
          ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        result = errno;
        break;
      }
      // The child descriptor belongs to the recursive call, which closes it on success and on
      // failure. Each nesting level keeps one directory open meanwhile.
      if (const int error = empty_directory(child); error != 0) {
        result = error;
        break;
      }
      if (::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        result = errno;
        break;
      }
    } else if (::unlinkat(dir, entry->d_name, 0) != 0 && errno != ENOENT) {
      result = errno;
      break;
    }
  }
  ::closedir(stream);
  return result;
}

// st must come from lstat: a symbolic link to a directory is then not S_ISDIR and is unlinked
// itself, leaving its target alone.
Result<bool> remove_permanently(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return fail(AppError::io(errno_text(errno)));
    return true;
  }
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail(AppError::io(errno_text(errno)));
  if (const int error = empty_directory(dir); error != 0) {
    return fail(AppError::io(errno_text(error)));
  }
  if (::rmdir(path.c_str()) != 0) return fail(AppError::io(errno_text(errno)));
  return true;
}

Result<bool> move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean done = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (!done) {
    std::string text = error != nullptr ? error->message : "Unable to trash file";
    if (error != nullptr) g_error_free(error);
    return fail(AppError::io(std::move(text)));
  }
  return true;
}

}  // namespace

std::string_view file_deletion_mode_text(FileDeletionMode mode) {
  return mode == FileDeletionMode::Trash ? "trash" : "permanent";
}

std::string_view file_deletion_mode_display(FileDeletionMode mode) {
  return mode == FileDeletionMode::Trash ? "Trash" : "Permanent";
}

namespace {

// "trash" or "permanent", or an object whose one key is that text and whose
// value is null ({"trash": null}).
std::optional<std::string> read_file_deletion_mode(nlohmann::json& value, FileDeletionMode& out) {
  // Returns nothing on success and the refusal text otherwise, in which case out keeps its old
  // value. For example, {"trash": null} gives Trash, {} fails the size check, and "Trash" is
  // refused because the comparison is case-sensitive.
  if (value.is_object()) {
    if (value.size() != 1) return std::string("invalid type: map, expected enum FileDeletionMode");
    const std::string& key = value.begin().key();
    if (key != "trash" && key != "permanent") {
      return fmt::format("unknown variant `{}`, expected `trash` or `permanent`", key);
    }
    if (!value.begin().value().is_null())
      return record_io::invalid_type(value.begin().value(), "unit");
    out = key == "trash" ? FileDeletionMode::Trash : FileDeletionMode::Permanent;
    return std::nullopt;
  }
  if (!value.is_string()) return record_io::invalid_type(value, "enum FileDeletionMode");
  const auto& text = value.get_ref<const std::string&>();
  if (text == "trash") {
    out = FileDeletionMode::Trash;
  } else if (text == "permanent") {
    out = FileDeletionMode::Permanent;
  } else {
    return fmt::format("unknown variant `{}`, expected `trash` or `permanent`", text);
  }
  return std::nullopt;
}

nlohmann::json file_deletion_mode_value(const FileDeletionMode& mode) {
  return std::string(file_deletion_mode_text(mode));
}

}  // namespace

const record_io::TypeDesc& json_custom(const FileDeletionMode*) {
  static const record_io::TypeDesc desc =
      record_io::custom_type<FileDeletionMode, &read_file_deletion_mode, &file_deletion_mode_value>(
          "enum FileDeletionMode");
  return desc;
}

Result<bool> delete_path_by_mode(std::string path, FileDeletionMode mode) {
  if (auto usable = check_path_text(path); !usable) return fail(usable.error());
  // Only tests for a blank path; nothing is trimmed, so " a.txt" is deleted under that exact name,
  // leading space included.
  const auto first = path.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return false;
  struct stat st {};
  // lstat, not stat, so that a dangling link is found and can be removed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(AppError::io(errno_text(errno)));
  }
  log::info(kFsLogTarget, fmt::format("file:delete mode={} path={}",
                                      file_deletion_mode_display(mode), debug_quote(path)));
  if (mode == FileDeletionMode::Permanent) return remove_permanently(path, st);
  return move_to_trash(path);
}

}  // namespace kestrune::fsops
