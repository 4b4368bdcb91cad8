/*
 * Makes the per-test temp directory and the App rooted in it. The directory belongs to the base
 * fixture, so it exists before the shell and app are built and is removed after they are gone.
 */
#include "support/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrune::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the string afterwards holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path test_bin_dir() {
  return KESTRUNE_TEST_BIN_DIR;
}
std::filesystem::path test_resource_dir() {
  return test_bin_dir() / "data";
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("write failed: " + path.string());
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

AppTest::AppTest()
    : runtime_(std::make_unique<Runtime>(2, 2)),
      shell_(std::make_unique<RecordingShell>(ShellPaths::under(tmp_.path(), test_resource_dir()))),
      app_(std::make_unique<App>(*shell_, *runtime_)) {}

AppTest::~AppTest() {
  // Stop the workers before the states they may still touch go away.
  runtime_->shutdown();
  // The app goes first because it was built on references to the shell and the run time.
  app_.reset();
}

}  // namespace kestrune::testing
