/*
 * Runs media downloads in worker processes and answers aria2-style calls about them. answer()
 * takes calls that name a media task, while merge() returns a function that adds the media tasks
 * to another reply of the same call. start_worker() sends a JSON job over the worker's standard
 * input; a reader thread passes its output lines to on_line() and its end to on_exit(), which lets
 * the next waiting task start. mutex_ guards the tasks and the limits, and order_ and tasks_ must
 * hold the same GIDs, since loops over order_ look each one up with at().
 */
#include "tasks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "../filename.h"
#include "../log_file.h"
#include "../session.h"

extern char** environ;

namespace vantoro::media {

namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

RpcOutcome ok(json value) {
  return {true, std::move(value)};
}

// Failures made here share code 1, so a client can tell them apart by the message alone.
RpcOutcome fail(const std::string& message) {
  return {false, json{{"code", 1}, {"message", message}}};
}

// A missing key and a value that is not a string both give the fallback, so a number under the key
// is ignored, not converted. An empty string that is present is returned as it is.
std::string text_of(const json& o, const char* key, std::string fallback = {}) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A task in one of these statuses can no longer be paused or removed; its record can be dropped,
// and after "error" it can be retried.
bool is_stopped(const std::string& status) {
  return status == "error" || status == "complete" || status == "removed";
}

// Exactly 16 hexadecimal digits in either case. The cast matters because isxdigit is undefined for
// negative char values.
bool valid_gid(const std::string& gid) {
  return gid.size() == 16 && std::all_of(gid.begin(), gid.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Zero padding keeps small numbers at 16 digits, as valid_gid() demands when load() reads them
// back: 255 gives 00000000000000ff. The generator is shared and has no lock of its own, so the
// caller must hold mutex_, as add() does.
std::string random_gid() {
  static std::mt19937_64 rng{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(rng()));
  return text;
}

// Extensions a hint may carry that the written file replaces.
constexpr std::array<std::string_view, 12> kMediaExtensions = {".mp4", ".mkv", ".m3u8", ".m3u",
                                                               ".mpd", ".ts",  ".webm", ".vtt",
                                                               ".m4v", ".mov", ".m4a",  ".aac"};

std::string file_base(const json& options, const std::string& url) {
  std::string name = sanitize_file_name(text_of(options, "filename-hint"));
  if (name.empty()) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto scheme = path.find("://");
    if (scheme != std::string::npos) {
      const auto slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? std::string{} : path.substr(slash);
    }
    name = sanitize_file_name(path.substr(path.rfind('/') + 1));
  }
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto ext : kMediaExtensions) {
    // The lower-case copy serves the comparison only, so the name keeps its own case. One
    // extension at most is cut: "a.ts.mp4" becomes "a.ts". A name that is nothing but an extension
    // stays whole, as cutting it would leave it empty.
    if (lower.size() > ext.size() && lower.ends_with(ext)) {
      name.resize(name.size() - ext.size());
      break;
    }
  }
  return name.empty() ? "media" : name;
}

// Formats other than these two, an unknown one included, get ".mp4".
std::string extension_of(const std::string& format) {
  if (format == "mkv") return ".mkv";
  if (format == "vtt") return ".vtt";
  return ".mp4";
}

// The part file counts too: a download that still runs has only "X.part" on disk, and a second
// task choosing X would write to the same file.
bool taken(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) ||
         std::filesystem::exists(std::filesystem::path(p.string() + ".part"), ec);
}

// The worker's files beside a download: its part file, the pieces of its
// runs ("X.part.N") and their lock.
void remove_part_files(const std::filesystem::path& path) {
  // A task that was only inspected has no path yet; going on would aim at a file called ".part" in
  // the working directory.
  if (path.empty()) return;
  const std::string part = path.string() + ".part";
  std::error_code ec;
  std::filesystem::remove(part, ec);
  std::filesystem::remove(part + ".lock", ec);
  // Pieces are numbered from 1 without gaps as far as this loop is concerned: it ends at the first
  // number that cannot be removed, so with .1, .2 and .4 on disk the last one stays.
  for (int n = 1; n < 10000; ++n) {
    if (!std::filesystem::remove(part + "." + std::to_string(n), ec)) break;
  }
}

// Missing or empty keys mean the whole record, and names the task does not have are passed over:
// ["gid","foo"] gives an object with the GID alone.
json filtered(json task, const json& keys) {
  if (!keys.is_array() || keys.empty()) return task;
  json out = json::object();
  for (const auto& k : keys) {
    if (k.is_string() && task.contains(k.get<std::string>()))
      out[k.get<std::string>()] = task[k.get<std::string>()];
  }
  return out;
}

// Turns the text numbers of tasks and worker events into integers. Text that does not start with a
// number, or does not fit 64 bits, counts as 0, while trailing text is ignored: "12.7" gives 12.
std::int64_t number_of(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (...) {
    return 0;
  }
}

// The engine runs under umask 077 for its own files; a download gets the
// user's umask, as read before anything changed it.
const mode_t kUserUmask = [] {
  // The mask can only be read by setting it, so the old value goes straight back. The initializer
  // runs before main(), ahead of the code there that could change the mask.
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}();

}  // namespace

// Reads a speed in bytes with an optional K or M of either case: "512K" gives 524288 and "2M"
// gives 2097152. Anything else, such as "1.5M", "-1" or a bare "K", gives no value, so callers
// keep the limit they had.
std::optional<std::int64_t> parse_speed(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t unit = 1;
  std::string digits = text;
  const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
  if (last == 'K' || last == 'M') {
    unit = last == 'K' ? 1024 : 1024 * 1024;
    digits.pop_back();
  }
  // Twelve digits is also the overflow guard: 999999999999 times 1048576 is about 1.05e18, well
  // inside 64 bits, so neither stoll nor the multiplication below can overflow.
  if (digits.empty() || digits.size() > 12 ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
    return std::nullopt;
  return std::stoll(digits) * unit;
}

// Looks beside the running program itself, not in the working directory. The path comes back empty
// when the link cannot be read, and the constructor treats an empty worker path as media tasks
// being unavailable.
std::filesystem::path default_worker_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / "vantoro-media";
}

