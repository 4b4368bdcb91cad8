/*
 * Sends records from the logging facade into a size-limited file and gets fatal errors recorded
 * before the process ends. install_app_logger publishes an AppLogger through g_logger; from then
 * on logger_enabled filters, logger_sink formats, and append_line writes under the file's mutex,
 * rotating first when the limit would be passed. Methods ending in _locked expect that mutex to be
 * held. Uncaught exceptions and fatal_error report through the facade and may allocate, whereas a
 * fatal signal writes straight to the descriptor, without the lock, from data that
 * install_panic_hook prepared. g_fatal_reported is shared by these paths and lets the first one
 * report.
 */
#include "app/logging.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "app/library_logs.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/private_files.h"

namespace kestrune::logging {

namespace {

// rotated_log_name spells out both parts again in its format string, so a change here must be made
// there too, or list_rotated_logs no longer finds the files that rotation makes.
constexpr std::string_view kRotatedPrefix = "kestrune_";
constexpr std::string_view kRotatedSuffix = ".log";

// Writes all of `data`, retrying on EINTR and short writes. False on failure.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // EINTR means that nothing was written yet, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::chrono::system_clock::time_point now_of(const WallClock& clock) {
  // Calling an empty std::function would throw bad_function_call, so an unset clock falls back to
  // the system clock.
  return clock ? clock() : std::chrono::system_clock::now();
}

bool is_rotated_name(std::string_view name) {
  // The length test keeps the substr length in list_rotated_logs from wrapping below zero. The
  // live name "kestrune.log" fails on the prefix, because it has no underscore.
  return name.size() >= kRotatedPrefix.size() + kRotatedSuffix.size() &&
         name.starts_with(kRotatedPrefix) && name.ends_with(kRotatedSuffix);
}

}  // namespace

// --- rotation ------------------------------------------------------------------

std::string rotated_log_name(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // UTC and zero-padded fields let the names sort by time, even across a daylight saving change.
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("kestrune_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::vector<fs::path> list_rotated_logs(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  // The error_code forms do not throw: a directory that cannot be opened gives an empty list, and
  // an error midway ends the walk with what was found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_rotated_name(name)) continue;
    // The time stamps between prefix and suffix sort chronologically byte by byte.
    found.emplace_back(name.substr(kRotatedPrefix.size(),
                                   name.size() - kRotatedPrefix.size() - kRotatedSuffix.size()),
                       it->path());
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& [key, path] : found) out.push_back(std::move(path));
  return out;
}

RotatingLogFile::RotatingLogFile(Options options)
    : options_(std::move(options)), live_path_(options_.dir / kLiveLogName) {}

RotatingLogFile::~RotatingLogFile() {
  close();
}

Result<std::unique_ptr<RotatingLogFile>> RotatingLogFile::open(Options options) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<RotatingLogFile> file(new RotatingLogFile(std::move(options)));
  // The log names the user's downloads: the directory is 0700, the files 0600.
  if (auto made = make_private_dir(file->options_.dir); !made) {
    return fail(AppError::io(fmt::format("failed to create log directory {}: {}",
                                         file->options_.dir.string(), made.error().text())));
  }
  std::lock_guard lk(file->mutex_);
  if (!file->open_live_locked()) {
    return fail(AppError::io(fmt::format("failed to open log file {}: {}",
                                         file->live_path_.string(), std::strerror(errno))));
  }
  struct stat st {};
  // A file already at the limit is rotated before the first append. If the reopening in
  // rotate_locked fails, the object is still returned with descriptor -1, and append_line tries to
  // open the file again.
  if (::fstat(file->fd_.load(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) >= file->options_.limit_bytes) {
    file->rotate_locked();
  }
  return file;
}

