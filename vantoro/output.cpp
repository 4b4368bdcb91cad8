/*
 * Turns the raw bytes of aria2c's output into cleaned lines and decides where each one goes. feed
 * cuts the stream at line feeds and keeps an incomplete tail for the next call; finish must be
 * called at the end to deliver that tail. Each line is stripped of terminal controls before it is
 * classified, because the classifier compares characters at fixed positions. One flag carries over
 * between lines, so that a continuation line follows the record before it.
 */
#include "output.h"

#include <cctype>

#include "net/text.h"

namespace vantoro {
namespace {

// The length check comes first, so a line that is too short simply fails to match.
bool digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool at(std::string_view s, std::size_t pos, char c) {
  return pos < s.size() && s[pos] == c;
}

// "HH:MM:SS" at pos.
bool clock_at(std::string_view s, std::size_t pos) {
  return digits(s, pos, 2) && at(s, pos + 2, ':') && digits(s, pos + 3, 2) && at(s, pos + 5, ':') &&
         digits(s, pos + 6, 2);
}

}  // namespace

std::string strip_terminal_controls(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  // Works on the shared index i and leaves it just past the terminator. An unterminated string
  // swallows the rest of the line.
  const auto skip_to_string_terminator = [&] {
    // OSC, DCS, SOS, PM and APC run until BEL or ESC backslash.
    while (i < in.size()) {
      if (in[i] == '\x07') {
        ++i;
        return;
      }
      if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '\\') {
        i += 2;
        return;
      }
      ++i;
    }
  };
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == 0x1b) {
      ++i;
      if (i >= in.size()) break;
      const char kind = in[i++];
      // For example ESC [1;31m before a word is removed whole: the loop passes "1;31" and the step
      // after it consumes the final "m".
      if (kind == '[') {
        // Control sequence: parameter and intermediate bytes, then one final byte.
        while (i < in.size() && !(in[i] >= 0x40 && in[i] <= 0x7e)) ++i;
        if (i < in.size()) ++i;
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        skip_to_string_terminator();
      } else {
        // Other escape sequences: intermediates, then a final byte (already consumed
        // when there were no intermediates).
        if (kind >= 0x20 && kind <= 0x2f) {
          while (i < in.size() && in[i] >= 0x20 && in[i] <= 0x2f) ++i;
          if (i < in.size()) ++i;
        }
      }
      continue;
    }
    // Tabs and carriage returns go too, which takes care of lines ending in CR LF. Bytes from 0x80
    // up are kept, so UTF-8 text survives.
    if (c < 0x20 || c == 0x7f) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

LineKind classify_aria2c_line(std::string_view s) {
  bool blank = true;
  for (char c : s) {
    if (c != ' ') {
      blank = false;
      break;
    }
  }
  if (blank) return LineKind::Blank;
  // "YYYY-MM-DD HH:MM:SS.ffffff [LEVEL]"
  if (digits(s, 0, 4) && at(s, 4, '-') && digits(s, 5, 2) && at(s, 7, '-') && digits(s, 8, 2) &&
      at(s, 10, ' ') && clock_at(s, 11)) {
    return LineKind::LogRecord;
  }
  // "MM/DD HH:MM:SS [LEVEL]"
  if (digits(s, 0, 2) && at(s, 2, '/') && digits(s, 3, 2) && at(s, 5, ' ') && clock_at(s, 6) &&
      at(s, 14, ' ') && at(s, 15, '[')) {
    return LineKind::ConsoleRecord;
  }
  return LineKind::Continuation;
}

// Lowercases first, so the needles must be written in lowercase.
bool is_bind_failure_line(std::string_view line) {
  const std::string s = kestrune::net::ascii_lowercase(line);
  const auto has = [&](std::string_view needle) { return s.find(needle) != std::string::npos; };
  if (has("rpc")) return false;
  return has("failed to bind tcp port") || has("failed to bind udp port") ||
         has("errors occurred while binding port") ||
         (has("listen") && has("address already in use"));
}

void Aria2cOutputSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      // Bounds the memory a stream without line feeds can take. The rest of such a line is then
      // classified as a line of its own.
      if (pending_.size() >= kMaxLine) {
        line(pending_);
        pending_.clear();
      }
      return;
    }
    // A line that lies whole within this chunk is passed on without copying it into pending_. Fed
    // "ab" and then "c\nd", the splitter emits "abc" and keeps "d".
    if (pending_.empty()) {
      line(bytes.substr(0, nl));
    } else {
      pending_.append(bytes.substr(0, nl));
      line(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

void Aria2cOutputSplitter::finish() {
  if (!pending_.empty()) line(pending_);
  pending_.clear();
}

// The sink gets a view of a local string, valid just for the duration of the call. Blank lines
// leave the flag as it is, so a continuation after one still belongs to the earlier record.
void Aria2cOutputSplitter::line(std::string_view raw) {
  const std::string clean = strip_terminal_controls(raw);
  switch (classify_aria2c_line(clean)) {
    case LineKind::Blank:
      return;
    case LineKind::LogRecord:
      in_console_record_ = false;
      sink_.log_line(clean);
      return;
    case LineKind::ConsoleRecord:
      in_console_record_ = true;
      if (is_bind_failure_line(clean)) sink_.bind_failure(clean);
      return;
    case LineKind::Continuation:
      // Before the first record the flag is false, so unrecognised text at the start reaches the
      // log.
      if (!in_console_record_) sink_.log_line(clean);
      return;
  }
}

}  // namespace vantoro
