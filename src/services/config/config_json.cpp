/*
 * Reads a whole file through plain POSIX calls and turns the config.json under the injected
 * environment's data directory into parsed JSON. Each failure on the way collapses to nullopt, so
 * a caller cannot tell a missing file from a damaged one.
 */
#include "services/config/config_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "record_io/bounded.h"

namespace kestrune::config {

TextReader file_text_reader() {
  return [](const fs::path& path) -> std::optional<std::string> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        // A signal can interrupt the read before any byte arrives; asking again keeps what was
        // gathered so far.
        if (errno == EINTR) continue;
        ::close(fd);
        return std::nullopt;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  };
}

ConfigSource process_config_source() {
  return ConfigSource{process_env(), file_text_reader()};
}

std::optional<nlohmann::json> read_config_json_directly(const ConfigSource& source) {
  const auto data_dir = user_data_dir(source.env);
  if (!data_dir) return std::nullopt;
  const auto text = source.read_text(*data_dir / kAppIdentifier / "config.json");
  if (!text) return std::nullopt;
  // A damaged file reads as absent; the store facility moves it aside later.
  auto parsed = record_io::parse_bounded(*text);
  // Text nested beyond the parser's bound is refused like text that is not JSON.
  if (parsed.value.is_discarded() || parsed.too_deep) return std::nullopt;
  return std::move(parsed.value);
}

}  // namespace kestrune::config