bool RotatingLogFile::open_live_locked() {
  // O_APPEND puts each write at the current end, also after the file was emptied from outside.
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(live_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  fd_.store(fd, std::memory_order_release);
  return fd >= 0;
}

void RotatingLogFile::close_live_locked() {
  // The -1 is stored before the close, so that emergency_fd stops handing out a number the system
  // may soon give to another file.
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
}

void RotatingLogFile::rotate_locked() {
  close_live_locked();
  // Make room first, so the newest three survive the move below.
  auto rotated = list_rotated_logs(options_.dir);
  std::error_code ec;
  // Deletes from the oldest end until two are left, which with the file moved below makes three.
  // With five rotated files, i = 0, 1 and 2 are removed, since 5, 4 and 3 exceed 2. With two or
  // fewer the loop does not run.
  for (std::size_t i = 0; rotated.size() - i > kKeptRotatedLogs - 1; ++i) {
    fs::remove(rotated[i], ec);
  }
  const fs::path target = options_.dir / rotated_log_name(now_of(options_.now));
  // Names have a resolution of one second, so a second rotation within that second meets its own
  // target, and rename would silently replace it. The earlier file moves to ".bak", which
  // is_rotated_name does not match. symlink_status also notices a dangling link.
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(target, fs::path(target).concat(".bak"), ec);
  }
  // The outcome is not checked: after a successful move the next call creates a fresh file,
  // otherwise it goes on appending to the old one.
  fs::rename(live_path_, target, ec);
  open_live_locked();
}

void RotatingLogFile::append_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  // Line and line feed share one buffer, so one write normally carries the whole record. Building
  // it before taking the lock keeps the locked part short.
  buffer.append(line).push_back('\n');

  std::lock_guard lk(mutex_);
  if (closed_) return;
  int fd = fd_.load(std::memory_order_acquire);
  struct stat st {};
  // Someone may have emptied or removed the file behind us (clearing the log):
  // take the size from the file itself, and start a new file for a removed one.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
    close_live_locked();
    fd = -1;
  }
  if (fd < 0) {
    if (!open_live_locked()) return;
    fd = fd_.load(std::memory_order_acquire);
    // st may still describe the removed file, so the size is read again. If that fails, 0 means
    // that no rotation is tried.
    if (::fstat(fd, &st) != 0) st.st_size = 0;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // With a limit of 100 and a file of 90 bytes, a 10-byte buffer still fits, while 11 bytes rotate
  // first. An empty file is never rotated, so a single line longer than the limit is written
  // whole.
  if (size > 0 && size + buffer.size() > options_.limit_bytes) {
    rotate_locked();
    fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) return;
  }
  (void)write_all(fd, buffer.data(), buffer.size());
}

void RotatingLogFile::flush() {
  std::lock_guard lk(mutex_);
}

void RotatingLogFile::close() {
  std::lock_guard lk(mutex_);
  // Without this flag append_line would take the descriptor -1 for a file to reopen, and a late
  // writer would bring the closed log back.
  closed_ = true;
  close_live_locked();
}

// --- the application logger ------------------------------------------------------

namespace {

struct AppLogger {
  std::unique_ptr<RotatingLogFile> file;
  log_policy::LogLevelControl level;
};

// Null while no logger is installed. The acquire loads pair with the exchange at installation, so
// a reader that sees the pointer also sees the finished AppLogger.
std::atomic<AppLogger*> g_logger{nullptr};
// Loggers stay allocated after they are replaced, so a thread still writing
// through an old pointer finds a closed file rather than freed memory.
std::mutex g_loggers_mutex;
std::vector<std::unique_ptr<AppLogger>> g_loggers;

bool logger_enabled(log::Level level, std::string_view target) {
  const AppLogger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && log_policy::record_admitted(target, level, logger->level.level());
}

void logger_sink(log::Level level, std::string_view target, std::string_view message,
                 log::Fields&& fields) {
  // The level is not tested here, that is logger_enabled's part. The pointer is loaded anew,
  // because the logger may have been replaced or removed since that test.
  AppLogger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const std::string line = log_policy::format_log_record(log_policy::LogRecord{
      .level = level, .target = target, .message = message, .fields = &fields});
  logger->file->append_line(line);
}

void logger_flush() {
  if (AppLogger* logger = g_logger.load(std::memory_order_acquire)) logger->file->flush();
}

}  // namespace

