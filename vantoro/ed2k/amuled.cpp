/*
 * Runs amuled as a child process and talks to it over its external-connection (EC) port on
 * loopback. Starting it lays out the configuration directory, writes a fresh amule.conf with a new
 * port and password, spawns the process and probes until an EC client gets in. Requests then share
 * that one client, which is replaced when its connection fails. The pidfd tells whether the
 * process still lives, and a single reaping step closes it and clears the pid, so stopping twice
 * is harmless. Port and password belong to one run, so a client must not be carried over a
 * restart.
 */
#include "amuled.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "../process.h"
#include "base/bytes.h"
#include "base/spawn.h"

namespace vantoro::ed2k {
namespace {

using namespace std::chrono_literals;

// The three waits of a stop add up: a process that ignores everything but SIGKILL holds the caller
// for 10 seconds before that signal, and for up to 2 more after it.
constexpr auto kShutdownWait = 5s;
constexpr auto kTermWait = 5s;
constexpr auto kKillWait = 2s;
constexpr auto kReadyProbe = 50ms;
// The start loop looks at its deadline only between probes, so this also bounds how far one slow
// connect can carry it past start_timeout.
constexpr auto kProbeTimeout = 2s;

// The bootstrap file given, or none at all: amuled learns servers and nodes
// from nothing else.
std::expected<void, std::string> place_bootstrap(const std::string& source,
                                                 const std::filesystem::path& target) {
  std::error_code ec;
  // The old copy goes first, so that a source since removed from the configuration does not leave
  // its file in use. An empty or missing source counts as success; only a failed copy is an error.
  std::filesystem::remove(target, ec);
  if (source.empty() || !std::filesystem::is_regular_file(source, ec)) return {};
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("cannot copy " + source + ": " + ec.message());
  return {};
}

}  // namespace

std::string amuled_conf_text(const AmuledConfig& c, std::uint16_t ec_port,
                             std::string_view ec_password) {
  const std::string dir = c.config_dir.string();
  std::string t;
  t += "[eMule]\n";
  t += "Nick=Kestrune\n";
  t += "Port=" + std::to_string(c.tcp_port) + "\n";
  t += "UDPPort=" + std::to_string(c.udp_port) + "\n";
  // A UDP port of 0 switches UDP off: the text then holds UDPPort=0 and UDPEnable=0.
  t += std::string("UDPEnable=") + (c.udp_port != 0 ? "1" : "0") + "\n";
  t += "ConnectToKad=1\n";
  t += "ConnectToED2K=1\n";
  t += "Autoconnect=1\n";
  t += "Reconnect=1\n";
  // Nothing is fetched from the Internet on amuled's own initiative.
  t += "Serverlist=0\n";
  t += "AddServerListFromServer=0\n";
  t += "AddServerListFromClient=0\n";
  t += "Ed2kServersUrl=\n";
  t += "KadNodesUrl=\n";
  t += "NewVersionCheck=0\n";
  t += "GeoIPEnabled=0\n";
  t += "IPFilterAutoLoad=0\n";
  t += "IPFilterURL=\n";
  t += "UPnPEnabled=0\n";
  // amuled keeps rates in 16 bits of KiB/s, and the largest value stands for
  // no limit. Both directions always get a real one: unlimited, the upload
  // ramps slowly, and the download now and then stops taking data from a
  // connection in the middle of a transfer (the data waits unread in the
  // socket); with a limit, amuled's download loop hands every connection its
  // share at each turn, and reading goes on.
  const auto rate = [](std::uint64_t kib) {
    // Zero means no limit in the configuration, and becomes the fastest real rate here; anything
    // above that is cut down to it.
    return kib == 0 ? AmuledConfig::kFastestKib : std::min(kib, AmuledConfig::kFastestKib);
  };
  t += "MaxUpload=" + std::to_string(rate(c.max_upload_kib)) + "\n";
  t += "MaxDownload=" + std::to_string(rate(c.max_download_kib)) + "\n";
  t += "UploadCapacity=" + std::to_string(rate(c.max_upload_kib)) + "\n";
  t += "DownloadCapacity=" + std::to_string(rate(c.max_download_kib)) + "\n";
  t += "TempDir=" + dir + "/Temp\n";
  t += "IncomingDir=" + dir + "/Incoming\n";
  t += "ConfirmExit=0\n";
  t += "StartNextFile=0\n";
  t += "[ExternalConnect]\n";
  t += "AcceptExternalConnections=1\n";
  t += "ECAddress=127.0.0.1\n";
  t += "ECPort=" + std::to_string(ec_port) + "\n";
  // The file gets only the hash. The plain password stays in memory, where the EC client needs it
  // to log in.
  t += "ECPassword=" + ec_password_hash(ec_password) + "\n";
  t += "UPnPECEnabled=0\n";
  t += "[WebServer]\n";
  t += "Enabled=0\n";
  t += "UPnPWebServerEnabled=0\n";
  return t;
}

Amuled::Amuled(AmuledConfig config) : config_(std::move(config)) {}

Amuled::~Amuled() {
  stop();
}

// A pidfd turns readable when its process ends, so a poll that returns 0 at once means still
// running. This holds even if another handler has already reaped the child, and cannot confuse it
// with a later process of the same pid.
bool Amuled::running() const {
  if (pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool Amuled::wait_exit(std::chrono::milliseconds limit) {
  if (pidfd_ < 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew after each EINTR: a 50 ms wait interrupted after 20 ms goes
    // on for 30. It is kept at 0 or more because poll takes a negative timeout as forever.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void Amuled::collected(int status) {
  if (WIFEXITED(status)) exit_text_ = "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) exit_text_ = "signal " + std::to_string(WTERMSIG(status));
}

const std::string& Amuled::exit_text() {
  // Reaping happens lazily here, once, since it resets pid_. The returned text is cleared by the
  // next start.
  if (pid_ > 0 && !running()) reap();
  return exit_text_;
}

// The engine's child handler may have reaped amuled already (and then told
// how it ended through collected()).
void Amuled::reap() {
  int status = 0;
  // WNOHANG keeps this from blocking when the process outlived even the last wait. If the status
  // went to another handler that has not reported it, the text falls back to "ended".
  if (::waitpid(pid_, &status, WNOHANG) == pid_) collected(status);
  if (exit_text_.empty()) exit_text_ = "ended";
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

std::expected<void, std::string> Amuled::start() {
  if (running()) return {};
  client_.reset();
  exit_text_.clear();
  std::error_code ec;
  std::filesystem::create_directories(config_.config_dir / "Temp", ec);
  std::filesystem::create_directories(config_.config_dir / "Incoming", ec);
  if (ec)
    return std::unexpected("cannot create " + config_.config_dir.string() + ": " + ec.message());
  if (auto r = place_bootstrap(config_.server_met, config_.config_dir / "server.met"); !r) return r;
  if (auto r = place_bootstrap(config_.nodes_dat, config_.config_dir / "nodes.dat"); !r) return r;

  ec_port_ = free_loopback_port();
  password_ = kestrune::random_hex(24);
  {
    const auto conf = config_.config_dir / "amule.conf";
    // The file is rewritten at each start, before the spawn, because amuled must find this run's
    // port and password in it. A newly created one is readable by its owner alone.
    const int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      return std::unexpected("cannot write " + conf.string() + ": " + std::strerror(errno));
    const std::string text = amuled_conf_text(config_, ec_port_, password_);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return std::unexpected("cannot write " + conf.string());
  }

  kestrune::SpawnRequest request{
      .program = config_.program,
      .args = {"--config-dir=" + config_.config_dir.string() + "/"},
      .search_path = true,
      .fds = {kestrune::ChildFd::null(), kestrune::ChildFd::null(), kestrune::ChildFd::null()},
      .close_other_fds = true,
      .unblock_signals = true,
      .default_signals = {SIGPIPE},
      // SIGKILL, not SIGTERM: amuled ignores a SIGTERM that comes while it is
      // still starting, and would then outlive the engine. Its part files are
      // saved as it goes, so little is lost.
      .parent_death_signal = SIGKILL};
  // All other descriptors are closed in the child, so one it should inherit has to be listed.
  if (config_.inherit_fd >= 0) request.fds.push_back(kestrune::ChildFd::from(config_.inherit_fd));
  const auto spawned = kestrune::spawn_process(request);
  if (!spawned) return std::unexpected(std::string("fork: ") + std::strerror(spawned.error()));
  const pid_t pid = *spawned;
  pid_ = pid;
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  const auto deadline = std::chrono::steady_clock::now() + config_.start_timeout;
  std::string last_error = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    // A process that died, say over a bad configuration, is reported at once with its exit text
    // instead of using up the whole timeout.
    if (!running()) {
      reap();
      return std::unexpected("amuled ended at start (" + exit_text_ + ")");
    }
    auto client = EcClient::connect(ec_port_, password_, kProbeTimeout);
    if (client) {
      client_.emplace(std::move(*client));
      return {};
    }
    last_error = client.error();
    // Serves as the pause between probes, but returns early when the process ends.
    wait_exit(kReadyProbe);
  }
  // No client exists at this point, so the stop sends no shutdown packet and reaches SIGTERM only
  // after the first wait.
  stop();
  return std::unexpected("amuled did not answer in time (" + last_error + ")");
}

std::expected<EcPacket, std::string> Amuled::request(const EcPacket& packet) {
  if (!running()) return std::unexpected(std::string("amuled is not running"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!client_ || !client_->open()) {
      // A failed connect is returned straight away; the second attempt is for a connection that
      // broke during a request.
      auto client = EcClient::connect(ec_port_, password_);
      if (!client) return std::unexpected(client.error());
      client_.emplace(std::move(*client));
    }
    auto answer = client_->request(packet);
    if (answer) return answer;
    // The failed client is dropped so that the next round connects anew and sends the same packet
    // again. If amuled itself has ended, the first error is returned instead.
    client_.reset();
    if (attempt == 1 || !running()) return answer;
  }
  return std::unexpected(std::string("amuled did not answer"));
}

void Amuled::stop() {
  if (pid_ <= 0) return;
  // The polite shutdown goes only over a connection that is already open. Its answer is ignored,
  // since the wait below shows whether it worked.
  if (running() && client_ && client_->open()) {
    EcPacket bye{ec::kOpShutdown, {}};
    (void)client_->request(bye);
  }
  client_.reset();
  if (!wait_exit(kShutdownWait)) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
    if (!wait_exit(kTermWait)) {
      ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
      wait_exit(kKillWait);
    }
  }
  // Runs whatever the waits gave, so the pidfd is closed and the object can be started again.
  reap();
}

}  // namespace vantoro::ed2k
