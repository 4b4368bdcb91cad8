// The file-system part of task deletion on temporary trees: which files go,
// which directories are removed once empty, and the refusals for files outside
// the task's directory or behind a symbolic link.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "services/tasks/deletion.h"
#include "services/tasks/selection.h"
#include "support/fixtures.h"

namespace kestrune::tasks {
namespace {

namespace stdfs = std::filesystem;
using Mode = FileDeletionMode;

// Runs task deletion on real files in a sandbox and checks what is left on disk. Tests build a
// tree under root_, pass a file list to remove(), and look at both the result and the surviving
// paths, since a refusal and a late error differ in what has already gone. Files still listed by
// another task come in as the shared set and directories to spare as the kept set, both holding
// normalized paths. The last test calls the directory walk directly, without deleting.
class DeletionPathsTest : public testing::SandboxTest {
 protected:
  // The sandbox path is resolved first, so the links below root_ are just those a test plants.
  DeletionPathsTest() : root_(canonical_tmp() / "dl" / "task") { stdfs::create_directories(root_); }
  stdfs::path canonical_tmp() { return stdfs::canonical(tmp_.path()); }
  std::string file(const stdfs::path& path) {
    stdfs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(path) << "x";
    return path.string();
  }
  Result<void> remove(const std::vector<std::string>& files, const PathSet& shared = {},
                      const PathSet& kept = {}, std::string root = "") {
    // An empty root stands for root_ here, so a test that needs a truly empty root calls
    // delete_task_files itself.
    return delete_task_files(files, shared, root.empty() ? root_.string() : root, kept,
                             Mode::Permanent);
  }
  stdfs::path root_;
};

TEST_F(DeletionPathsTest, EmptiedSubDirectoriesGoDeepestFirstAndEverythingNeededStays) {
  const auto a = file(root_ / "sub" / "deep" / "a.bin");
  const auto b = file(root_ / "sub" / "b.bin");
  const auto other = file(root_ / "mixed" / "other.bin");  // another task's file
  const auto mine = file(root_ / "mixed" / "mine.bin");
  const auto kept_dir_file = file(root_ / "kept" / "c.bin");
  const auto missing = (root_ / "gone" / "never.bin").string();
  PathSet shared{normalize_task_path(other)};
  PathSet kept{normalize_task_path((root_ / "kept").string())};
  // The list mixes files that go, one that does not exist and one that another task shares. The
  // missing file is no error, and the shared one is passed over.
  auto done = remove({a, b, mine, kept_dir_file, missing, other}, shared, kept);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  // Removing deep first leaves sub empty, so sub can go as well.
  EXPECT_FALSE(stdfs::exists(root_ / "sub"));
  EXPECT_TRUE(stdfs::exists(root_));  // the task's own directory stays
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_FALSE(stdfs::exists(mine));
  // other.bin is still inside, so this directory is not empty and stays.
  EXPECT_TRUE(stdfs::exists(root_ / "mixed"));
  EXPECT_FALSE(stdfs::exists(kept_dir_file));
  EXPECT_TRUE(stdfs::exists(root_ / "kept"));
}

TEST_F(DeletionPathsTest, ADirectoryAmongTheFilesFailsAfterTheOthersAreDeleted) {
  const auto a = file(root_ / "a.bin");
  stdfs::create_directories(root_ / "folder" / "inner");
  file(root_ / "folder" / "inner" / "keep.bin");
  // The directory comes first in the list, yet a.bin is still deleted: the error is reported after
  // the remaining files were handled.
  auto done = remove({(root_ / "folder").string(), a});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), AppError::invalid_input("Task content must refer to individual files"));
  EXPECT_FALSE(stdfs::exists(a));
  EXPECT_TRUE(stdfs::exists(root_ / "folder" / "inner" / "keep.bin"));
}

