#pragma once
// The shell's deep-link facility: remembers the deep link of the launch when
// exactly one argument follows the program name and it is a URL of one of the
// application's schemes.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

class DeepLinkFacility {
 public:
  // magnet, ed2k, thunder and the program's own kestrune scheme.
  DeepLinkFacility();
  explicit DeepLinkFacility(std::vector<std::string> schemes);

  // The whole argument list, program name first.
  void handle_args(const std::vector<std::string>& args);
  [[nodiscard]] std::optional<std::string> current() const;
  [[nodiscard]] const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
};

}  // namespace kestrune