// One media download and the state of its current worker. Numbers that clients see are kept as
// text, the form the RPC records use, and go through number_of() for arithmetic. Fields are read
// and changed with mutex_ held, since the reader threads update them as well.
struct MediaTasks::Task {
  std::string gid;
  std::string url;
  json options = json::object();
  // The aria2 status that decides what may be done with the task; media_state below adds the finer
  // step. "paused" with "awaiting-selection", for example, is a finished inspection, while
  // "paused" with "paused" was stopped by a call.
  std::string status = "active";
  std::string media_state = "inspecting";
  std::string protocol;
  std::string live = "false";
  std::string duration = "0";
  std::string completed_duration = "0";
  std::string downloaded = "0";
  std::string length = "0";  // the written file's size, once complete
  json tracks = json::array();
  std::string error;
  std::string error_code;
  std::filesystem::path path;  // the file it writes; empty until a download starts
  bool probed = false;         // the worker's inspection has been reported
  bool probe_only = false;     // the running worker only inspects
  // Above 0 only while a worker is thought to run. It goes back to -1 when the worker is stopped
  // or ends, so that no signal goes to a process number the system has given to another process.
  pid_t pid = -1;
  std::uint64_t run = 0;     // which worker's lines count
  bool final_event = false;  // done or error received from the running worker
  std::int64_t speed = 0;
  std::int64_t last_bytes = 0;
  std::int64_t bytes_before = 0;  // what earlier runs of a resumed download read
  std::int64_t sent_limit = 0;    // the speed limit the running worker was given
  SteadyClock::time_point last_sample{};
  std::thread reader;
  int control_fd = -1;  // the worker's standard input
};

namespace {

// Resetting the descriptor makes a second call harmless; closing the same number twice could close
// a descriptor opened since by another thread.
void close_control(MediaTasks::Task& t) {
  if (t.control_fd >= 0) ::close(t.control_fd);
  t.control_fd = -1;
}

}  // namespace

// Whether media tasks work is settled once, here: without an executable worker file, answer() and
// merge() leave calls alone and load() brings nothing back.
MediaTasks::MediaTasks(MediaSettings settings, std::function<void(std::string)> notify,
                       LogFile* log)
    : settings_(std::move(settings)), notify_(std::move(notify)), log_(log) {
  std::error_code ec;
  available_ = !settings_.worker.empty() &&
               std::filesystem::is_regular_file(settings_.worker, ec) &&
               ::access(settings_.worker.c_str(), X_OK) == 0;
}

// Killing the workers first makes their pipes reach end of file, which is what ends the reader
// threads joined below.
MediaTasks::~MediaTasks() {
  stop_all();
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [gid, t] : tasks_) {
      if (t->reader.joinable()) readers.push_back(std::move(t->reader));
    }
    for (auto& r : retired_) readers.push_back(std::move(r));
    retired_.clear();
  }
  // Joined after mutex_ is released: a reader takes that lock in on_line() and on_exit(), so
  // joining under it would deadlock.
  for (auto& r : readers) r.join();
}

// Statuses are left as they are, so a task saved as "active" is started again by load(). Once
// stopping_ is set, on_exit() does not report the killed workers as failures and start_waiting()
// starts nothing new.
void MediaTasks::stop_all() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [gid, t] : tasks_) {
    if (t->pid > 0) ::kill(t->pid, SIGKILL);
    close_control(*t);
  }
}

// --- workers -------------------------------------------------------------------------

