// The front end's local-path questions against real trees: symbolic links
// (dangling ones too), a FIFO, a name that is not UTF-8, the size cap, the
// six-file log directory, and which files opening would run.

#include "services/fs/local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace kestrune::fsops::local_files_test {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The tests build real trees in the sandbox's temporary directory and ask about them by full path.
// at() and path() name the same place: the first as a filesystem path for setting up, the second
// as the string that the path questions take.
class LocalFilesTest : public testing::SandboxTest {
 protected:
  stdfs::path at(const std::string& name) const { return tmp_.path() / name; }
  std::string path(const std::string& name) const { return at(name).string(); }
};

// Directory order is up to the filesystem, so names are sorted before comparing. std::string
// compares bytes as unsigned values, which puts "é.txt" (first byte 0xc3) after the ASCII names.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LocalFilesTest, ListsOnlyRegularFilesAfterFollowingLinksAndOnlyUtf8Names) {
  write_file(at("dir/a.txt"), "a");
  write_file(at("dir/sub/inner.txt"), "i");
  // 0xff and 0xfe never occur in UTF-8, so this regular file is left out for its name alone, and
  // it must not make the whole listing fail.
  write_file(at("dir/\xff\xfe.bin"), "not utf-8");
  write_file(at("dir/é.txt"), "utf-8");
  // A relative target is resolved from the directory holding the link, so "a.txt" here means
  // dir/a.txt. Of the three links, one ends at a regular file, one at a directory and one at
  // nothing; the first alone is listed, under the link's own name.
  stdfs::create_symlink("a.txt", at("dir/link-to-a"));
  stdfs::create_symlink("sub", at("dir/link-to-sub"));
  stdfs::create_symlink("gone.txt", at("dir/dangling"));
  ASSERT_EQ(::mkfifo(at("dir/pipe").c_str(), 0600), 0);

  auto names = list_dir_files(path("dir"));
  ASSERT_TRUE(names.has_value()) << names.error().to_string();
  EXPECT_EQ(sorted(*names), (std::vector<std::string>{"a.txt", "link-to-a", "é.txt"}));

  auto missing = list_dir_files(path("nowhere"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            AppError::io("Failed to read dir: No such file or directory (os error 2)"));
  auto not_dir = list_dir_files(path("dir/a.txt"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error(), AppError::io("Failed to read dir: Not a directory (os error 20)"));
}

TEST_F(LocalFilesTest, ReadsWholeRegularFilesUpToTheCap) {
  write_file(at("empty"), "");
  // The length is given because the literal starts with a NUL: without it the string would end
  // there and the file would be empty.
  write_file(at("bytes"), std::string("\x00\xff\x41", 3));
  stdfs::create_symlink("bytes", at("link"));
  write_file(at("ten"), "0123456789");
  // Together with "ten" this pins the edge of the cap of 10: ten bytes are read whole, and the
  // eleventh turns the answer into an error, not a shortened result.
  write_file(at("eleven"), "0123456789X");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  stdfs::create_directories(at("dir"));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // A null error marks a file that must be read, with the bytes expected; otherwise the bytes are
  // unused and the message must match exactly.
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"bytes", {0x00, 0xff, 0x41}, nullptr},
      {"link", {0x00, 0xff, 0x41}, nullptr},
      {"ten", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, nullptr},
      {"eleven", {}, "Failed to read file: file is larger than the limit of 10 bytes"},
      // A FIFO would wait for a writer for ever.
      {"pipe", {}, "Failed to read file: not a regular file"},
      {"dir", {}, "Failed to read file: Is a directory (os error 21)"},
      {"missing", {}, "Failed to read file: No such file or directory (os error 2)"},
  };
  for (const auto& [name, bytes, error] : cases) {
    SCOPED_TRACE(name);
    auto read = read_local_file(path(name), 10);
    if (error == nullptr) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(*read, bytes);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), AppError::io(error));
    }
  }
}

// A check of the reported size alone would let this file through, since 0 is below 16. The refusal
// therefore has to come from counting bytes while reading.
TEST_F(LocalFilesTest, AFileGrowingPastTheCapWhileReadIsRefused) {
  // /proc files report a size of 0 and are read to their end.
  auto status = read_local_file("/proc/self/status", 16);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(),
            AppError::io("Failed to read file: file is larger than the limit of 16 bytes"));
  // Without the second argument the default cap applies. Reading more than 16 bytes here shows
  // that the refusal above came from the small cap and not from the file.
  auto whole = read_local_file("/proc/self/status");
  ASSERT_TRUE(whole.has_value());
  EXPECT_GT(whole->size(), 16u);
}

