/*
 * Gathers the application and engine logs of one directory into two redacted texts and packs them,
 * with a JSON report, into a ZIP archive. collect_log_files picks files by name, orders them by
 * modification time and lets append_log_file read and redact each chosen one into the buffer of
 * its kind. write_diagnostics_zip receives finished texts, so a caller collects first and writes
 * second. It builds the archive under a temporary name and renames it only when complete. Failures
 * travel back as Result values holding an Io error.
 */
#include "services/diagnostics/archive.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "services/diagnostics/redact.h"

namespace kestrune::diagnostics {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string error_text(const std::error_code& ec) {
  return ec.message();
}

// The newest `limit` bytes of `text`, starting at a line start when one is near.
void cap_to_newest(std::string& text, std::size_t limit) {
  // A text within the limit stays untouched, which also keeps the subtraction below from wrapping.
  if (text.size() <= limit) return;
  std::size_t cut = text.size() - limit;
  // With "aaa\nbbb\nccc" and limit 5 the raw cut is 6, inside "bbb"; the next line feed is at 7,
  // so the text becomes "ccc". When the only line feed left is the last byte, the raw cut stands,
  // because moving past it would empty the text.
  if (auto nl = text.find('\n', cut); nl != std::string::npos && nl + 1 < text.size()) {
    cut = nl + 1;
  }
  text.erase(0, cut);
}

}  // namespace

// The result doubles as an index: collect_log_files drops kind 2 and uses 0 and 1 to pick a byte
// budget and an output buffer.
int classify_log_file_name(std::string_view name) {
  if (name == "kestrune.log") return 0;
  if (name.starts_with("kestrune_") && name.ends_with(".log")) return 0;
  if (name == "vantoro.log") return 1;
  // The prefix takes 8 characters and the suffix 4, so a length above 12 leaves at least one
  // character between them. For "vantoro.17.log", 14 long, the part tested is the 2 characters
  // "17".
  if (name.starts_with("vantoro.") && name.ends_with(".log") && name.size() > 12 &&
      all_digits(name.substr(8, name.size() - 12))) {
    return 1;
  }
  return 2;
}

// The buffer is changed only after the read has succeeded, so an error leaves it as it was.
Result<void> append_log_file(std::string& buffer, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return fail(AppError::io("Failed to read " + file.string() + ": " + std::strerror(errno)));
  }
  // Only the newest part of a very large file is copied.
  in.seekg(0, std::ios::end);
  // A failed position query gives -1, which is treated as size 0 and ends in success with nothing
  // appended.
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  const std::size_t skip = size > kMaxCopiedLogBytes ? size - kMaxCopiedLogBytes : 0;
  in.seekg(static_cast<std::streamoff>(skip), std::ios::beg);
  std::string bytes(size - skip, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early, as when the file shrank after it was measured, sets other flags than
  // bad(). It is therefore no error, and the resize below trims the unread zero bytes.
  if (in.bad()) {
    return fail(AppError::io("Failed to read " + file.string() + ": " + std::strerror(errno)));
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // A read that began mid-file probably starts inside a line. A limit one below the size forces a
  // cut, which moves on to the next line start if there is one; a half line could have lost the
  // key by which redaction recognises its value.
  if (skip > 0) cap_to_newest(bytes, bytes.size() - 1);
  if (bytes.empty()) return {};
  if (!buffer.empty() && buffer.back() != '\n') buffer.push_back('\n');
  buffer.append(redact_log_text(utf8_lossy(bytes)));
  return {};
}

Result<std::pair<std::string, std::string>> collect_log_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(AppError::io("Failed to read log directory: " + error_text(ec)));

  struct Entry {
    fs::path path;
    std::string name;
    int kind;
    fs::file_time_type mtime;
  };
  std::vector<Entry> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error during the walk ends it and keeps the entries found so far, whereas failing to open
    // the directory is returned to the caller.
    if (ec) break;
    const auto& entry = *it;
    std::error_code sec;
    if (!fs::is_regular_file(entry.path(), sec) || sec) continue;
    std::string name = entry.path().filename().string();
    if (utf8_lossy(name) != name) continue;
    const int kind = classify_log_file_name(name);
    if (kind == 2) continue;
    std::error_code tec;
    auto mtime = fs::last_write_time(entry.path(), tec);
    // A file whose time cannot be read counts as dating from the Unix epoch, so it sorts among the
    // oldest and is the first to fall outside the byte budget.
    if (tec) mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    kept.push_back({entry.path(), std::move(name), kind, mtime});
  }
  // Equal times are ordered by name, so the result does not depend on the order in which the
  // directory lists its files.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    return a.name < b.name;
  });

  // Only the newest files that can still show in the kept tail are read: walk
  // back from the newest until each kind has enough bytes.
  std::size_t needed[2] = {kMaxCopiedLogBytes, kMaxCopiedLogBytes};
  std::vector<bool> read(kept.size(), false);
  for (std::size_t i = kept.size(); i-- > 0;) {
    std::size_t& left = needed[kept[i].kind];
    if (left == 0) continue;
    read[i] = true;
    std::error_code sec;
    const auto size = fs::file_size(kept[i].path, sec);
    // With a budget of 16 MiB and newest files of 10, 5 and 4 MiB, the rest goes 6, 1, 0 and older
    // files of that kind are skipped. The minimum stops the unsigned value from wrapping; an
    // unreadable size uses up nothing.
    left = sec ? left : left - std::min<std::size_t>(left, static_cast<std::size_t>(size));
  }

  std::string app_text;
  std::string engine_text;
  // Selection ran from newest to oldest, but appending runs forward so that each text reads in
  // time order. The first file that fails ends the whole collection with its error.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!read[i]) continue;
    const auto& e = kept[i];
    if (auto r = append_log_file(e.kind == 0 ? app_text : engine_text, e.path); !r) {
      return std::unexpected(r.error());
    }
  }
  // Whole files were chosen, so their sum can exceed the limit, and redaction and joining line
  // feeds change lengths too.
  cap_to_newest(app_text, kMaxCopiedLogBytes);
  cap_to_newest(engine_text, kMaxCopiedLogBytes);
  return std::pair{std::move(app_text), std::move(engine_text)};
}