TEST_F(DeletionPathsTest, FilesOutsideTheTaskDirectoryAreRefusedBeforeAnythingIsDeleted) {
  const auto mine = file(root_ / "mine.bin");
  const auto victim = file(canonical_tmp() / "home" / "notes.txt");
  // The deletable file comes first in each list, so a check made file by file while deleting would
  // lose it. The second list climbs from task through dl to the sandbox and down into home. The
  // last path does not exist, and is refused on its name alone.
  const std::vector<std::vector<std::string>> lists = {
      {mine, victim},
      {mine, (root_ / ".." / ".." / "home" / "notes.txt").string()},
      {mine,
       (root_.parent_path() / "task-other" / "x").string()},  // a sibling with a common prefix
  };
  for (const auto& files : lists) {
    auto done = remove(files);
    ASSERT_FALSE(done.has_value()) << files[1];
    EXPECT_EQ(done.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_TRUE(stdfs::exists(mine));
    EXPECT_TRUE(stdfs::exists(victim));
  }
  // Without an absolute directory nothing can be checked, so nothing is deleted.
  for (const std::string root : {"", "relative/dir", "/a/../b"}) {
    // Covers an empty root, a relative one, and an absolute one that contains a parent step.
    auto done = delete_task_files({mine}, {}, root, {}, Mode::Permanent);
    ASSERT_FALSE(done.has_value()) << root;
    EXPECT_TRUE(stdfs::exists(mine));
  }
  // A file another task still lists is never deleted, so it is not refused either.
  auto shared = remove({mine, victim}, PathSet{normalize_task_path(victim)});
  ASSERT_TRUE(shared.has_value()) << shared.error().to_string();
  EXPECT_FALSE(stdfs::exists(mine));
  EXPECT_TRUE(stdfs::exists(victim));
}

TEST_F(DeletionPathsTest, ASymbolicLinkOnTheWayIsRefusedAndALinkedFileGoesAsALink) {
  const auto mine = file(root_ / "mine.bin");
  const auto precious = file(canonical_tmp() / "outside" / "precious.bin");
  stdfs::create_directory_symlink(canonical_tmp() / "outside", root_ / "via");
  // By its text this path lies under root_, but the directory link leads outside. mine.bin comes
  // first and must survive, so links are checked before deletion begins.
  auto done = remove({mine, (root_ / "via" / "precious.bin").string()});
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().text().find("symbolic link"), std::string::npos) << done.error().text();
  EXPECT_TRUE(stdfs::exists(precious));
  EXPECT_TRUE(stdfs::exists(mine));

  // The task's file is itself a link: the link goes, its target stays.
  stdfs::create_symlink(precious, root_ / "link.bin");
  auto link = remove({(root_ / "link.bin").string()});
  ASSERT_TRUE(link.has_value()) << link.error().to_string();
  // symlink_status looks at the link itself, where a plain exists() would follow it to the target.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "link.bin")));
  EXPECT_TRUE(stdfs::exists(precious));
}

TEST_F(DeletionPathsTest, RemovableDirectoriesStopAtTheRootAtLinksAndAtKeptDirectories) {
  stdfs::create_directories(root_ / "a" / "b");
  stdfs::create_directory_symlink(root_ / "a", root_ / "link");
  // On an error the helper records a failure and returns an empty list, so the comparison after it
  // can still run.
  auto walk = [&](const stdfs::path& path, const PathSet& kept = {}) {
    auto dirs = resolve_removable_path(path.string(), root_.string(), kept);
    EXPECT_TRUE(dirs.has_value());
    return dirs ? *dirs : std::vector<std::string>{};
  };
  // Deepest directory first, the order in which they can be removed, and without the root.
  EXPECT_EQ(walk(root_ / "a" / "b"),
            (std::vector<std::string>{(root_ / "a" / "b").string(), (root_ / "a").string()}));
  // A kept directory ends the walk: b is still offered, its parent a is not.
  EXPECT_EQ(walk(root_ / "a" / "b", PathSet{(root_ / "a").string()}),
            std::vector<std::string>{(root_ / "a" / "b").string()});
  // b exists through the link, but the link on the way empties the whole result.
  EXPECT_TRUE(walk(root_ / "link" / "b").empty());
  EXPECT_TRUE(walk(root_).empty());
  // A missing directory stays a candidate.
  EXPECT_EQ(walk(root_ / "new"), std::vector<std::string>{(root_ / "new").string()});
  // Outside the root: the walk passes "/" and gives nothing.
  EXPECT_TRUE(walk(canonical_tmp() / "elsewhere").empty());
  // Relative paths and paths with a parent step give an empty list, not an error.
  EXPECT_TRUE(resolve_removable_path("rel/x", root_.string(), {})->empty());
  EXPECT_TRUE(resolve_removable_path((root_ / ".." / "x").string(), root_.string(), {})->empty());
}

}  // namespace
}  // namespace kestrune::tasks
