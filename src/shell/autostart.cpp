#include "shell/autostart.h"

#include "app/atomic_file.h"
#include "app/paths.h"

namespace kestrune {

namespace {

// Written atomically, so a reader never sees half an entry.
Result<void> write_file_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return fail(
        AppError::io("Failed to create " + path.parent_path().string() + ": " + ec.message()));
  // A desktop entry is readable by everyone, as the session's own are.
  auto written = replace_file_atomically(path, text, 0644);
  if (!written)
    return fail(AppError::io("Failed to write " + path.string() + ": " + written.error().message));
  return {};
}

}  // namespace

std::string quote_exec_arg(const std::string& arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos &&
      arg.find('%') == std::string::npos) {
    return arg;
  }
  // Inside double quotes, '"', '`', '$' and '\\' take a backslash; a literal '%' is "%%".
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  // The key file format applies its own escapes on top of the Exec quoting.
  std::string escaped;
  for (char c : out) {
    if (c == '\\')
      escaped += "\\\\";
    else
      escaped.push_back(c);
  }
  return escaped;
}

Autostart::Autostart(fs::path config_home, fs::path executable)
    : config_home_(std::move(config_home)), executable_(std::move(executable)) {}

fs::path Autostart::entry_path() const {
  // The product name, as the desktop lists the entry.
  return config_home_ / "autostart" / "Kestrune.desktop";
}

std::string Autostart::entry_text() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         std::string(kProductName) +
         "\n"
         "Comment=" +
         std::string(kProductName) +
         " startup script\n"
         "Exec=" +
         quote_exec_arg(executable_.string()) +
         " --autostart\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

Result<void> Autostart::enable() const {
  return write_file_atomically(entry_path(), entry_text());
}

Result<void> Autostart::disable() const {
  std::error_code ec;
  fs::remove(entry_path(), ec);
  if (ec)
    return fail(AppError::io("Failed to remove " + entry_path().string() + ": " + ec.message()));
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return fs::exists(entry_path(), ec);
}

}  // namespace kestrune
