#pragma once
// amuled as the engine's child: its own configuration directory, External
// Connections on loopback with a fresh password, no fetching of its own, and a
// bounded stop (EC shutdown, then SIGTERM, then SIGKILL). It never outlives the
// engine (SIGKILL as death signal, and the engine lock is held open in it).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ec.h"

namespace vantoro::ed2k {

struct AmuledConfig {
  std::filesystem::path config_dir;
  std::uint16_t tcp_port = 4662;
  std::uint16_t udp_port = 4672;
  std::string server_met;  // bootstrap files copied in before every start
  std::string nodes_dat;
  // KiB/s; 0: as fast as amuled goes (see kFastestKib).
  std::uint64_t max_upload_kib = 0;
  std::uint64_t max_download_kib = 0;
  std::string program = "amuled";
  int inherit_fd = -1;  // the engine lock, kept open in amuled
  std::chrono::milliseconds start_timeout{30000};

  // The highest real limit amuled takes (16 bits; 65535 would mean none).
  static constexpr std::uint64_t kFastestKib = 60000;
};

// The amule.conf text for `config` with the given EC port and password.
[[nodiscard]] std::string amuled_conf_text(const AmuledConfig& config, std::uint16_t ec_port,
                                           std::string_view ec_password);

class Amuled {
 public:
  explicit Amuled(AmuledConfig config);
  ~Amuled();
  Amuled(const Amuled&) = delete;
  Amuled& operator=(const Amuled&) = delete;

  // Starts amuled and logs in; blocks until it answers or the start timeout.
  [[nodiscard]] std::expected<void, std::string> start();
  // Asks amuled to shut down, then signals; bounded.
  void stop();
  [[nodiscard]] bool running() const;
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::uint16_t ec_port() const { return ec_port_; }
  [[nodiscard]] std::filesystem::path incoming_dir() const {
    return config_.config_dir / "Incoming";
  }
  [[nodiscard]] std::filesystem::path temp_dir() const { return config_.config_dir / "Temp"; }
  // One request; a broken connection is opened again once.
  [[nodiscard]] std::expected<EcPacket, std::string> request(const EcPacket& packet);
  // How the last run ended, in words ("" while running or never started);
  // an ended amuled is collected first.
  [[nodiscard]] const std::string& exit_text();
  // The engine's child handler collected amuled itself: `status` is how it ended.
  void collected(int status);

 private:
  bool wait_exit(std::chrono::milliseconds limit);
  void reap();

  AmuledConfig config_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::uint16_t ec_port_ = 0;
  std::string password_;
  std::optional<EcClient> client_;
  std::string exit_text_;
};

}  // namespace vantoro::ed2k