Result<void> install_app_logger(const LoggerOptions& options, log_policy::LogLevelControl level) {
  // Opening comes first, so a failure leaves the logger already in place untouched.
  auto file = RotatingLogFile::open(RotatingLogFile::Options{
      .dir = options.log_dir, .limit_bytes = options.rotate_bytes, .now = options.now});
  if (!file) return fail(file.error());
  auto logger = std::make_unique<AppLogger>(AppLogger{std::move(*file), std::move(level)});
  std::lock_guard lk(g_loggers_mutex);
  AppLogger* previous = g_logger.exchange(logger.get(), std::memory_order_acq_rel);
  g_loggers.push_back(std::move(logger));
  log::install_sink(&logger_sink, &logger_enabled, &logger_flush);
  // Closed only after the new logger is published and owned by g_loggers. A thread still holding
  // the old pointer then has its line dropped by closed_.
  if (previous != nullptr) previous->file->close();
  library_logs::forward_glib_logs();
  return {};
}

void uninstall_app_logger() {
  std::lock_guard lk(g_loggers_mutex);
  // The facade is detached before the file is closed. The AppLogger itself stays in g_loggers.
  log::install_sink(nullptr, nullptr, nullptr);
  if (AppLogger* previous = g_logger.exchange(nullptr, std::memory_order_acq_rel)) {
    previous->file->close();
  }
}

void flush_app_logger() {
  log::flush();
}

// --- early log -------------------------------------------------------------------

void write_early_log_line(std::string_view message) {
  write_early_log_line(message, user_data_dir(process_env()), stderr);
}

void write_early_log_line(std::string_view message, const std::optional<fs::path>& data_dir,
                          std::FILE* err) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(err, "[kestrune] %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(err);
  if (!data_dir) return;
  const fs::path dir = *data_dir / kAppIdentifier / "logs";
  (void)make_private_dir(dir);
  // This path opens and closes the file itself, outside RotatingLogFile, so no size limit or
  // rotation applies to it.
  const int fd =
      ::open((dir / kLiveLogName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  // The inner "][" closes the date and opens the time; the format below adds the outer brackets,
  // giving for example "[2024-03-01][12:00:00]".
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d][%H:%M:%S", &tm);
  const std::string line = fmt::format("[{}][INFO][gpu_guard] {}\n", stamp, message);
  (void)write_all(fd, line.data(), line.size());
  ::close(fd);
}

// --- backtraces ------------------------------------------------------------------

std::string capture_backtrace(int skip_frames) {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  // Frame 0 is this function, hence the + 1. With skip_frames = 1 the output starts at frames[2],
  // and the printed number n still starts at 0.
  for (int i = skip_frames + 1, n = 0; i < count; ++i, ++n) {
    std::string text = symbols != nullptr ? symbols[i] : fmt::format("{}", frames[i]);
    // "module(mangled+0x1f) [0xaddr]": show the demangled name.
    const auto open = text.find('(');
    const auto plus = text.find('+', open == std::string::npos ? 0 : open);
    // A frame without a symbol name, such as "module(+0x1f)", has plus right after open and keeps
    // its text.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = text.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) text.replace(open + 1, plus - open - 1, demangled);
      std::free(demangled);
    }
    if (!out.empty()) out += '\n';
    out += fmt::format("{:>4}: {}", n, text);
  }
  // backtrace_symbols returns the array and its texts as one allocation, so the single strings
  // must not be freed.
  std::free(symbols);
  return out;
}

// --- fatal errors ----------------------------------------------------------------

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<bool> g_hook_installed{false};
// Set by the first path that reports a fatal error, so the SIGABRT that
// follows an uncaught exception is not reported twice.
std::atomic<bool> g_fatal_reported{false};
std::terminate_handler g_previous_terminate = nullptr;
// Indexed by signal number, so that on_fatal_signal can restore the action it replaced.
struct sigaction g_previous_actions[NSIG];
// Prepared at installation, because the signal path may not allocate.
const char* g_run_id = nullptr;
long g_utc_offset_seconds = 0;

std::string describe_current_exception() {
  const std::exception_ptr ep = std::current_exception();
  if (!ep) return "terminate called without an active exception";
  std::string type = "unknown";
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
    type = status == 0 && demangled != nullptr ? demangled : info->name();
    std::free(demangled);
  }
  // An exception_ptr gives no access to its object, so it is thrown again here to reach what().
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return fmt::format("terminate called after throwing an instance of '{}': {}", type, e.what());
  } catch (...) {
    return fmt::format("terminate called after throwing an instance of '{}'", type);
  }
}

