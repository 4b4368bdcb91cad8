/*
 * Follows the output of one engine process from its spawn to its end. A coroutine takes events
 * from the process stream in order: stderr lines are redacted, logged and remembered in
 * EngineState, while stdout lines are stripped of terminal controls and searched for port bind
 * failures, which start a conflict watcher. The termination event ends the loop, releases the
 * process handle, detaches the RPC client and, after a crash, starts the crash watcher. The
 * generation number given at the spawn ties the reader to its process: once EngineState has moved
 * on to another generation, a termination is only logged.
 */
#include "engine/output.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/log.h"
#include "app/runtime.h"
#include "aria2/rpc.h"
#include "engine/process.h"
#include "engine/recovery.h"
#include "engine/state.h"
#include "net/text.h"
#include "net/url.h"

namespace kestrune::engine {
namespace {

// --- UTF-8 code points (the input is valid UTF-8) -----------------------------

void append_utf8(std::string& out, char32_t c) {
  // The inverse of next_code_point. U+20AC takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02,
  // 0x80 | 0x2C, that is E2 82 AC.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one code point at `i` (valid UTF-8 assumed; a stray byte is taken as is).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // At least one byte is consumed per call, so a loop over the text ends. Decoding matters for the
  // C1 controls: U+009B arrives as the bytes C2 9B, and (0x02 << 6) | 0x1B gives 0x9B again.
  const auto b = static_cast<unsigned char>(s[i++]);
  int extra = 0;
  char32_t c = b;
  if (b >= 0xF0) {
    extra = 3;
    c = b & 0x07;
  } else if (b >= 0xE0) {
    extra = 2;
    c = b & 0x0F;
  } else if (b >= 0xC0) {
    extra = 1;
    c = b & 0x1F;
  }
  // The length check keeps a sequence cut off at the end of the text from reading past it.
  for (int k = 0; k < extra && i < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return c;
}

// --- the VT500-series parser states, as far as they decide what is printed ---

enum class Vt {
  // The only state whose characters reach the result; the others consume theirs.
  Ground,
  Escape,
  EscapeIntermediate,
  // Differs from CsiParam in one point: a marker from 0x3C to 0x3F, such as the ? in ESC [ ? 25 l,
  // is accepted only as the first character.
  CsiEntry,
  CsiParam,
  CsiIntermediate,
  CsiIgnore,
  DcsEntry,
  DcsParam,
  DcsIntermediate,
  DcsPassthrough,
  DcsIgnore,
  OscString,
  SosPmApcString,
};

bool in_range(char32_t c, char32_t lo, char32_t hi) {
  return c >= lo && c <= hi;
}

bool is_string_state(Vt s) {
  // The DCS entry, parameter and intermediate states are left out, because their characters still
  // decide where the payload begins.
  return s == Vt::DcsPassthrough || s == Vt::DcsIgnore || s == Vt::OscString ||
         s == Vt::SosPmApcString;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// --- redaction ---------------------------------------------------------------

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool ends_url(char c) {
  // Other punctuation, such as a comma or a closing parenthesis, stays part of the URL, so a query
  // value containing it is hidden whole.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

// The URL `url` (scheme and "://" included) with user information and query hidden.
std::string redact_url(std::string_view url, std::size_t authority_start) {
  std::string out(url.substr(0, authority_start));
  std::string_view rest = url.substr(authority_start);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The last @ of the authority counts, so a password that itself contains an @ is hidden
  // completely. The @ stays in the output after the asterisks.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += "***";
    authority.remove_prefix(at);
  }
  out += authority;
  if (authority_end == std::string_view::npos) return out;
  rest.remove_prefix(authority_end);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const auto hash = rest.find('#', q);
    out += rest.substr(0, q);
    out += "?***";
    if (hash != std::string_view::npos) out += rest.substr(hash);
  } else {
    out += rest;
  }
  return out;
}

}  // namespace

// Runs a small state machine over the decoded text and keeps only what Ground prints. For ESC [ 31
// m red, the [ leads to CsiEntry, the digits to CsiParam and the m back to Ground, leaving "red"
// without its colour code. The checks that hold in any state come before the switch, so a new
// control breaks off an unfinished sequence. A sequence still open at the end of the text has
// swallowed the rest.
std::string strip_terminal_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Vt state = Vt::Ground;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_code_point(text, i);

