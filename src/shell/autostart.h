#pragma once
// The start-at-login entry: a desktop entry in the XDG autostart directory that
// starts the program with the single argument "--autostart". It is written only
// under XDG_CONFIG_HOME (or ~/.config), never into a system directory.

#include <filesystem>

#include "app/error.h"

namespace kestrune {

class Autostart {
 public:
  // `config_home` is the XDG configuration directory; `executable` the program to start.
  Autostart(std::filesystem::path config_home, std::filesystem::path executable);

  [[nodiscard]] std::filesystem::path entry_path() const;
  Result<void> enable() const;
  Result<void> disable() const;
  [[nodiscard]] bool is_enabled() const;

  // The entry's text (exposed for tests).
  [[nodiscard]] std::string entry_text() const;

 private:
  std::filesystem::path config_home_;
  std::filesystem::path executable_;
};

// Quotes one argument of an Exec line (Desktop Entry Specification, "The Exec key").
[[nodiscard]] std::string quote_exec_arg(const std::string& arg);

}  // namespace kestrune