void MediaTasks::start_worker(Task& t, bool probe) {
  if (t.reader.joinable()) {
    // The previous worker has been told to end; its reader finishes at its EOF.
    if (t.pid > 0) ::kill(t.pid, SIGKILL);
    // The old thread cannot be joined here: it may be waiting for mutex_, which the caller holds,
    // or be the very thread running this code through on_exit(). It has to be moved out all the
    // same, because assigning over a joinable std::thread terminates the program.
    retired_.push_back(std::move(t.reader));
  }
  // on_line() and on_exit() compare this number with the one their thread was started with, so
  // whatever the previous worker's reader still delivers is dropped.
  t.run = next_run_++;
  t.final_event = false;
  t.probe_only = probe;
  t.error.clear();
  t.error_code.clear();
  t.speed = 0;
  // A download goes on from what its earlier runs wrote; a live recording
  // cannot, it starts again.
  const bool resume = !probe && t.live != "true";
  t.sent_limit = 0;
  if (!probe) {
    // Workers that start later are not counted yet. With an overall limit of 900 and three
    // downloads started in a row, they get 900, 450 and 300; the share_limits() at the end of
    // start_waiting() then sends 300 to the first two.
    unsigned running = 1;  // this one
    for (const auto& gid : order_) {
      const Task& o = *tasks_.at(gid);
      if (&o != &t && o.status == "active" && !o.probe_only && o.pid > 0) ++running;
    }
    t.sent_limit = limit_for(t, running);
  }
  // The worker counts from 0 in each run, so on_line() adds this base: after 5000000 bytes in
  // earlier runs, a report of 1000000 shows as 6000000.
  t.bytes_before = resume ? number_of(t.downloaded) : 0;
  if (!probe && !resume) t.completed_duration = "0";
  // Starting from the base keeps the bytes of earlier runs out of the first speed sample.
  t.last_bytes = t.bytes_before;
  t.last_sample = SteadyClock::now();
  const json& o = t.options;
  // The task's own options come first and settings_ fills in for the proxy and the certificate
  // check. That check is turned off by the exact text "false" and by no other value.
  json job{{"mode", probe ? "probe" : "download"},
           {"kind", text_of(o, "media")},
           {"url", t.url},
           {"subtitles", text_of(o, "media-subtitles")},
           {"video", text_of(o, "media-video")},
           {"audio", text_of(o, "media-audio")},
           {"format", text_of(o, "media-format", "mp4")},
           {"start", text_of(o, "media-start-time", "0")},
           {"end", text_of(o, "media-end-time", "0")},
           {"record", text_of(o, "media-record-time", "0")},
           {"checkCertificate", text_of(o, "check-certificate",
                                        settings_.check_certificate ? "true" : "false") != "false"},
           {"proxy", text_of(o, "all-proxy", settings_.proxy)},
           {"resume", resume},
           {"limit", t.sent_limit},
           {"umask", static_cast<unsigned>(kUserUmask)}};
  // With exceptions turned off, bad JSON gives a discarded value that is neither array nor object,
  // so the worker gets an empty default instead of the call failing.
  job["contexts"] = json::parse(text_of(o, "media-request-contexts", "[]"), nullptr, false);
  if (!job["contexts"].is_array()) job["contexts"] = json::array();
  job["input"] = json::parse(text_of(o, "media-input", "{}"), nullptr, false);
  if (!job["input"].is_object()) job["input"] = json::object();
  if (!probe) {
    const std::string dir = text_of(o, "dir", settings_.default_dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The name is chosen once and kept through pause, retry and restart, so that a later run finds
    // the part file of the earlier one. A "dir" or "filename-hint" changed after that does not
    // move the download.
    if (t.path.empty()) {
      const std::string base = file_base(o, t.url);
      const std::string ext = extension_of(text_of(o, "media-format", "mp4"));
      std::filesystem::path candidate = std::filesystem::path(dir) / (base + ext);
      const bool rename = text_of(o, "auto-file-renaming", "true") != "false";
      // Tries "clip.mp4", then "clip.1.mp4", "clip.2.mp4" and so on until neither the file nor its
      // part file exists. With auto-file-renaming set to "false" the plain name is used even when
      // it is taken.
      for (int n = 1; rename && taken(candidate) && n < 10000; ++n) {
        candidate = std::filesystem::path(dir) / (base + "." + std::to_string(n) + ext);
      }
      t.path = candidate;
    }
    // The worker writes to the part file; on_line() gives it the final name once "done" arrives.
    job["output"] = t.path.string() + ".part";
  }

  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of other child processes. A copy of the write end held by
  // another worker would keep this worker's input open after close_control(). The dup2 actions
  // below make copies without the flag, which the worker keeps as descriptors 0 to 2.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    t.status = "error";
    t.error_code = "probe_failed";
    t.error = "Cannot start the media worker";
    return;
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    t.status = "error";
    t.error_code = "probe_failed";
    t.error = "Cannot start the media worker";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Nothing else of the engine's (its listening sockets, aria2c's pipes).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Downloads get the user's umask back (the engine runs under 077).
  const std::string program = settings_.worker.string();
  // The job is not passed as an argument but over standard input, so its URL and request contexts
  // do not show up in the process list.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, which is why rc goes to
  // strerror below.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The engine's copies of the worker's ends are closed right after this. If the write ends of the
  // output pipes stayed open here, the reader would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    t.status = "error";
    t.error_code = "probe_failed";
    t.error = std::string("Cannot start the media worker: ") + std::strerror(rc);
    return;
  }
  t.pid = pid;
  const std::string text = job.dump() + "\n";
  // The write end stays open while the engine wants the work done: the
  // worker abandons its job when it closes, also when the engine dies.
  std::size_t sent = 0;
  // A write may take just part of the text or be interrupted by a signal, so the loop goes on from
  // what was sent. The newline added above marks the end of the job, as the pipe itself is not
  // closed.
  while (sent < text.size()) {
    const ssize_t n = ::write(in_pipe[1], text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  t.control_fd = in_pipe[1];
  if (log_ != nullptr)
    log_->info("media: " + t.gid + " worker pid=" + std::to_string(pid) +
               (probe ? " inspects" : " downloads"));
  // The lambda holds copies of the GID, run and process number instead of a reference to the task,
  // which may be erased or given a new worker while this thread still reads.
  t.reader =
      std::thread([this, gid = t.gid, run = t.run, pid, out = out_pipe[0], err = err_pipe[0]] {
        std::string pending_out;
        std::string pending_err;
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        char buf[8192];
        while (open > 0) {
          if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
          }
          for (int i = 0; i < 2; ++i) {
            // A pipe whose writer has gone may report POLLHUP without POLLIN, so that has to lead
            // to a read as well; the read returns what is left in the pipe and then 0.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
              ::close(fds[i].fd);
              // poll() skips entries with a negative descriptor, so the loop goes on with the
              // other pipe until both have ended.
              fds[i].fd = -1;
              --open;
              continue;
            }
            std::string& pending = i == 0 ? pending_out : pending_err;
            pending.append(buf, static_cast<std::size_t>(n));
            // One read can hold several lines or end in the middle of one; the unfinished rest
            // stays in pending until its newline arrives.
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
              const std::string line = pending.substr(0, nl);
              pending.erase(0, nl + 1);
              if (i == 0) {
                on_line(gid, run, line);
              } else if (log_ != nullptr) {
                log_->warn("media: " + gid + ": " + line);
              }
            }
          }
        }
        // Reaped here unless the adapter's own child handler took it first.
        for (int tries = 0; tries < 200; ++tries) {
          int status = 0;
          const pid_t r = ::waitpid(pid, &status, WNOHANG);
          if (r == pid || (r < 0 && errno == ECHILD)) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        on_exit(gid, run);
      });
}

// Ends the worker without waiting for it; its reader thread reaps it. Since run no longer matches,
// on_exit() returns early for this worker, so callers must set the new status and call
// start_waiting() themselves. Part files are left for a later run.
void MediaTasks::stop_worker(Task& t) {
  if (t.pid > 0) ::kill(t.pid, SIGKILL);
  close_control(t);
  t.pid = -1;
  t.run = 0;  // lines still in the pipe no longer count
}