    // Transitions from anywhere.
    if (c == 0x1B) {
      // This also ends a string closed by ESC and a backslash: ESC leaves the string state, and
      // the backslash then takes Escape back to Ground.
      state = Vt::Escape;
      continue;
    }
    if (c == 0x18 || c == 0x1A || c == 0x9C) {  // CAN, SUB, ST
      state = Vt::Ground;
      continue;
    }
    if (c == 0x90) {
      state = Vt::DcsEntry;
      continue;
    }
    if (c == 0x9B) {
      state = Vt::CsiEntry;
      continue;
    }
    if (c == 0x9D) {
      state = Vt::OscString;
      continue;
    }
    if (c == 0x98 || c == 0x9E || c == 0x9F) {
      state = Vt::SosPmApcString;
      continue;
    }
    if (in_range(c, 0x80, 0x9F)) {  // the other C1 controls execute and return to ground
      state = Vt::Ground;
      continue;
    }
    // xterm ends an OSC string with BEL as well.
    if (c == 0x07 && state == Vt::OscString) {
      state = Vt::Ground;
      continue;
    }
    // Strings swallow everything up to their terminator.
    if (is_string_state(state)) continue;
    // C0 controls execute in every other state: only a line feed in ground text stays.
    if (c < 0x20) {
      if (c == '\n' && state == Vt::Ground) out.push_back('\n');
      continue;
    }
    if (c == 0x7F) continue;

    switch (state) {
      case Vt::Ground:
        append_utf8(out, c);
        break;
      case Vt::Escape:
        if (in_range(c, 0x20, 0x2F)) {
          state = Vt::EscapeIntermediate;
        } else if (c == '[') {
          state = Vt::CsiEntry;
        } else if (c == ']') {
          state = Vt::OscString;
        } else if (c == 'P') {
          state = Vt::DcsEntry;
        } else if (c == 'X' || c == '^' || c == '_') {
          state = Vt::SosPmApcString;
        } else {
          state = Vt::Ground;  // final character (or anything else): the sequence ends
        }
        break;
      case Vt::EscapeIntermediate:
        if (!in_range(c, 0x20, 0x2F)) state = Vt::Ground;
        break;
      case Vt::CsiEntry:
      case Vt::CsiParam:
        // A final character ends the sequence and is dropped with it. A character beyond ASCII
        // ends it too, so that a broken sequence does not swallow the text that follows.
        if (in_range(c, 0x40, 0x7E) || c > 0x7F) {
          state = Vt::Ground;
        } else if (in_range(c, 0x20, 0x2F)) {
          state = Vt::CsiIntermediate;
        } else if (c == ':' || (state == Vt::CsiParam && in_range(c, 0x3C, 0x3F))) {
          // A malformed sequence is still consumed up to its final character instead of being
          // printed from here on.
          state = Vt::CsiIgnore;
        } else {
          state = Vt::CsiParam;
        }
        break;
      case Vt::CsiIntermediate:
        if (in_range(c, 0x40, 0x7E) || c > 0x7F) {
          state = Vt::Ground;
        } else if (in_range(c, 0x30, 0x3F)) {
          state = Vt::CsiIgnore;
        }
        break;
      case Vt::CsiIgnore:
        if (in_range(c, 0x40, 0x7E) || c > 0x7F) state = Vt::Ground;
        break;
      case Vt::DcsEntry:
      case Vt::DcsParam:
        if (in_range(c, 0x40, 0x7E) || c > 0x7F) {
          // Unlike in a CSI sequence, the final character opens the payload here, which lasts
          // until a control handled above the switch ends it.
          state = Vt::DcsPassthrough;
        } else if (in_range(c, 0x20, 0x2F)) {
          state = Vt::DcsIntermediate;
        } else if (c == ':' || (state == Vt::DcsParam && in_range(c, 0x3C, 0x3F))) {
          state = Vt::DcsIgnore;
        } else {
          state = Vt::DcsParam;
        }
        break;
      case Vt::DcsIntermediate:
        if (in_range(c, 0x40, 0x7E) || c > 0x7F) {
          state = Vt::DcsPassthrough;
        } else if (in_range(c, 0x30, 0x3F)) {
          state = Vt::DcsIgnore;
        }
        break;
      default:
        // Just the string states would come here, and the check above the switch has already
        // skipped their characters.
        break;
    }
  }
  return out;
}

