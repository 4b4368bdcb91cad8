/*
 * Answers a browser's requests over two descriptors, one frame at a time: run_launcher reads a
 * length and a body, parses the JSON, has handle pick the reply and writes it before reading on.
 * Replies therefore come in request order, one each. A bad request gets an error reply and the
 * session goes on, while a broken stream ends it. A URL has to pass is_launchable_url before
 * start_program sees it.
 */
#include "native-messaging/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "native-messaging/url_text.h"

extern char** environ;

namespace kestrune::native_messaging {

namespace {

enum class ReadResult { Ok, Eof, Truncated };

// Reads exactly `n` bytes; Eof only when nothing at all was read.
ReadResult read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    // A signal may interrupt the call before any byte moves; without the retry that would count as
    // end of input.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return got == 0 ? ReadResult::Eof : ReadResult::Truncated;
    got += static_cast<std::size_t>(r);
  }
  return ReadResult::Ok;
}

bool write_frame(int fd, const nlohmann::json& message) {
  const std::string body = message.dump();
  const auto length = static_cast<std::uint32_t>(body.size());
  // The prefix counts the body alone: {"type":"opened"} is 17 bytes, so its frame is 21.
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame += body;
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t w = ::write(fd, frame.data() + done, frame.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

nlohmann::json error_frame(std::string_view reason) {
  return {{"type", "error"}, {"error", reason}};
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Starts the program with the URL as its only argument, without a shell and
// without our stdin/stdout (they belong to the browser). Not waited for.
std::optional<std::string> start_program(const std::filesystem::path& program,
                                         const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and run_launcher ignores SIGCHLD; without this
  // reset the started program could not wait for children of its own.
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string path = program.string();
  std::string arg = url;
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0)
    return std::string("cannot start ") + std::string(kMainProgramName) + ": " + std::strerror(rc);
  return std::nullopt;
}

nlohmann::json handle(const nlohmann::json& request, const std::filesystem::path& program) {
  // The order matters: operator[] on a const object needs the key to exist, so contains comes
  // first.
  if (!request.is_object() || !request.contains("type") || !request["type"].is_string()) {
    return error_frame("malformed message");
  }
  const auto type = request["type"].get<std::string>();
  if (type == "ping") return {{"type", "pong"}, {"version", KESTRUNE_VERSION}};
  if (type == "open") {
    if (!request.contains("url") || !request["url"].is_string()) return error_frame("missing url");
    const auto url = request["url"].get<std::string>();
    if (!is_launchable_url(url)) return error_frame("unsupported url");
    if (auto failure = start_program(program, url)) return error_frame(*failure);
    // Tells only that the spawn succeeded; how the program fares later is not seen here.
    return {{"type", "opened"}};
  }
  return error_frame("unknown message type");
}

}  // namespace

bool is_launchable_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrlBytes) return false;
  if (holds_control_text(url)) return false;
  const std::string lower = lower_ascii(url.substr(0, 16));
  for (std::string_view prefix :
       {"http://", "https://", "ftp://", "sftp://", "magnet:?", "ed2k://", "kestrune://"}) {
    if (lower.starts_with(prefix) && url.size() > prefix.size()) return true;
  }
  return false;
}

int run_launcher(int in_fd, int out_fd, const std::filesystem::path& program) {
  // Started programs are not waited for; let the kernel reap them.
  ::signal(SIGCHLD, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<char> body;
  for (;;) {
    std::uint32_t length = 0;
    switch (read_exact(in_fd, reinterpret_cast<char*>(&length), sizeof length)) {
      case ReadResult::Eof:
        return 0;
      case ReadResult::Truncated:
        return 1;
      case ReadResult::Ok:
        break;
    }
    // Checked before the resize, so a claimed length cannot force a larger buffer. Exactly 1048576
    // still passes.
    if (length > kMaxFrameBytes) {
      (void)write_frame(
          out_fd, {{"type", "error"}, {"error", "message too large"}, {"limit", kMaxFrameBytes}});
      return 1;
    }
    body.resize(length);
    // Here even Eof is a failure, because the length already promised a body. A zero length skips
    // the read and goes on to the parser, which rejects empty input.
    if (length > 0 && read_exact(in_fd, body.data(), length) != ReadResult::Ok) return 1;
    auto request = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    const auto reply =
        request.is_discarded() ? error_frame("malformed message") : handle(request, program);
    if (!write_frame(out_fd, reply)) return 1;
  }
}

}  // namespace kestrune::native_messaging
