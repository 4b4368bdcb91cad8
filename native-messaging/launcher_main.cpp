// kestrune-browser-launcher: the native-messaging host that browsers start.
// It hands download URLs from our extension to `kestrune` beside it.

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "native-messaging/launcher.h"

int main() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto dir = ec ? std::filesystem::path(".") : self.parent_path();
  return kestrune::native_messaging::run_launcher(
      STDIN_FILENO, STDOUT_FILENO, dir / kestrune::native_messaging::kMainProgramName);
}