// Matches lower-cased phrases, and the order of the tests decides. A line mentioning rpc is
// dropped first, whatever else it says. Then it must look like a bind failure, and only after that
// is the protocol chosen: "ed2k: Failed to bind UDP port 5000" gives Ed2kUdp, and the same line
// with TCP gives Ed2k.
std::optional<port_guard::PortKind> classify_engine_stdout_line(std::string_view line) {
  const std::string lower = net::ascii_lowercase(line);
  if (contains(lower, "rpc")) return std::nullopt;
  const bool bind_failure =
      contains(lower, "failed to bind tcp port") || contains(lower, "failed to bind udp port") ||
      contains(lower, "errors occurred while binding port") ||
      (contains(lower, "listen") && contains(lower, "address already in use"));
  if (!bind_failure) return std::nullopt;
  if (contains(lower, "dht") || contains(lower, "bittorrent") || contains(lower, "btsetup")) {
    return port_guard::PortKind::Bt;
  }
  if (contains(lower, "ed2k")) {
    return contains(lower, "udp") ? port_guard::PortKind::Ed2kUdp : port_guard::PortKind::Ed2k;
  }
  // A failure to listen that names no protocol counts as BitTorrent; a bind failure without that
  // word stays unclassified.
  if (contains(lower, "listen")) return port_guard::PortKind::Bt;
  return std::nullopt;
}

std::string redact_engine_output_line(std::string_view line) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  for (;;) {
    const auto sep = line.find("://", search);
    const auto magnet = line.find("magnet:?", search);
    std::size_t scheme_start = 0;
    std::size_t authority_start = 0;
    if (magnet != std::string_view::npos && (sep == std::string_view::npos || magnet < sep)) {
      // A magnet link is all query.
      scheme_start = magnet;
      // Seven characters cover "magnet:", so the authority is empty, the rest begins with the
      // question mark, and redact_url yields "magnet:?***". The earlier match wins above, so a
      // tracker address inside the link is not treated as a URL of its own.
      authority_start = magnet + 7;
    } else if (sep != std::string_view::npos) {
      scheme_start = sep;
      while (scheme_start > copied && is_scheme_char(line[scheme_start - 1])) --scheme_start;
      authority_start = sep + 3;
      if (scheme_start == sep) {  // "://" without a scheme: not a URL
        // Only search moves on; copied stays behind, so the skipped text is still written out
        // later.
        search = sep + 3;
        continue;
      }
    } else {
      break;
    }
    std::size_t end = authority_start;
    while (end < line.size() && !ends_url(line[end])) ++end;
    out += line.substr(copied, scheme_start - copied);
    out +=
        redact_url(line.substr(scheme_start, end - scheme_start), authority_start - scheme_start);
    copied = end;
    search = end;
  }
  out += line.substr(copied);
  return out;
}

// ---------------------------------------------------------------------------
// The reader