void on_terminate() {
  if (!g_fatal_reported.exchange(true)) panic_hook(describe_current_exception());
  // The default handler aborts, which raises SIGABRT; on_fatal_signal then finds g_fatal_reported
  // set and only hands over. The abort below covers a previous handler that returns.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// --- async-signal-safe line building -------------------------------------------------

class SignalLine {
 public:
  void put(std::string_view s) {
    for (char c : s) put_char(c);
  }
  void put_char(char c) {
    // Characters beyond the buffer are dropped, since growing it would need an allocation.
    if (size_ < sizeof buf_) buf_[size_++] = c;
  }
  void put_number(unsigned long long v, unsigned base, int width) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are printed in reverse. For 7 with base 10 and width 2 the
    // array holds '7', '0' and prints "07". The do loop gives 0 one digit.
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0) put_char(digits[--n]);
  }
  void clear() { size_ = 0; }
  [[nodiscard]] const char* data() const { return buf_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  char buf_[8192];
  std::size_t size_ = 0;
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Local time from the offset taken at installation (a DST change since then
// shows in the offset; good enough for a dying process).
void put_timestamp(SignalLine& line) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long long local = static_cast<long long>(ts.tv_sec) + g_utc_offset_seconds;
  long long days = local / 86400;
  long long secs = local % 86400;
  // C++ division rounds toward zero. A local time of -3600 gives day 0 and -3600 seconds,
  // corrected to day -1 and 82800 seconds, which is 23:00 on the day before.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  days += 719468;
  // Years are counted from 1 March here, which puts the leap day last. For 1970-01-01, days is
  // 719468, giving era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and year
  // 369 + 1600 + 1 = 1970.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  line.put_number(static_cast<unsigned long long>(year), 10, 4);
  line.put_char('-');
  line.put_number(static_cast<unsigned long long>(month), 10, 2);
  line.put_char('-');
  line.put_number(static_cast<unsigned long long>(day), 10, 2);
  line.put_char('T');
  line.put_number(static_cast<unsigned long long>(secs / 3600), 10, 2);
  line.put_char(':');
  line.put_number(static_cast<unsigned long long>(secs / 60 % 60), 10, 2);
  line.put_char(':');
  line.put_number(static_cast<unsigned long long>(secs % 60), 10, 2);
  line.put_char('.');
  line.put_number(static_cast<unsigned long long>(ts.tv_nsec / 1000), 10, 6);
  // In minutes: 19800 seconds give 330 and print "+05:30", while -12600 give -210 and print
  // "-03:30".
  const long offset = g_utc_offset_seconds / 60;
  line.put_char(offset < 0 ? '-' : '+');
  const long abs_offset = offset < 0 ? -offset : offset;
  line.put_number(static_cast<unsigned long long>(abs_offset / 60), 10, 2);
  line.put_char(':');
  line.put_number(static_cast<unsigned long long>(abs_offset % 60), 10, 2);
}

void report_fatal_signal(int sig) {
  AppLogger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || logger->level.level() == log::Level::Off) return;
  // The interrupted thread may itself hold the file's mutex, so locking here could hang the
  // process. The descriptor is read atomically instead, and no rotation takes place.
  const int fd = logger->file->emergency_fd();
  if (fd < 0) return;
  void* frames[48];
  const int count = ::backtrace(frames, 48);

  static SignalLine line;  // static: kept off the (possibly small) signal stack
  line.clear();
  line.put("{\"timestamp\":\"");
  put_timestamp(line);
  line.put("\",\"level\":\"ERROR\",\"source\":\"kestrune\",\"target\":\"panic\",\"run_id\":\"");
  line.put(g_run_id != nullptr ? g_run_id : "");
  line.put("\",\"message\":\"fatal signal ");
  line.put(signal_name(sig));
  line.put(" (");
  line.put_number(static_cast<unsigned long long>(sig), 10, 1);
  line.put(")\",\"fields\":{\"backtrace\":\"");
  // Addresses only: symbolising allocates. Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    // Writes a backslash and an 'n', not a line feed, so the record stays on one line and a JSON
    // reader restores the break.
    if (i > 1) line.put("\\n");
    line.put("0x");
    line.put_number(reinterpret_cast<std::uintptr_t>(frames[i]), 16, 1);
  }
  line.put("\",\"event\":\"panic\"}}\n");
  (void)write_all(fd, line.data(), line.size());
  ::fsync(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void* /*context*/) {
  // The signal stays blocked while its handler runs, so the raise below takes effect on return,
  // when the previous action is back in place.
  if (!g_fatal_reported.exchange(true)) report_fatal_signal(sig);
  // Hand over to whoever handled the signal before (default: end the process).
  ::sigaction(sig, &g_previous_actions[sig], nullptr);
  // A fault re-occurs when the handler returns; a sent signal must be sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

void panic_hook(std::string_view description) {
  // The 1 leaves panic_hook itself out of the backtrace, in addition to capture_backtrace.
  log::error("panic", description, {{"event", "panic"}, {"backtrace", capture_backtrace(1)}});
  log::flush();
}

void install_panic_hook() {
  // A second installation would save our own handlers as the previous ones, and handing over would
  // then lead back to them.
  if (g_hook_installed.exchange(true)) return;
  g_run_id = log_policy::compute_run_id().c_str();
  {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // localtime_r is not async-signal-safe, so put_timestamp relies on this stored offset.
    g_utc_offset_seconds = tm.tm_gmtoff;
  }
  // The first backtrace() loads the unwinder, which allocates: do it now.
  void* warm[2];
  (void)::backtrace(warm, 2);

  // A stack overflow leaves no stack to run the handler on: give this thread
  // a spare one unless someone (a sanitizer) already did.
  static char alternate_stack[64 * 1024];
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t spare{};
    spare.ss_sp = alternate_stack;
    spare.ss_size = sizeof alternate_stack;
    ::sigaltstack(&spare, nullptr);
  }

  g_previous_terminate = std::set_terminate(&on_terminate);
  struct sigaction action {};
  action.sa_sigaction = &on_fatal_signal;
  // SA_ONSTACK makes the handler use the spare stack, and SA_SIGINFO supplies the si_code that
  // on_fatal_signal tests.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, &g_previous_actions[sig]);
}

void fatal_error(std::string_view message, std::source_location where) {
  const std::string description = fmt::format("panicked at {}:{}:{}: {}", where.file_name(),
                                              where.line(), where.column(), message);
  // The flag is set only when the hook is installed, because the exchange is not reached
  // otherwise.
  if (g_hook_installed.load() && !g_fatal_reported.exchange(true)) panic_hook(description);
  std::fprintf(stderr, "[kestrune] %s\n", description.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers, which could depend on the broken invariant.
  std::_Exit(101);
}

}  // namespace kestrune::logging
