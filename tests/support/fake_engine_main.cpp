// A stand-in engine process for the life-cycle tests: started like the real
// engine (one --conf-path argument), it does what the script beside that
// configuration file says. Its JSON-RPC side is a ScriptedEngine in the test.
//
// Script: <directory of the conf>/fake-engine.json, all members optional:
//   "record":        file to which one JSON line {pid, args, env} is appended at start
//   "stdout":        lines written to standard output at start
//   "stderr":        lines written to standard error at start
//   "late_stdout":   {"after_ms": N, "line": text}: written to standard output after N ms
//   "ignore_term":   true: SIGTERM is ignored
//   "exit_after_ms": exit on its own after this long, with "exit_code" (default 1)
//   "hold_udp_port": binds this UDP port on 127.0.0.1 for its whole life, as the
//                    engine holds its BitTorrent port
//   "helper_pid_file": starts a helper process (as the engine starts aria2c) that
//                    ignores SIGTERM and outlives the engine; its pid goes to this file
// Without a script it waits for SIGTERM (exit 0). It dies with the thread that
// started it, so a test never leaves it behind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;  // NOLINT: POSIX names the process environment this way

namespace {

volatile sig_atomic_t g_terminate = 0;

void on_term(int) {
  g_terminate = 1;
}

nlohmann::json read_script(const std::filesystem::path& conf) {
  std::ifstream in(conf.parent_path() / "fake-engine.json");
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::filesystem::path conf;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args.push_back(a);
    if (a.starts_with("--conf-path=")) conf = a.substr(12);
  }
  const nlohmann::json script = read_script(conf);
  // Before anything a test can see (the record): a SIGTERM sent as soon as the
  // start is recorded must find the handler in place.
  if (script.value("ignore_term", false)) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::signal(SIGTERM, on_term);
  }

  if (auto it = script.find("record"); it != script.end() && it->is_string()) {
    nlohmann::json env = nlohmann::json::object();
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      const auto eq = entry.find('=');
      env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    std::ofstream out(it->get<std::string>(), std::ios::app);
    out << nlohmann::json{{"pid", ::getpid()}, {"args", args}, {"env", env}}.dump() << "\n";
  }

  if (auto it = script.find("hold_udp_port"); it != script.end() && it->is_number_unsigned()) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(it->get<std::uint16_t>());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
    // Kept open until the process ends.
  }

  if (auto it = script.find("helper_pid_file"); it != script.end() && it->is_string()) {
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::signal(SIGTERM, SIG_IGN);
      // Bounded like the engine itself.
      for (int i = 0; i < 300; ++i) ::sleep(1);
      ::_exit(0);
    }
    std::ofstream(it->get<std::string>()) << helper << "\n";
  }

  for (const auto& line : script.value("stdout", nlohmann::json::array())) {
    std::printf("%s\n", line.get<std::string>().c_str());
  }
  std::fflush(stdout);
  for (const auto& line : script.value("stderr", nlohmann::json::array())) {
    std::fprintf(stderr, "%s\n", line.get<std::string>().c_str());
  }
  std::fflush(stderr);

  const long exit_after = script.value("exit_after_ms", -1L);
  const nlohmann::json late = script.value("late_stdout", nlohmann::json::object());
  const long late_after = late.value("after_ms", -1L);
  bool late_written = false;
  const auto started = std::chrono::steady_clock::now();
  // Bounded: a fake engine never outlives a test by more than a few minutes.
  const auto give_up = started + std::chrono::minutes(5);
  while (g_terminate == 0 && std::chrono::steady_clock::now() < give_up) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!late_written && late_after >= 0 && elapsed >= std::chrono::milliseconds(late_after)) {
      std::printf("%s\n", late.value("line", std::string()).c_str());
      std::fflush(stdout);
      late_written = true;
    }
    if (exit_after >= 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(exit_after)) {
      return script.value("exit_code", 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}