namespace {

std::string zip_error(int code) {
  switch (code) {
    case ZIP_ERRNO:
      return std::strerror(errno);
    case ZIP_PARAMERROR:
      return "invalid parameter";
    case ZIP_BADZIPFILE:
      return "bad zip file";
    case ZIP_INTERNALERROR:
      return "internal error";
    default:
      return "zip error " + std::to_string(code);
  }
}

}  // namespace

namespace {

// The archive's members into `archive` itself (a temporary name the caller
// renames into place).
Result<void> write_zip_members(const fs::path& archive, const std::string& app_log,
                               const std::string& engine_log, const nlohmann::json& report) {
  zipFile zf = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) {
    return fail(AppError::io(std::string("Failed to create archive: ") + std::strerror(errno)));
  }
  std::string report_text;
  // Dumping throws when a string in the report is not valid UTF-8. The archive handle has no
  // destructor, so each early return from here on has to close it first.
  try {
    report_text = report.dump(2);
  } catch (const std::exception& e) {
    zipClose(zf, nullptr);
    return fail(AppError::io(std::string("Failed to serialize diagnostics: ") + e.what()));
  }

  const std::pair<const char*, const std::string*> members[] = {
      {"diagnostics.json", &report_text},
      {"logs/kestrune.log", &app_log},
      {"logs/vantoro.log", &engine_log},
  };
  for (const auto& [name, bytes] : members) {
    zip_fileinfo info{};
    // ZIP dates begin in 1980 and the month counts from 0, so every member is dated 1 January 1980
    // whatever the clock says.
    info.tmz_date.tm_year = 1980;  // minizip takes the full year
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_mday = 1;
    // The upper 16 bits hold the Unix file type and mode: 0100644 octal is 0x81A4, giving
    // 0x81A40000.
    info.external_fa = static_cast<uLong>(S_IFREG | 0644) << 16;
    // Version made by: Unix (3), so readers honour the mode above.
    const int rc = zipOpenNewFileInZip4_64(
        zf, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0,
        -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8 | 20, 0, 0);
    if (rc != ZIP_OK) {
      zipClose(zf, nullptr);
      return fail(AppError::io(std::string("Failed to add ") + name + ": " + zip_error(rc)));
    }
    // An empty log skips the write but still gets its member, so the archive has the same three
    // names each time.
    if (!bytes->empty()) {
      const int wr = zipWriteInFileInZip(zf, bytes->data(), static_cast<unsigned>(bytes->size()));
      if (wr != ZIP_OK) {
        zipClose(zf, nullptr);
        return fail(AppError::io(std::string("Failed to write ") + name + ": " + zip_error(wr)));
      }
    }
    // Closing a member flushes the compressor's remaining output, so a write error may first
    // appear here. In the same way zipClose below writes the central directory, without which
    // readers cannot open the archive.
    if (const int cl = zipCloseFileInZip(zf); cl != ZIP_OK) {
      zipClose(zf, nullptr);
      return fail(AppError::io(std::string("Failed to write ") + name + ": " + zip_error(cl)));
    }
  }
  if (const int rc = zipClose(zf, nullptr); rc != ZIP_OK) {
    return fail(AppError::io("Failed to finalize archive: " + zip_error(rc)));
  }
  // Written through to the disk before it takes the chosen name.
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return fail(AppError::io(std::string("Failed to finalize archive: ") + std::strerror(error)));
  }
  ::close(fd);
  return {};
}

// Whether the file system holding `dir` has no room left for us.
bool disk_is_full(const fs::path& dir) {
  struct statvfs st {};
  return ::statvfs(dir.c_str(), &st) == 0 && st.f_bavail == 0;
}

}  // namespace

Result<void> write_diagnostics_zip(const fs::path& archive, const std::string& app_log,
                                   const std::string& engine_log, const nlohmann::json& report) {
  // Written under a temporary name beside the target and renamed over it once
  // whole: a failure (a full disk) leaves neither a partial archive nor a
  // damaged older one.
  fs::path part = archive;
  // The suffix is appended to the whole name, "a.zip" becoming "a.zip.part" in the same directory.
  // Rename replaces a target in one step only within one file system.
  part += ".part";
  auto written = write_zip_members(part, app_log, engine_log, report);
  if (written && ::rename(part.c_str(), archive.c_str()) != 0) {
    written = fail(AppError::io(std::string("Failed to create archive: ") + std::strerror(errno)));
  }
  if (!written) {
    // Looked at before the partial file goes, which frees its room again.
    const fs::path dir = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    const bool full = errno == ENOSPC || disk_is_full(dir);
    std::error_code ignored;
    // A failed removal is ignored so that the caller still gets the error that stopped the
    // writing.
    fs::remove(part, ignored);
    if (full) {
      return fail(AppError::io(
          "The disk is full: the diagnostics archive could not be written to " + dir.string()));
    }
  }
  return written;
}

}  // namespace kestrune::diagnostics
