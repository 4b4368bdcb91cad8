#pragma once
// The engine configuration Kestrune writes (aria2.conf), what the adapter takes
// from it for itself, and the configuration aria2c is started with.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace vantoro {

// aria2 configuration format: "name=value" lines; blank lines and lines
// starting with "#" are ignored. Order and repeated names are kept.
struct EngineConf {
  OptionList entries;

  // The last value given for `name`.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
};

[[nodiscard]] std::expected<EngineConf, std::string> parse_engine_conf(std::string_view text);

inline constexpr std::uint64_t kDefaultLogMaxBytes = 10 * 1024 * 1024;
inline constexpr unsigned kDefaultLogMaxFiles = 3;

// What the adapter itself does with the configuration.
struct AdapterSettings {
  std::uint16_t rpc_port = 6800;
  std::string rpc_secret;
  bool rpc_listen_all = false;
  bool rpc_allow_origin_all = false;
  std::uint64_t rpc_max_request_size = 2 * 1024 * 1024;
  std::string log_path;  // empty: no log file; "-": standard output
  std::string log_level = "debug";
  std::uint64_t log_max_bytes = kDefaultLogMaxBytes;
  unsigned log_max_files = kDefaultLogMaxFiles;
  std::optional<std::int64_t> stop_with_process;
  std::filesystem::path state_dir;  // empty when the configuration names none
  std::string input_file;
  std::string save_session;  // the session file the adapter writes
  // Where aria2c itself saves (passwords included): save_session + kAria2cSessionSuffix.
  std::string aria2c_session;
  std::string dir;  // empty: the XDG download directory is used
  // max-tries=0 ("retry forever"): aria2c retries a refused connection without
  // ever waiting, a busy loop. It gets kRetryBurst tries instead, and the adapter
  // starts a task that failed on the network again after `retry_wait`.
  bool retry_forever = false;
  std::chrono::seconds retry_wait{0};
  // A finite max-tries of 2 or more with a retry-wait: aria2c makes its tries
  // back to back whatever the wait when a connection is refused, so it gets
  // one try at a time and the adapter makes the others, retry-wait apart.
  // The number of tries; 0 when aria2c counts them itself.
  std::uint32_t paced_tries = 0;
  // aria2c keeps no torrent of a download added by magnet link unless it
  // saves the metadata, into the download folder; unless the configuration
  // says otherwise it saves it and the adapter moves it into its store.
  bool keep_magnet_metadata = true;
};

inline constexpr std::string_view kRetryBurst = "5";
// Between restarts of a task that keeps failing, even with retry-wait=0.
inline constexpr std::chrono::seconds kMinRetryWait{1};

// Refuses values the adapter cannot work with (a port out of range, a size
// that is not a number); the text says which option.
[[nodiscard]] std::expected<AdapterSettings, std::string> adapter_settings(const EngineConf& conf);

// Parses aria2 size texts: digits with an optional K or M suffix (1024-based).
[[nodiscard]] std::optional<std::uint64_t> parse_size(std::string_view text);

// How the adapter reaches its aria2c.
struct InternalLink {
  std::uint16_t port = 0;
  std::string secret;
  std::int64_t adapter_pid = 0;
  std::uint64_t max_request_size = 0;
};

struct Aria2cConf {
  std::string text;
  std::vector<std::string> dropped;  // engine-only names aria2c would not understand
};

// The configuration text for aria2c: the user's options translated, the
// engine-only ones dropped, and the adapter's own settings last.
[[nodiscard]] Aria2cConf build_aria2c_conf(const EngineConf& conf, const AdapterSettings& settings,
                                           const InternalLink& link,
                                           const std::string& download_dir);

// The XDG download directory ($XDG_CONFIG_HOME/user-dirs.dirs), else ~/Downloads.
[[nodiscard]] std::string xdg_download_dir();

}  // namespace vantoro
