#pragma once
// aria2c's standard output, read line by line. With log=- it interleaves its
// log records ("2024-05-01 10:00:00.123456 [INFO] [File.cc:12] text", possibly
// followed by continuation lines) with console records ("05/01 10:00:00 [ERROR]
// text") that repeat the errors. The log records go to vantoro.log; console
// records are only looked at for bind failures, which the program's output
// reader expects on the adapter's standard output.

#include <string>
#include <string_view>

namespace vantoro {

enum class LineKind { LogRecord, ConsoleRecord, Continuation, Blank };

// Removes ECMA-48 escape and control sequences and every control character.
[[nodiscard]] std::string strip_terminal_controls(std::string_view line);

[[nodiscard]] LineKind classify_aria2c_line(std::string_view clean_line);

// The bind-failure test of the program's output reader, minus lines about RPC
// (the adapter's internal RPC port is its own business).
[[nodiscard]] bool is_bind_failure_line(std::string_view clean_line);

// Feeds raw pipe bytes in; calls the sink once per decided line.
class Aria2cOutputSplitter {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void log_line(std::string_view line) = 0;      // goes to vantoro.log
    virtual void bind_failure(std::string_view line) = 0;  // echoed on standard output
  };

  explicit Aria2cOutputSplitter(Sink& sink) : sink_(sink) {}
  void feed(std::string_view bytes);
  void finish();  // flushes a last line without a line feed

 private:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  void line(std::string_view raw);

  Sink& sink_;
  std::string pending_;
  bool in_console_record_ = false;
};

}  // namespace vantoro
