#pragma once
// The fixture ladder: a temp directory per test, then an App with a recording
// shell and a real run time rooted in that directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/runtime.h"
#include "support/recording_shell.h"

namespace kestrune::testing {

// A fresh directory removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Directory of the test binaries (data/ is copied beside them).
[[nodiscard]] std::filesystem::path test_bin_dir();
// The shipped resources as the build copies them.
[[nodiscard]] std::filesystem::path test_resource_dir();

// Writes `text` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& text);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

class SandboxTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

class AppTest : public SandboxTest {
 protected:
  AppTest();
  ~AppTest() override;

  // Runs a coroutine on the app's run time and waits for it.
  template <class T>
  T run(awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<RecordingShell> shell_;
  std::unique_ptr<App> app_;
};

}  // namespace kestrune::testing
