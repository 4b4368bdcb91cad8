#pragma once
// A real aria2c for tests and benchmarks: started with JSON-RPC on 127.0.0.1,
// a secret, no DHT and no configuration file, its state in a directory of the
// caller's; stopped by its pid when the object goes away (and by aria2c itself,
// through --stop-with-process, should the test process die first).

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

namespace kestrune::testing {

class Aria2cProcess {
 public:
  Aria2cProcess(std::string secret, std::filesystem::path dir, std::vector<std::string> extra = {})
      : secret_(std::move(secret)), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    // A port the kernel hands out can be taken again before aria2c binds it; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_tcp_port();
      spawn(extra);
      if (wait_ready(std::chrono::seconds(10))) return;
      stop();
    }
    throw std::runtime_error("aria2c did not start");
  }
  ~Aria2cProcess() { stop(); }
  Aria2cProcess(const Aria2cProcess&) = delete;
  Aria2cProcess& operator=(const Aria2cProcess&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& secret() const { return secret_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::filesystem::path session_file() const { return dir_ / "download.session"; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void spawn(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        "aria2c",
        "--no-conf=true",
        "--enable-rpc=true",
        "--rpc-listen-all=false",
        "--rpc-listen-port=" + std::to_string(port_),
        "--rpc-secret=" + secret_,
        "--dir=" + (dir_ / "downloads").string(),
        "--save-session=" + session_file().string(),
        "--enable-dht=false",
        "--enable-dht6=false",
        "--bt-enable-lpd=false",
        "--check-certificate=false",
        "--quiet=true",
        "--stop-with-process=" + std::to_string(::getpid()),
    };
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // aria2c keeps state under $HOME; point it into the test's directory.
    std::vector<std::string> env_text = {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "aria2c", &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start aria2c");
    }
  }

  bool wait_ready(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {  // at most 5 s, then no more patience
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string secret_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kestrune::testing