// Builds the same message shape as aria2's own notifications, such as "aria2.onDownloadStart". It
// is called with mutex_ held, so the callback must not wait for another thread that needs this
// lock.
void MediaTasks::notify(const char* event, const std::string& gid) {
  if (!notify_) return;
  json n{{"jsonrpc", "2.0"},
         {"method", std::string("aria2.") + event},
         {"params", json::array({json{{"gid", gid}}})}};
  notify_(n.dump());
}

// Handles one JSON event from a worker, on that worker's reader thread. Lines that are not JSON
// objects, events of an unknown kind and lines from a superseded run are ignored.
void MediaTasks::on_line(const std::string& gid, std::uint64_t run, const std::string& line) {
  const json event = json::parse(line, nullptr, false);
  if (!event.is_object()) return;
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(gid);
  if (it == tasks_.end() || it->second->run != run) return;
  Task& t = *it->second;
  const std::string kind = text_of(event, "event");
  if (kind == "probe") {
    t.protocol = text_of(event, "protocol", t.protocol);
    t.live = text_of(event, "live", "false");
    t.duration = text_of(event, "duration", "0");
    // A download keeps the tracks its inspection listed; it only marks the chosen ones.
    if (t.probed && !t.probe_only && t.tracks.is_array() && !t.tracks.empty()) {
      for (auto& tr : t.tracks) {
        const std::string id = text_of(tr, "id");
        const bool chosen = id == text_of(t.options, "media-video") ||
                            id == text_of(t.options, "media-audio") ||
                            id == text_of(t.options, "media-subtitles");
        tr["selected"] = chosen ? "true" : "false";
      }
    } else if (event.contains("tracks") && event["tracks"].is_array()) {
      json tracks = event["tracks"];
      // The selection in force shows as the tracks' "selected".
      if (!t.probe_only) {
        for (auto& tr : tracks) {
          const std::string id = text_of(tr, "id");
          const bool chosen = id == text_of(t.options, "media-video") ||
                              id == text_of(t.options, "media-audio") ||
                              id == text_of(t.options, "media-subtitles");
          tr["selected"] = chosen ? "true" : "false";
        }
      }
      t.tracks = std::move(tracks);
    }
    t.probed = true;
    // The inspection ends here and the task waits as "paused" until aria2.unpause starts the
    // download. final_event tells on_exit() that the worker's end is expected, not a failure.
    if (t.probe_only) {
      t.final_event = true;
      t.status = "paused";
      t.media_state = "awaiting-selection";
      save_locked();
      notify("onDownloadPause", gid);
    }
  } else if (kind == "progress") {
    t.completed_duration = text_of(event, "completedDuration", t.completed_duration);
    t.downloaded =
        std::to_string(t.bytes_before + number_of(text_of(event, "downloadedLength", "0")));
    const auto now = SteadyClock::now();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - t.last_sample).count();
    // Reports closer together than 200 ms are gathered into one sample, which also keeps elapsed
    // from being 0. With 300000 new bytes after 250 ms the speed is 300000 * 1000 / 250 = 1200000
    // bytes per second.
    if (elapsed >= 200) {
      const std::int64_t bytes = number_of(t.downloaded);
      t.speed = std::max<std::int64_t>(0, (bytes - t.last_bytes) * 1000 / elapsed);
      t.last_bytes = bytes;
      t.last_sample = now;
    }
  } else if (kind == "done") {
    t.final_event = true;
    std::error_code ec;
    // The rename has to come before the clean-up, because remove_part_files() deletes "X.part" as
    // well.
    std::filesystem::rename(t.path.string() + ".part", t.path, ec);
    remove_part_files(t.path);
    if (ec) {
      t.status = "error";
      t.media_state = "failed";
      t.error_code = "output_failed";
      t.error = "Cannot put the finished file in place: " + ec.message();
      save_locked();
      notify("onDownloadError", gid);
      return;
    }
    t.length = text_of(event, "length", "0");
    t.status = "complete";
    t.media_state = "complete";
    t.speed = 0;
    // The last progress report may fall short of the end, so a finished download is shown at its
    // full duration. A live recording keeps the time it really reached.
    t.completed_duration = t.live == "true" ? t.completed_duration : t.duration;
    save_locked();
    notify("onDownloadComplete", gid);
  } else if (kind == "error") {
    t.final_event = true;
    t.status = "error";
    t.media_state = "failed";
    t.error_code = text_of(event, "code", "probe_failed");
    t.error = text_of(event, "message", "The media download failed");
    t.speed = 0;
    remove_part_files(t.path);
    save_locked();
    notify("onDownloadError", gid);
  }
}

// Runs on the reader thread after both pipes have closed. A result event has set the status by
// now, so what is left is to release the worker's fields and pass its slot on.
void MediaTasks::on_exit(const std::string& gid, std::uint64_t run) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(gid);
  if (it == tasks_.end() || it->second->run != run) return;
  Task& t = *it->second;
  t.pid = -1;
  close_control(t);
  // No "done", "error" or finished inspection came, so the worker crashed or was killed from
  // outside. Unlike after an "error" event, the part files stay.
  if (!t.final_event && !stopping_) {
    t.status = "error";
    t.media_state = "failed";
    t.error_code = "worker_failed";
    t.error = "The media worker stopped unexpectedly";
    t.speed = 0;
    if (log_ != nullptr) log_->error("media: " + gid + " worker ended without a result");
    save_locked();
    notify("onDownloadError", gid);
  }
  // Cleared before start_waiting(), which may start this same task: a task unpaused while its
  // inspection worker was still closing waits with the old run number, and clearing afterwards
  // would wipe the new one.
  t.run = 0;
  start_waiting();
}

