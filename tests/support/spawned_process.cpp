/*
 * Runs a child process with its three standard streams on pipes and collects its output in memory.
 * The constructor merges the environment, spawns the child and keeps the parent's pipe ends;
 * wait() and the text getters all go through drain(), which moves whatever is in the pipes into
 * the text buffers. The exit status is stored once the child is reaped, and from then on no signal
 * is sent to that pid.
 */
#include "support/spawned_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrune::testing {

namespace {

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Relies on the descriptor being non-blocking: an empty pipe makes read() return -1 and ends the
// loop, just as end of file does with 0.
void read_available(int fd, std::string& into) {
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

SpawnedProcess::SpawnedProcess(std::string program, std::vector<std::string> args,
                               std::map<std::string, std::optional<std::string>> env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into env_strings, which must be complete by now, as growing it could move
  // the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, but dup2 clears that flag on the copies, so the child keeps just
  // descriptors 0, 1 and 2 of them.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }
}

SpawnedProcess::~SpawnedProcess() {
  // Without a stored status the child has not been reaped, so it is killed and then waited for,
  // which leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void SpawnedProcess::write_stdin(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to child failed");
    }
    // A pipe may take only part of the text; the loop goes on from the first unwritten byte.
    done += static_cast<std::size_t>(n);
  }
}

void SpawnedProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Marks the descriptor as closed, so a second call or the destructor does not close it again.
  in_ = -1;
}

void SpawnedProcess::drain() {
  read_available(out_, out_text_);
  read_available(err_, err_text_);
}

std::optional<int> SpawnedProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Emptying the pipes on each pass keeps a child with much output from blocking on a full pipe
    // and never exiting.
    drain();
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Picks up what the child wrote between the drain above and its exit.
      drain();
      // An exit code of 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so even a zero timeout polls once; after a time-out wait() can be
    // called again.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SpawnedProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string SpawnedProcess::stdout_text() {
  drain();
  return out_text_;
}

std::string SpawnedProcess::stderr_text() {
  drain();
  return err_text_;
}

}  // namespace kestrune::testing