namespace {

// Redaction comes before both the log and the stored lines, so neither gets the raw text. The
// trimmed view points into decoded, which must therefore outlive it.
void handle_stderr_line(App& app, std::string_view bytes) {
  const std::string decoded = net::utf8_lossy(bytes);
  const std::string_view trimmed = net::trim_unicode_whitespace(decoded);
  if (trimmed.empty()) return;
  // URLs in engine messages may carry signed queries and passwords.
  std::string line = redact_engine_output_line(trimmed);
  log::warn(kLifecycleLogTarget, "engine stderr: " + line);
  if (auto* state = app.state<EngineState>()) state->push_stderr_line(std::move(line));
}

void handle_stdout_line(App& app, std::string_view bytes, std::uint32_t generation) {
  // Invalid bytes are replaced first, because the stripping expects valid UTF-8. Controls must be
  // gone before the classification, since a colour code in the middle of a phrase would defeat the
  // substring search.
  const std::string text = strip_terminal_controls(net::utf8_lossy(bytes));
  if (auto port = classify_engine_stdout_line(text)) {
    spawn_engine_port_conflict_watcher(app, generation, *port);
  }
}

std::string signal_text(std::optional<std::int32_t> signal) {
  return signal ? fmt::format("Some({})", *signal) : "None";
}

void handle_termination(App& app, const ProcessEvent& event, std::uint32_t pid,
                        std::uint32_t generation) {
  // A missing exit code is reported as -1, which the unsigned field of the stop message shows as
  // 4294967295.
  const std::int32_t exit_code = event.exit_code.value_or(-1);
  auto* state = app.state<EngineState>();
  // kill_engine_process raises the generation before it signals the process, so the end of a
  // process stopped that way arrives here as stale. Returning early leaves the child slot and the
  // RPC client alone, which may already serve a newer engine.
  if (state == nullptr || state->generation() != generation) {
    log::debug(kEngineLogTarget, "stale_engine_terminated",
               {{"event", "stale_engine_terminated"},
                {"pid", std::to_string(pid)},
                {"generation", std::to_string(generation)},
                {"exit_code", std::to_string(exit_code)}});
    return;
  }
  // Asked once and kept, so that the message logged and the decision to start the crash watcher
  // agree.
  const bool crashed = engine_recovery_wanted(app);
  if (crashed) {
    log::warn(kEngineLogTarget, "engine_crashed",
              {{"event", "engine_crashed"},
               {"pid", std::to_string(pid)},
               {"generation", std::to_string(generation)},
               {"exit_code", std::to_string(exit_code)},
               {"signal", signal_text(event.signal)}});
  } else {
    log::info(kEngineLogTarget, "engine_stopped",
              {{"event", "engine_stopped"},
               {"pid", std::to_string(pid)},
               {"generation", std::to_string(generation)},
               {"exit_code", std::to_string(exit_code)},
               {"exit_code_unsigned", std::to_string(static_cast<std::uint32_t>(exit_code))},
               {"reason", "expected"},
               {"signal", signal_text(event.signal)}});
  }
  // The process has ended: its handle goes, a newer process's handle stays.
  if (state->clear_child_if(pid)) {
    // Until a new engine is probed, nothing goes to its port.
    if (auto* client = app.state<aria2::RpcClient>()) aria2::detach_rpc_client(*client);
  }
  // Comes last, so the watcher starts after the ended process's handle has been cleared and the
  // client detached.
  if (crashed) spawn_engine_crash_watcher(app, generation, exit_code, event.signal);
}

}  // namespace

awaitable<void> engine_output_watcher(App& app, std::unique_ptr<ProcessEventStream> events,
                                      std::uint32_t pid, std::uint32_t generation) {
  // Events are handled one at a time in stream order. The coroutine owns the stream until it
  // returns, but holds App only by reference, so App must outlive it.
  for (;;) {
    std::optional<ProcessEvent> event = co_await events->next();
    if (!event) co_return;  // closed without a termination: nothing to report
    switch (event->kind) {
      case ProcessEvent::Kind::Stderr:
        handle_stderr_line(app, event->line);
        break;
      case ProcessEvent::Kind::Stdout:
        handle_stdout_line(app, event->line, generation);
        break;
      case ProcessEvent::Kind::Error:
        // A stream error does not end the reader; it goes on until the termination event or the
        // end of the stream.
        break;
      case ProcessEvent::Kind::Terminated:
        handle_termination(app, *event, pid, generation);
        co_return;
    }
  }
}

void spawn_engine_output_reader(App& app, std::unique_ptr<ProcessEventStream> events,
                                std::uint32_t pid, std::uint32_t generation) {
  // Returns without waiting for the reader. prepare_and_spawn_engine stores the child and raises
  // the generation before this call, so even a process that ends at once is matched against the
  // right values.
  app.runtime().spawn(engine_output_watcher(app, std::move(events), pid, generation));
}

}  // namespace kestrune::engine