// Downloads beyond max-concurrent-downloads wait; the next starts when one ends.
void MediaTasks::start_waiting() {
  if (stopping_) return;
  // Inspections take no slot. Slots are counted by status, not by process, and the tasks are taken
  // in the order in which they were added.
  unsigned running = 0;
  for (const auto& gid : order_) {
    const Task& t = *tasks_.at(gid);
    if (t.status == "active" && !t.probe_only) ++running;
  }
  for (const auto& gid : order_) {
    if (running >= settings_.max_concurrent) break;
    Task& t = *tasks_.at(gid);
    if (t.status != "waiting") continue;
    t.status = "active";
    t.media_state = "downloading";
    ++running;
    start_worker(t, false);
    notify("onDownloadStart", gid);
  }
  // Needed even when nothing was started, since the download that ended has left its share to the
  // others.
  share_limits();
}

// A limit of 0 means none. The task's own option replaces the general task limit, and the smaller
// of that and the share applies: 3000000 overall with 3 running gives 1000000 each, but a task
// limited to 500000 keeps 500000.
std::int64_t MediaTasks::limit_for(const Task& t, unsigned running) const {
  std::int64_t limit = settings_.task_limit;
  if (auto own = parse_speed(text_of(t.options, "max-download-limit"))) limit = *own;
  if (settings_.overall_limit > 0 && running > 0) {
    // The lower bound of 1 matters because a share rounded down to 0 would read as no limit at
    // all.
    const std::int64_t share = std::max<std::int64_t>(1, settings_.overall_limit / running);
    limit = limit > 0 ? std::min(limit, share) : share;
  }
  return limit;
}

// The overall limit is split evenly between the media downloads that run;
// aria2c keeps the same limit for its own downloads.
void MediaTasks::share_limits() {
  unsigned running = 0;
  for (const auto& gid : order_) {
    const Task& t = *tasks_.at(gid);
    if (t.status == "active" && !t.probe_only && t.pid > 0) ++running;
  }
  for (const auto& gid : order_) {
    Task& t = *tasks_.at(gid);
    if (t.status != "active" || t.probe_only || t.pid <= 0 || t.control_fd < 0) continue;
    const std::int64_t limit = limit_for(t, running);
    // Workers are told only about changes; sent_limit is what start_worker() or an earlier pass
    // last gave them.
    if (limit == t.sent_limit) continue;
    t.sent_limit = limit;
    const std::string line = "limit " + std::to_string(limit) + "\n";
    [[maybe_unused]] const auto n = ::write(t.control_fd, line.data(), line.size());
  }
}

// --- records ---------------------------------------------------------------------------

json MediaTasks::status_json(const Task& t) const {
  const std::int64_t done = number_of(t.downloaded);
  const std::int64_t duration = number_of(t.duration);
  const std::int64_t completed = number_of(t.completed_duration);
  std::string total = "0";
  std::string completed_length = t.downloaded;
  bool length_known = false;
  if (t.status == "complete") {
    total = t.length;
    completed_length = t.length;
    length_known = true;
  } else if (duration > 0 && completed > 0) {
    // The final size is not known before the end, so it is projected from the time covered:
    // 10000000 bytes for 30 of 120 seconds gives 40000000. The maximum keeps the total from
    // falling below what has been read.
    total = std::to_string(std::max(done, done * duration / completed));
  }
  json media{{"state", t.media_state},
             {"protocol", t.protocol.empty() ? text_of(t.options, "media") : t.protocol},
             {"live", t.live},
             {"duration", t.duration},
             {"completedDuration", t.completed_duration},
             {"downloadedLength", t.downloaded},
             {"lengthKnown", length_known ? "true" : "false"}};
  if (t.status == "complete") {
    media["progress"] = "100";
  } else if (duration > 0 && t.media_state == "downloading") {
    // Held at 99 until the "done" event, since the last bit of media may be read while the file is
    // not yet in place. Without a known duration the field is left out.
    media["progress"] = std::to_string(std::min<std::int64_t>(99, completed * 100 / duration));
  }
  media["error"] = t.error;
  media["tracks"] = t.tracks;
  media["errorCode"] = t.error_code;
  const std::string dir = text_of(t.options, "dir", settings_.default_dir);
  json file{
      {"index", "1"},       {"path", t.path.empty() ? std::string{} : t.path.string()},
      {"length", total},    {"completedLength", completed_length},
      {"selected", "true"}, {"uris", json::array({json{{"uri", t.url}, {"status", "used"}}})}};
  json task{{"gid", t.gid},
            {"status", t.status},
            {"totalLength", total},
            {"completedLength", completed_length},
            {"uploadLength", "0"},
            {"downloadSpeed", std::to_string(t.status == "active" ? t.speed : 0)},
            {"uploadSpeed", "0"},
            {"connections", t.status == "active" ? "1" : "0"},
            {"dir", dir},
            {"files", json::array({file})},
            {"media", std::move(media)}};
  if (t.status == "error") {
    task["errorCode"] = "1";
    task["errorMessage"] = t.error;
  }
  return task;
}

// Keeps the order in which tasks were added. The pointers are good only while mutex_ is held and
// no task is erased.
std::vector<const MediaTasks::Task*> MediaTasks::with_status(
    std::initializer_list<const char*> statuses) const {
  std::vector<const Task*> out;
  for (const auto& gid : order_) {
    const Task& t = *tasks_.at(gid);
    for (const char* s : statuses) {
      if (t.status == s) {
        out.push_back(&t);
        break;
      }
    }
  }
  return out;
}

bool MediaTasks::holds(const std::string& gid) const {
  std::lock_guard lock(mutex_);
  return tasks_.contains(gid);
}

// --- calls -----------------------------------------------------------------------------

