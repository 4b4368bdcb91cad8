// Deleting a path by mode: blank and missing paths, symbolic links that must
// not be followed, whole trees, and the desktop trash (a temporary HOME and
// XDG_DATA_HOME, set before GLib first reads them).

#include "services/fs/delete.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands/dispatcher.h"
#include "record_io/reader.h"
#include "record_io/writer.h"
#include "support/command_calls.h"
#include "support/fixtures.h"

namespace kestrune::fsops {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// GLib reads HOME and XDG_DATA_HOME once per process, so the trash home is
// set before main() and removed when the process ends.
struct TrashHome {
  TrashHome() {
    char pattern[] = "/tmp/kestrune-trash-home-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    root = made;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);  // no desktop VFS daemon in tests
  }
  ~TrashHome() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  stdfs::path root;
};
TrashHome trash_home;

void write(const stdfs::path& path, std::string_view text = "x") {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class DeletePathTest : public ::testing::Test {
 protected:
  DeletePathTest() {
    dir_ = trash_home.root / ("case-" + std::to_string(::getpid()) + "-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_);
  }
  ~DeletePathTest() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  stdfs::path dir_;
};

TEST_F(DeletePathTest, BlankAndMissingPathsDeleteNothing) {
  for (auto mode : {FileDeletionMode::Trash, FileDeletionMode::Permanent}) {
    EXPECT_EQ(delete_path_by_mode("   ", mode), false);
    EXPECT_EQ(delete_path_by_mode("", mode), false);
    EXPECT_EQ(delete_path_by_mode((dir_ / "gone").string(), mode), false);
  }
}

TEST_F(DeletePathTest, PermanentRemovesLinksAsLinksAndTreesWhole) {
  write(dir_ / "target" / "keep.txt");
  write(dir_ / "outside" / "precious.txt");
  stdfs::create_directory_symlink(dir_ / "target", dir_ / "link");
  EXPECT_EQ(delete_path_by_mode((dir_ / "link").string(), FileDeletionMode::Permanent), true);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "link")));
  EXPECT_TRUE(stdfs::exists(dir_ / "target" / "keep.txt"));

  // A tree with a link inside that points elsewhere: the link goes, its target stays.
  write(dir_ / "tree" / "a" / "b" / "c.txt");
  write(dir_ / "tree" / "top.txt");
  stdfs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "a" / "escape");
  EXPECT_EQ(delete_path_by_mode((dir_ / "tree").string(), FileDeletionMode::Permanent), true);
  EXPECT_FALSE(stdfs::exists(dir_ / "tree"));
  EXPECT_TRUE(stdfs::exists(dir_ / "outside" / "precious.txt"));

  write(dir_ / "plain.txt");
  EXPECT_EQ(delete_path_by_mode((dir_ / "plain.txt").string(), FileDeletionMode::Permanent), true);
  EXPECT_FALSE(stdfs::exists(dir_ / "plain.txt"));
}

TEST_F(DeletePathTest, TrashMovesTheFileAndRecordsWhereItCameFrom) {
  const stdfs::path file = dir_ / "report one.pdf";
  write(file, "content");
  EXPECT_EQ(delete_path_by_mode(file.string(), FileDeletionMode::Trash), true);
  EXPECT_FALSE(stdfs::exists(file));

  const stdfs::path trash = trash_home.root / "data" / "Trash";
  ASSERT_TRUE(stdfs::exists(trash / "files" / "report one.pdf"));
  std::ifstream info(trash / "info" / "report one.pdf.trashinfo");
  ASSERT_TRUE(info.good());
  std::stringstream text;
  text << info.rdbuf();
  EXPECT_NE(text.str().find("[Trash Info]"), std::string::npos);
  // The former path, percent-encoded (RFC 3986), and the deletion date.
  EXPECT_NE(text.str().find("Path=" + dir_.string() + "/report%20one.pdf"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("DeletionDate="), std::string::npos);
}

TEST(FileDeletionModeReader, AcceptsTheTwoTextsAndTheirObjectForm) {
  const auto read_mode = [](json v) {
    return kestrune::record_io::read_value<FileDeletionMode>(std::move(v));
  };
  EXPECT_EQ(read_mode(json("trash")), FileDeletionMode::Trash);
  EXPECT_EQ(read_mode(json("permanent")), FileDeletionMode::Permanent);
  EXPECT_EQ(read_mode(json{{"permanent", nullptr}}), FileDeletionMode::Permanent);
  EXPECT_EQ(read_mode(json("Trash")).error().message,
            "unknown variant `Trash`, expected `trash` or `permanent`");
  EXPECT_FALSE(read_mode(json(5)).has_value());
  EXPECT_FALSE(read_mode(json{{"trash", 1}}).has_value());
  // From text as well, the error placed where the value ends.
  EXPECT_EQ(kestrune::record_io::read_text<FileDeletionMode>(R"({"trash":null})"),
            FileDeletionMode::Trash);
  EXPECT_EQ(kestrune::record_io::read_text<FileDeletionMode>(R"({"trash":1})").error().display(),
            "invalid type: integer `1`, expected unit at line 1 column 11");
  EXPECT_EQ(kestrune::record_io::to_value(FileDeletionMode::Permanent), json("permanent"));
  EXPECT_EQ(file_deletion_mode_display(FileDeletionMode::Trash), "Trash");
}

class DeletePathCommandTest : public testing::AppTest {};

TEST_F(DeletePathCommandTest, TheCommandRefusesAnUnknownModeAndDeletes) {
  commands::CommandTable table;
  commands::register_all_commands(table);
  // The command answers from the blocking pool: wait for its reply.
  auto call = [&](json args) {
    return testing::call_command(*app_, table, "delete_path", std::move(args));
  };
  const stdfs::path file = tmp_.path() / "a.bin";
  write(file);
  auto refused = call({{"path", file.string()}, {"mode", "shred"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "invalid args `mode` for command `delete_path`: unknown variant `shred`, expected "
            "`trash` or `permanent`");
  EXPECT_TRUE(stdfs::exists(file));
  EXPECT_EQ(call({{"path", file.string()}, {"mode", "permanent"}}), json(true));
  EXPECT_EQ(call({{"path", file.string()}, {"mode", "permanent"}}), json(false));
}

}  // namespace
}  // namespace kestrune::fsops