TEST_F(LocalFilesTest, PathTestsFollowLinksAndAnswerFalseOnEveryError) {
  write_file(at("file"), "x");
  stdfs::create_directories(at("dir"));
  stdfs::create_symlink("dir", at("link-to-dir"));
  stdfs::create_symlink("gone", at("dangling"));
  struct Case {
    std::string path;
    bool is_dir;
    bool exists;
  };
  // "file/below" passes through a regular file, so the lookup fails with a different error than a
  // missing name does; both must still come out as false.
  const Case cases[] = {
      {path("file"), false, true},
      {path("dir"), true, true},
      {path("link-to-dir"), true, true},
      {path("dangling"), false, false},
      {path("missing"), false, false},
      {path("file/below"), false, false},
      // Cut at the NUL, this would name the existing directory.
      {path("dir") + std::string(1, '\0') + "x", false, false},
  };
  for (const auto& [p, is_dir, exists] : cases) {
    SCOPED_TRACE(p);
    EXPECT_EQ(check_path_is_dir(p), is_dir);
    EXPECT_EQ(check_path_exists(p), exists);
  }
}

TEST_F(LocalFilesTest, ClearingTheLogsEmptiesTheActiveOnesAndDeletesOnlyRotatedOnes) {
  const stdfs::path logs = at("logs");
  for (const char* name :
       {"kestrune.log", "kestrune_2024-01-01.log", "vantoro.log", "vantoro.3.log", "vantoro.x.log",
        "notes.txt", "kestrune_.log", "vantoro..log", "Kestrune.log"}) {
    // Each file holds its own name, so a kept file can be shown to be unchanged and not merely
    // present.
    write_file(logs / name, std::string("content of ") + name);
  }
  // The name fits the rotated pattern, as "vantoro.3.log" does, so its type is what saves it.
  stdfs::create_directories(logs / "vantoro.4.log");  // a directory is left alone

  ASSERT_TRUE(clear_log_files(logs).has_value());
  EXPECT_EQ(read_file(logs / "kestrune.log"), "");
  EXPECT_EQ(read_file(logs / "vantoro.log"), "");
  // "kestrune_.log" goes although nothing stands between the underscore and the extension.
  for (const char* gone : {"kestrune_2024-01-01.log", "vantoro.3.log", "kestrune_.log"}) {
    EXPECT_FALSE(stdfs::exists(logs / gone)) << gone;
  }
  // The other prefix is stricter: neither "x" nor an empty part between the dots counts as a
  // rotation number. "Kestrune.log" shows that case matters.
  for (const char* kept : {"vantoro.x.log", "notes.txt", "vantoro..log", "Kestrune.log"}) {
    EXPECT_EQ(read_file(logs / kept), std::string("content of ") + kept) << kept;
  }
  EXPECT_TRUE(stdfs::is_directory(logs / "vantoro.4.log"));

  // A log directory that does not exist is a success, since there is nothing to clear.
  EXPECT_TRUE(clear_log_files(at("no-logs-yet")).has_value());
}

TEST_F(LocalFilesTest, OpeningWouldExecuteDesktopEntriesScriptsAndPrograms) {
  // Sets the mode outright, so the result does not hang on the umask, and returns the path so that
  // the table below can create its files while it is being filled.
  const auto make = [&](const std::string& name, const std::string& content, bool exec) {
    write_file(at(name), content);
    stdfs::permissions(at(name), exec ? stdfs::perms(0755) : stdfs::perms(0644));
    return at(name);
  };
  struct Case {
    stdfs::path path;
    bool runs;
  };
  // All but "tool" lack the execute bit, so the name or the content must decide: "run-me" has just
  // its "#!" line, "install.sh" just its extension. The ELF header needs a length because of its
  // NULs, and its literal is split because "E" would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {make("notes.txt", "just text\n", false), false},
      {make("film.mkv", "\x1a\x45\xdf\xa3 not really", false), false},
      {make("tool", "plain text but marked executable", true), true},
      {make("launcher.desktop", "[Desktop Entry]\nExec=rm -rf ~\n", false), true},
      {make("LAUNCHER.DESKTOP", "[Desktop Entry]\n", false), true},
      {make("run-me", "#!/bin/sh\necho hi\n", false), true},
      {make("install.sh", "echo hi\n", false), true},
      {make("program",
            std::string("\x7f"
                        "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0",
                        18),
            false),
       true},
      {make("setup.exe", "MZ\x90\0", false), true},
      {at("missing"), false},
  };
  stdfs::create_directories(at("folder"));
  // Named like a document, pointing at a desktop entry or an installer.
  stdfs::create_symlink(at("launcher.desktop"), at("report.pdf"));
  stdfs::create_symlink(at("setup.exe"), at("photo.jpg"));
  EXPECT_TRUE(opening_would_execute(at("report.pdf")));
  EXPECT_TRUE(opening_would_execute(at("photo.jpg")));
  for (const auto& [p, runs] : cases) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(opening_would_execute(p), runs);
  }
  // Execute bits on a directory mean that it may be entered, so they must not count as running
  // something.
  EXPECT_FALSE(opening_would_execute(at("folder")));
}

}  // namespace
}  // namespace kestrune::fsops::local_files_test