RpcOutcome MediaTasks::add(const json& params) {
  // The parameters are a list of URIs and an options object; of the URIs the first one is used.
  if (!params.is_array() || params.empty() || !params[0].is_array() || params[0].empty() ||
      !params[0][0].is_string()) {
    return fail("No URI to download.");
  }
  json options = params.size() > 1 && params[1].is_object() ? params[1] : json::object();
  const std::string kind = text_of(options, "media");
  if (kind != "hls" && kind != "dash" && kind != "collection") {
    return fail("Unknown media kind: " + kind);
  }
  std::string gid = text_of(options, "gid");
  if (!gid.empty() && !valid_gid(gid)) return fail("GID " + gid + " is not valid.");
  if (gid.empty()) gid = random_gid();
  if (tasks_.contains(gid)) return fail("GID " + gid + " is not unique.");
  auto t = std::make_unique<Task>();
  t->gid = gid;
  t->url = params[0][0].get<std::string>();
  options.erase("gid");
  // text_of() reads nothing but strings, so other values would have no effect and are dropped.
  // erase() returns the following element, which keeps the iterator valid.
  for (auto it = options.begin(); it != options.end();) {
    it = it->is_string() ? std::next(it) : options.erase(it);
  }
  t->options = std::move(options);
  t->protocol = kind;
  const bool probe = text_of(t->options, "media-pause-after-probe") == "true";
  // The reference stays good after the pointer is moved into tasks_, because the task itself does
  // not change its address.
  Task& task = *t;
  order_.push_back(gid);
  tasks_.emplace(gid, std::move(t));
  // An inspection starts at once, whatever the number of running downloads, while a plain download
  // queues as "waiting" and start_waiting() decides whether there is a slot.
  if (probe) {
    task.status = "active";
    task.media_state = "inspecting";
    start_worker(task, true);
  } else {
    task.status = "waiting";
    task.media_state = "downloading";
    start_waiting();
  }
  save_locked();
  if (task.status == "active") notify("onDownloadStart", gid);
  return ok(gid);
}

// Answers a call for a task this object holds, with mutex_ held by the caller. Methods not handled
// here end in a failure.
RpcOutcome MediaTasks::on_task(const std::string& method, Task& t, const json& params) {
  const std::string gid = t.gid;  // a copy: the task may be erased below
  if (method == "aria2.tellStatus") {
    return ok(filtered(status_json(t), params.size() > 1 ? params[1] : json()));
  }
  if (method == "aria2.getFiles") return ok(status_json(t)["files"]);
  if (method == "aria2.getUris") return ok(status_json(t)["files"][0]["uris"]);
  if (method == "aria2.getPeers" || method == "aria2.getServers") return ok(json::array());
  if (method == "aria2.getOption") {
    json out = t.options;
    // Options that is_secret_option() picks out are held for the worker but not given back to
    // clients.
    for (auto it = out.begin(); it != out.end();) {
      it = is_secret_option(it.key()) ? out.erase(it) : std::next(it);
    }
    if (!out.contains("dir")) out["dir"] = settings_.default_dir;
    return ok(out);
  }
  if (method == "aria2.changeOption") {
    if (params.size() < 2 || !params[1].is_object()) return fail("Options must be an object");
    // Most changes reach the worker only at its next start, as start_worker() reads the options
    // then. The speed limit is the exception: share_limits() sends it to a running worker at once.
    for (const auto& [k, v] : params[1].items()) {
      if (k == "gid") continue;
      if (v.is_string()) t.options[k] = v;
    }
    share_limits();
    save_locked();
    return ok("OK");
  }
  if (method == "aria2.unpause") {
    if (t.status != "paused") return fail("GID#" + gid + " cannot be unpaused now");
    // Goes through "waiting" so that the limit on parallel downloads holds. After an inspection
    // this is the step that begins the download, with the tracks set through aria2.changeOption.
    t.status = "waiting";
    t.media_state = "downloading";
    t.probe_only = false;
    start_waiting();
    save_locked();
    return ok(gid);
  }
  if (method == "aria2.pause" || method == "aria2.forcePause") {
    if (t.status != "active" && t.status != "waiting")
      return fail("GID#" + gid + " cannot be paused now");
    // Read before the status changes below, as the test depends on the old one.
    const bool was_probe = t.probe_only && t.status == "active";
    stop_worker(t);
    t.status = "paused";
    t.speed = 0;
    // An inspection stopped half way starts again when unpaused.
    t.media_state = was_probe ? "awaiting-selection" : "paused";
    if (was_probe && !t.probed) t.media_state = "paused";
    save_locked();
    notify("onDownloadPause", gid);
    // Has to be called here: stop_worker() has cleared the run number, so on_exit() will not pass
    // the freed slot on.
    start_waiting();
    return ok(gid);
  }
  if (method == "aria2.remove" || method == "aria2.forceRemove") {
    if (is_stopped(t.status)) return fail("GID " + gid + " cannot be removed now");
    stop_worker(t);
    t.status = "removed";
    t.speed = 0;
    remove_part_files(t.path);
    save_locked();
    notify("onDownloadStop", gid);
    start_waiting();
    return ok(gid);
  }
  if (method == "aria2.removeDownloadResult") {
    if (!is_stopped(t.status)) return fail("Could not remove download result of GID#" + gid);
    // Its worker has ended; the reader finds no task any more.
    if (t.reader.joinable()) retired_.push_back(std::move(t.reader));
    // This destroys the task behind t, so nothing below may use it.
    tasks_.erase(gid);
    std::erase(order_, gid);
    save_locked();
    return ok("OK");
  }
  if (method == "aria2.retryMedia") {
    if (t.status != "error") return fail("GID#" + t.gid + " cannot be retried: it has not failed");
    // New options can come with the retry, and strings overwrite the old values before the worker
    // starts.
    if (params.size() > 1 && params[1].is_object()) {
      for (const auto& [k, v] : params[1].items()) {
        if (k != "gid" && v.is_string()) t.options[k] = v;
      }
    }
    t.error.clear();
    t.error_code.clear();
    t.completed_duration = "0";
    t.downloaded = "0";
    if (text_of(t.options, "media-pause-after-probe") == "true") {
      t.status = "active";
      t.media_state = "inspecting";
      // Forgetting the old inspection lets the new one start over as on a first run.
      t.probed = false;
      start_worker(t, true);
      notify("onDownloadStart", t.gid);
    } else {
      t.status = "waiting";
      t.media_state = "downloading";
      start_waiting();
    }
    save_locked();
    return ok("OK");
  }
  if (method == "aria2.finishMedia") {
    if (t.status != "active" || t.probe_only || t.pid <= 0)
      return fail("GID#" + gid + " is not recording");
    // Asks the worker to end the recording and keep it, which is why the pipe stays open: closing
    // it means giving up the job. "OK" says only that the request was made; the result comes later
    // as a "done" event.
    if (t.control_fd >= 0) {
      [[maybe_unused]] const auto n = ::write(t.control_fd, "finish\n", 7);
    }
    return ok("OK");
  }
  // The order of media tasks does not change; the call succeeds and reports position 0.
  if (method == "aria2.changePosition") return ok(0);
  return fail("This call does not apply to media download " + gid);
}

// An empty result means the call is not for a media task and is left to the caller. Once the GID
// is known here, on_task() settles the call, failures included.
std::optional<RpcOutcome> MediaTasks::answer(const std::string& method, const json& params) {
  if (!available_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (method == "aria2.addUri") {
    if (params.is_array() && params.size() > 1 && params[1].is_object() &&
        !text_of(params[1], "media").empty()) {
      return add(params);
    }
    return std::nullopt;
  }
  if (!params.is_array() || params.empty() || !params[0].is_string()) {
    // These two methods are not part of aria2, so a bad or unknown GID is answered here instead of
    // being passed on.
    if (method == "aria2.finishMedia" || method == "aria2.retryMedia")
      return fail("The GID must be a text");
    return std::nullopt;
  }
  const std::string gid = params[0].get<std::string>();
  auto it = tasks_.find(gid);
  if (it == tasks_.end()) {
    if (method == "aria2.finishMedia" || method == "aria2.retryMedia")
      return fail("GID " + gid + " is not found");
    return std::nullopt;
  }
  return on_task(method, *it->second, params);
}

// The lock taken here is released on return, and the functions returned take it again when they
// run. Tasks may change in between, and since the functions capture this, the object must outlive
// them.
std::function<RpcOutcome(RpcOutcome)> MediaTasks::merge(const std::string& method, json& params) {
  if (!available_) return {};
  std::lock_guard lock(mutex_);
  if (method == "aria2.changeGlobalOption") {
    const json options = params.is_array() && !params.empty() ? params[0] : json();
    // Limits change only after the other side has accepted the options. This comes before the test
    // for no tasks, because later downloads use the same settings.
    return [this, options](RpcOutcome o) {
      if (!o.ok || !options.is_object()) return o;
      std::lock_guard lock(mutex_);
      if (auto v = parse_speed(text_of(options, "max-overall-download-limit")))
        settings_.overall_limit = *v;
      if (auto v = parse_speed(text_of(options, "max-download-limit"))) settings_.task_limit = *v;
      share_limits();
      return o;
    };
  }
  // Saving still runs with no tasks left, so that the state file is rewritten without the ones
  // removed.
  if (tasks_.empty() && method != "aria2.saveSession") return {};
  if (method == "aria2.tellActive") {
    json keys = params.is_array() && !params.empty() ? params[0] : json();
    return [this, keys](RpcOutcome o) {
      if (!o.ok || !o.value.is_array()) return o;
      std::lock_guard lock(mutex_);
      for (const Task* t : with_status({"active"}))
        o.value.push_back(filtered(status_json(*t), keys));
      return o;
    };
  }
  if (method == "aria2.tellWaiting" || method == "aria2.tellStopped") {
    const bool waiting = method == "aria2.tellWaiting";
    if (!params.is_array() || params.size() < 2 || !params[0].is_number_integer() ||
        !params[1].is_number_integer())
      return {};
    const std::int64_t offset = params[0].get<std::int64_t>();
    const std::int64_t num = params[1].get<std::int64_t>();
    json keys = params.size() > 2 ? params[2] : json();
    const auto mine = waiting ? with_status({"waiting", "paused"})
                              : with_status({"error", "complete", "removed"});
    if (offset < 0 || num < 0) return {};
    // The media tasks come first in the list, aria2c's after them.
    std::vector<std::string> page;
    for (std::int64_t i = offset;
         i < static_cast<std::int64_t>(mine.size()) && static_cast<std::int64_t>(page.size()) < num;
         ++i) {
      page.push_back(mine[static_cast<std::size_t>(i)]->gid);
    }
    // Shifts the request by what the media tasks cover. With 3 of them, offset 2 and count 5 take
    // one here and ask for offset 0, count 4; offset 5 and count 5 take none and ask for offset 2,
    // count 5.
    params[0] = std::max<std::int64_t>(0, offset - static_cast<std::int64_t>(mine.size()));
    params[1] = num - static_cast<std::int64_t>(page.size());
    return [this, keys, page](RpcOutcome o) {
      if (!o.ok || !o.value.is_array()) return o;
      std::lock_guard lock(mutex_);
      json out = json::array();
      for (const auto& gid : page) {
        if (auto it = tasks_.find(gid); it != tasks_.end())
          out.push_back(filtered(status_json(*it->second), keys));
      }
      for (auto& item : o.value) out.push_back(std::move(item));
      o.value = std::move(out);
      return o;
    };
  }
  if (method == "aria2.getGlobalStat") {
    return [this](RpcOutcome o) {
      if (!o.ok || !o.value.is_object()) return o;
      std::lock_guard lock(mutex_);
      // The figures are text in the reply, so they are added as numbers and written back as text:
      // "2" and 1 give "3". A missing figure counts as 0.
      const auto add_to = [&](const char* key, std::int64_t n) {
        o.value[key] = std::to_string(number_of(text_of(o.value, key, "0")) + n);
      };
      std::int64_t speed = 0;
      for (const Task* t : with_status({"active"})) speed += t->speed;
      add_to("numActive", static_cast<std::int64_t>(with_status({"active"}).size()));
      add_to("numWaiting", static_cast<std::int64_t>(with_status({"waiting", "paused"}).size()));
      const auto stopped =
          static_cast<std::int64_t>(with_status({"error", "complete", "removed"}).size());
      add_to("numStopped", stopped);
      add_to("numStoppedTotal", stopped);
      add_to("downloadSpeed", speed);
      return o;
    };
  }
  if (method == "aria2.pauseAll" || method == "aria2.forcePauseAll") {
    return [this](RpcOutcome o) {
      std::lock_guard lock(mutex_);
      // Pausing one task may let start_waiting() start another, but that one comes later in the
      // order, so the loop still reaches it.
      for (const auto& gid : std::vector<std::string>(order_)) {
        Task& t = *tasks_.at(gid);
        if (t.status == "active" || t.status == "waiting")
          (void)on_task("aria2.forcePause", t, json::array({gid}));
      }
      return o;
    };
  }
  if (method == "aria2.unpauseAll") {
    return [this](RpcOutcome o) {
      std::lock_guard lock(mutex_);
      for (const auto& gid : std::vector<std::string>(order_)) {
        Task& t = *tasks_.at(gid);
        // A probed task waits for its selection, not for the user's resume.
        if (t.status == "paused" && t.media_state != "awaiting-selection")
          (void)on_task("aria2.unpause", t, json::array({gid}));
      }
      return o;
    };
  }
  if (method == "aria2.purgeDownloadResult") {
    return [this](RpcOutcome o) {
      std::lock_guard lock(mutex_);
      // Loops over a copy because each removal erases its GID from order_.
      for (const auto& gid : std::vector<std::string>(order_)) {
        Task& t = *tasks_.at(gid);
        if (is_stopped(t.status))
          (void)on_task("aria2.removeDownloadResult", t, json::array({gid}));
      }
      return o;
    };
  }
  if (method == "aria2.saveSession") {
    return [this](RpcOutcome o) {
      if (!o.ok) return o;
      // save() reports failure, which save_locked() drops, so the client learns that nothing was
      // written.
      if (!save()) return fail("The media downloads could not be saved");
      return o;
    };
  }
  return {};
}

// --- the saved tasks ---------------------------------------------------------------------

bool MediaTasks::save() {
  // Taken here even when the caller already holds it, as through save_locked(), so mutex_ must be
  // of a kind its owner can lock again.
  std::lock_guard lock(mutex_);
  if (settings_.state_file.empty()) return true;
  json tasks = json::array();
  for (const auto& gid : order_) {
    const Task& t = *tasks_.at(gid);
    // Passwords never reach the disk, as in aria2c's session.
    json options = t.options;
    for (auto it = options.begin(); it != options.end();) {
      it = is_secret_option(it.key()) ? options.erase(it) : std::next(it);
    }
    tasks.push_back({{"gid", t.gid},
                     {"url", t.url},
                     {"options", std::move(options)},
                     {"status", t.status},
                     {"mediaState", t.media_state},
                     {"protocol", t.protocol},
                     {"live", t.live},
                     {"duration", t.duration},
                     {"tracks", t.tracks},
                     {"error", t.error},
                     {"errorCode", t.error_code},
                     {"path", t.path.string()},
                     {"length", t.length},
                     {"probeOnly", t.probe_only},
                     {"probed", t.probed}});
  }
  const std::string text = json{{"version", 1}, {"tasks", std::move(tasks)}}.dump();
  // Written beside the state file, synced and then renamed over it, so a failure on the way leaves
  // the previous state file in place. The mode lets only the owner read it.
  const std::string tmp = settings_.state_file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, since a cut JSON text could not be read back.
  bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  good = ::fsync(fd) == 0 && good;
  ::close(fd);
  if (!good || ::rename(tmp.c_str(), settings_.state_file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    if (log_ != nullptr) log_->warn("media: cannot save the media downloads");
    return false;
  }
  return true;
}

void MediaTasks::save_locked() {
  (void)save();
}

void MediaTasks::load() {
  // With no state file set, or no usable worker, nothing is restored; a file that does not exist
  // is normal and passes without a log line.
  if (!available_ || settings_.state_file.empty()) return;
  std::ifstream in(settings_.state_file, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  const json doc = json::parse(ss.str(), nullptr, false);
  if (!doc.is_object() || !doc["tasks"].is_array()) {
    if (log_ != nullptr) log_->warn("media: the saved media downloads are unreadable");
    return;
  }
  std::lock_guard lock(mutex_);
  for (const auto& s : doc["tasks"]) {
    if (!s.is_object()) continue;
    const std::string gid = text_of(s, "gid");
    // Entries with a malformed GID or one already held are skipped, which keeps order_ free of
    // duplicates. Progress figures are not in the file and start from 0 again.
    if (!valid_gid(gid) || tasks_.contains(gid)) continue;
    auto t = std::make_unique<Task>();
    t->gid = gid;
    t->url = text_of(s, "url");
    t->options = s.value("options", json::object());
    t->status = text_of(s, "status", "paused");
    t->media_state = text_of(s, "mediaState");
    t->protocol = text_of(s, "protocol");
    t->live = text_of(s, "live", "false");
    t->duration = text_of(s, "duration", "0");
    t->tracks = s.value("tracks", json::array());
    t->error = text_of(s, "error");
    t->error_code = text_of(s, "errorCode");
    t->path = text_of(s, "path");
    t->length = text_of(s, "length", "0");
    t->probe_only = s.value("probeOnly", false);
    t->probed = s.value("probed", false);
    order_.push_back(gid);
    tasks_.emplace(gid, std::move(t));
  }
  // What was running when the engine ended starts again: an inspection from
  // the beginning, a download from where its pieces reach.
  for (const auto& gid : order_) {
    Task& t = *tasks_.at(gid);
    if (t.status == "active" && t.probe_only) {
      start_worker(t, true);
    } else if (t.status == "active") {
      // Running downloads go back to the queue instead of starting directly, so start_waiting()
      // applies the limit on parallel downloads to them too.
      t.status = "waiting";
    }
  }
  start_waiting();
  if (log_ != nullptr && !order_.empty())
    log_->info("media: brought back " + std::to_string(order_.size()) + " media downloads");
}

}  // namespace vantoro::media
