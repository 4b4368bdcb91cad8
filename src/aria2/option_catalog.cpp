/*
 * Decides which engine options may pass, by two separate routes. For the user's stored options,
 * filter_user_engine_options keeps names found in the embedded catalogue, turns each value into
 * text with engine_option_text and applies the keep-sharing and proxy rules. For options carried
 * by an RPC call, refuse_rpc_options passes each member to refuse_rpc_option, which answers with a
 * refusal text or nothing and does not consult the catalogue. The catalogue is parsed once, on the
 * first lookup, and shared from then on; a malformed one ends the process.
 */
#include "aria2/option_catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "app/log.h"
#include "record_io/describe.h"

namespace kestrune::aria2 {

namespace {

// Every name under "nonHotReloadable" is also listed under "engineOptions". The two lookups are
// independent, so a name added to the second list alone would be non-hot-reloadable without being
// an engine option.
const std::string_view kEngineOptionCatalog = R"({
  "engineOptions": [
    "all-proxy",
    "all-proxy-passwd",
    "all-proxy-user",
    "allow-overwrite",
    "auto-file-renaming",
    "bt-anonymous-mode",
    "bt-blocklist-scope",
    "bt-enable-lpd",
    "bt-encryption",
    "bt-exclude-tracker",
    "bt-external-ip",
    "bt-external-port",
    "bt-file-priority",
    "bt-first-last-piece-first",
    "bt-max-connections",
    "bt-max-peers",
    "bt-max-uploads",
    "bt-max-uploads-per-torrent",
    "bt-peer-id-prefix",
    "bt-port-mapping",
    "bt-proxy",
    "bt-rate-limit-overhead",
    "bt-tracker",
    "bt-transport",
    "bt-user-agent",
    "check-integrity",
    "checksum",
    "connect-timeout",
    "continue",
    "detach-share-only",
    "dir",
    "dry-run",
    "ed2k-listen-port",
    "ed2k-max-connections",
    "ed2k-preview-priority",
    "ed2k-server",
    "ed2k-udp-listen-port",
    "ed2k-upload-slots",
    "enable-dht",
    "enable-http-keep-alive",
    "enable-mmap",
    "enable-peer-exchange",
    "file-allocation",
    "force-sequential",
    "gid",
    "hash-check-only",
    "header",
    "http-accept-gzip",
    "http-no-cache",
    "http-passwd",
    "http-proxy",
    "http-proxy-passwd",
    "http-proxy-user",
    "http-user",
    "https-proxy",
    "https-proxy-passwd",
    "https-proxy-user",
    "index-out",
    "listen-port",
    "lowest-speed-limit",
    "max-concurrent-downloads",
    "max-download-limit",
    "max-file-not-found",
    "max-mmap-limit",
    "max-overall-download-limit",
    "max-overall-upload-limit",
    "max-tries",
    "max-upload-limit",
    "media",
    "media-audio",
    "media-format",
    "media-pause-after-probe",
    "media-record-time",
    "media-subtitles",
    "media-video",
    "no-file-allocation-limit",
    "no-netrc",
    "no-proxy",
    "out",
    "parameterized-uri",
    "pause",
    "pause-metadata",
    "piece-length",
    "realtime-chunk-checksum",
    "referer",
    "remote-time",
    "retry-wait",
    "rpc-listen-port",
    "rpc-secret",
    "seed-ratio",
    "seed-time",
    "select-file",
    "stream-max-connections",
    "stream-max-range-size",
    "timeout",
    "user-agent"
  ],
  "nonHotReloadable": [
    "checksum",
    "ed2k-listen-port",
    "ed2k-max-connections",
    "ed2k-server",
    "ed2k-udp-listen-port",
    "ed2k-upload-slots",
    "index-out",
    "out",
    "pause",
    "rpc-listen-port",
    "rpc-secret",
    "select-file"
  ]
}
)";

using NameSet = std::set<std::string, std::less<>>;

// A defect of a text carried in the program: nothing sensible can run without it.
[[noreturn]] void defect(const std::string& expectation, const std::string& detail) {
  // Written straight to stderr, since abort ends the process without unwinding the stack or
  // running destructors.
  std::fprintf(stderr, "%s: %s\n", expectation.c_str(), detail.c_str());
  std::abort();
}

// Both sets compare with std::less<>, so a std::string_view can be looked up without building a
// std::string first.
struct Catalog {
  NameSet engine_options;
  NameSet non_hot_reloadable;
};

Catalog parse_catalog() {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(kEngineOptionCatalog);
  } catch (const nlohmann::json::exception& e) {
    defect("aria2Options.json is valid JSON", e.what());
  }
  // A missing key, a value that is not an array and an entry that is not a string all end in
  // defect, with the key as the detail. A name listed twice collapses into one entry of the set.
  auto names = [&](const char* key) {
    NameSet set;
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) defect("aria2Options.json is valid JSON", key);
    for (const auto& v : *it) {
      if (!v.is_string()) defect("aria2Options.json is valid JSON", key);
      set.insert(v.get<std::string>());
    }
    return set;
  };
  return Catalog{names("engineOptions"), names("nonHotReloadable")};
}

const Catalog& catalog() {
  // Initialised on the first lookup rather than at program start, so a broken catalogue shows up
  // only then. The language makes this initialisation happen once even when several threads arrive
  // together.
  static const Catalog c = parse_catalog();
  return c;
}

// Names the program sets itself (or keeps as built in); never taken from the
// user's options, whatever a catalogue says.
const NameSet kReservedNames = {
    "log",
    "quiet",
    "log-file",
    "log-level",
    "state-dir",
    "enable-rpc",
    "input-file",
    "keep-sharing",
    "log-max-size",
    "save-session",
    "log-max-files",
    "ed2k-node-list",
    "rpc-listen-all",
    "ed2k-server-list",
    "summary-interval",
    "bt-peer-blocklist",
    "console-log-level",
    "stop-with-process",
    "allow-remote-access",
    "rpc-allow-origin-all",
    "rpc-max-request-size",
    "show-console-readout",
};

// Options whose empty value means "clear it" rather than "not set".
const NameSet kClearableNames = {
    "all-proxy",          "all-proxy-user",    "all-proxy-passwd", "http-proxy",
    "http-proxy-user",    "http-proxy-passwd", "https-proxy",      "https-proxy-user",
    "https-proxy-passwd", "no-proxy",          "seed-time",        "bt-user-agent",
    "bt-peer-id-prefix",
};

bool starts_with_socks(std::string_view text) {
  if (text.size() < 5) return false;
  std::string head(text.substr(0, 5));
  for (auto& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return head == "socks";
}

}  // namespace

bool user_option_switch_on(const nlohmann::json& options, const char* key) {
  if (!options.is_object()) return false;
  const auto it = options.find(key);
  if (it == options.end()) return false;
  // Any other form counts as off, including the number 1 and the text "True".
  return (it->is_boolean() && it->get<bool>()) ||
         (it->is_string() && it->get<std::string>() == "true");
}

bool is_engine_option(std::string_view name) {
  return catalog().engine_options.contains(name);
}

bool is_non_hot_reloadable(std::string_view name) {
  return catalog().non_hot_reloadable.contains(name);
}

std::string_view engine_option_catalog_json() {
  // The view points at a string literal, so it stays valid for the whole run.
  return kEngineOptionCatalog;
}

std::optional<std::string> engine_option_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // The JSON library stores non-negative integers it parses as unsigned. Reading them as such
    // keeps values above the signed range, such as 18446744073709551615, intact.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      // Shortest round-trip text; the exponent without "+" or leading zeros (1e20, 1e-7).
      std::string text = record_io::float_text(value.get<double>());
      const auto e = text.find_first_of("eE");
      if (e != std::string::npos) {
        // Given "1e-07", the mantissa is "1" and the exponent "-07"; the sign is set aside, the
        // zero is dropped and the parts are joined as "1e-7".
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        std::string sign;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
          if (exponent[0] == '-') sign = "-";
          exponent.erase(0, 1);
        }
        const auto nz = exponent.find_first_not_of('0');
        // An exponent made of zeros alone keeps one digit, so "1e+00" becomes "1e0". Without this
        // case, substr would throw for the position npos.
        exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
        text = mantissa + "e" + sign + exponent;
      }
      return text;
    }
    default:
      return std::nullopt;
  }
}

std::map<std::string, std::string> filter_user_engine_options(const nlohmann::json& user_options) {
  std::map<std::string, std::string> out;
  if (!user_options.is_object()) return out;
  // Read before the loop because it alters how other options are treated, while the loop drops
  // keep-sharing itself. With {"keep-sharing": true, "seed-ratio": 1.5, "seed-time": 60},
  // seed-time is skipped, seed-ratio enters as "1.5" and is replaced by "0" at the end.
  const bool keep_sharing = user_option_switch_on(user_options, "keep-sharing");
  // nlohmann objects iterate in ascending key order.
  for (const auto& [name, value] : user_options.items()) {
    // The reserved names are tested separately, so adding one of them to the catalogue does not
    // let it through.
    if (!is_engine_option(name) || kReservedNames.contains(name)) continue;
    auto text = engine_option_text(value);
    if (!text) continue;
    // An empty "dir" is dropped here as not set, while an empty "no-proxy" goes on as a request to
    // clear it.
    if (text->empty() && !kClearableNames.contains(name)) continue;
    // Only a seed-time with text is dropped while sharing goes on; an empty one still passes, as
    // it clears the option.
    if (keep_sharing && name == "seed-time" && !text->empty()) continue;
    if (name == "all-proxy" && starts_with_socks(*text)) {
      // The engine speaks only HTTP proxies in all-proxy.
      log::warn("kestrune_lib::engine::config",
                "Skipping unsupported proxy protocol for all-proxy");
      continue;
    }
    out.emplace(name, std::move(*text));
  }
  // Keep sharing means seeding without end, whatever ratio the user stored: the
  // live sync of a running engine must say so as well as its configuration file.
  if (keep_sharing) out.insert_or_assign("seed-ratio", "0");
  return out;
}

namespace {

// --- options only the configuration file sets

// Options set by the configuration file alone, besides every "on-*" hook and
// every "rpc-*" option. Sorted by name.
constexpr std::array<std::pair<std::string_view, ConfOnlyReason>, 21> kConfOnlyOptions{{
    {"ca-certificate", ConfOnlyReason::NamesFile},
    {"certificate", ConfOnlyReason::NamesFile},
    {"conf-path", ConfOnlyReason::NamesFile},
    {"daemon", ConfOnlyReason::EngineProcess},
    {"dht-file-path", ConfOnlyReason::NamesFile},
    {"dht-file-path6", ConfOnlyReason::NamesFile},
    {"enable-rpc", ConfOnlyReason::RpcServer},
    {"input-file", ConfOnlyReason::NamesFile},
    {"load-cookies", ConfOnlyReason::NamesFile},
    {"log", ConfOnlyReason::NamesFile},
    {"log-file", ConfOnlyReason::NamesFile},
    {"metalink-file", ConfOnlyReason::NamesFile},
    {"netrc-path", ConfOnlyReason::NamesFile},
    {"private-key", ConfOnlyReason::NamesFile},
    {"save-cookies", ConfOnlyReason::NamesFile},
    {"save-session", ConfOnlyReason::NamesFile},
    {"server-stat-if", ConfOnlyReason::NamesFile},
    {"server-stat-of", ConfOnlyReason::NamesFile},
    {"state-dir", ConfOnlyReason::NamesFile},
    {"stop-with-process", ConfOnlyReason::EngineProcess},
    {"torrent-file", ConfOnlyReason::NamesFile},
}};

// Each phrase is placed after "Option X is refused: " by refuse_rpc_option, so it has to read as a
// clause of that sentence.
std::string_view reason_text(ConfOnlyReason reason) {
  switch (reason) {
    case ConfOnlyReason::RunsProgram:
      return "it runs a program";
    case ConfOnlyReason::NamesFile:
      return "it names a file the engine writes or reads";
    case ConfOnlyReason::RpcServer:
      return "it changes the engine's RPC server";
    case ConfOnlyReason::EngineProcess:
      return "it changes how the engine process runs";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new reason is left out.
  return "it is set by the engine's configuration file";
}

bool holds_nul(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_array() || value.is_object()) {
    // Iterating over an object yields its member values, so one recursion covers lists and nested
    // objects alike. An empty container holds nothing and gives false.
    return std::any_of(value.begin(), value.end(), [](const auto& v) { return holds_nul(v); });
  }
  return false;
}

// A name relative to the download directory that stays inside it.
bool stays_inside_dir(std::string_view path) {
  // The path is judged as text, one segment at a time, without asking the file system. "a/../b" is
  // refused although it would end up inside, "a..b" passes because ".." must be a whole segment,
  // and an empty path passes.
  if (path.starts_with('/')) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    // For the last segment find gives npos, which min turns into the path's length; start then
    // moves past the end and the loop stops.
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string outside_dir_text(std::string_view name) {
  return fmt::format(
      "Option {} is refused: it must name a file inside the download directory "
      "(no absolute path, no \"..\")",
      name);
}

// index-out: "INDEX=PATH", a text or a list of them.
bool index_out_stays_inside(const nlohmann::json& value) {
  auto one = [](const nlohmann::json& item) {
    // An item that is not a text has no path to judge, so it does not cause a refusal here.
    if (!item.is_string()) return true;
    std::string_view text = item.get_ref<const std::string&>();
    const auto eq = text.find('=');
    // Split at the first "=", so the path may hold more of them: "1=a=b.txt" is judged as
    // "a=b.txt", and "2=../x" as "../x". A text without "=" is judged whole.
    return stays_inside_dir(eq == std::string_view::npos ? text : text.substr(eq + 1));
  };
  if (value.is_array()) return std::all_of(value.begin(), value.end(), one);
  return one(value);
}

}  // namespace

std::optional<ConfOnlyReason> conf_only_option(std::string_view name) {
  // The two prefixes are settled before the table, so "rpc-secret" needs no entry there, while
  // "enable-rpc" does because it does not begin with "rpc-".
  if (name.starts_with("on-")) return ConfOnlyReason::RunsProgram;
  if (name.starts_with("rpc-")) return ConfOnlyReason::RpcServer;
  // The binary search relies on kConfOnlyOptions being sorted by name. An entry out of order could
  // be missed, and its option would then not be refused.
  const auto it =
      std::lower_bound(kConfOnlyOptions.begin(), kConfOnlyOptions.end(), name,
                       [](const auto& entry, std::string_view key) { return entry.first < key; });
  // lower_bound gives the first entry not less than the name, which need not be a match: "dir"
  // lands on "enable-rpc" and so has no reason.
  if (it != kConfOnlyOptions.end() && it->first == name) return it->second;
  return std::nullopt;
}

std::optional<std::string> refuse_rpc_option(std::string_view name, const nlohmann::json& value) {
  // Tested before the lookups, because "log" followed by a NUL byte does not compare equal to
  // "log" in the table. The refusal leaves the name out of its text.
  if (name.find('\0') != std::string_view::npos) {
    return std::string("An option name must not contain a NUL byte");
  }
  // Media probes clear any cookie file; an empty name names no file.
  const bool clears_cookie_file =
      name == "load-cookies" && value.is_string() && value.get_ref<const std::string&>().empty();
  // The exception covers only an empty text; load-cookies with null or an empty list is still
  // refused.
  if (auto reason = conf_only_option(name); reason && !clears_cookie_file) {
    return fmt::format("Option {} is refused: {}; only the engine's configuration file may set it",
                       name, reason_text(*reason));
  }
  if (holds_nul(value)) {
    return fmt::format("Option {} is refused: its value must not contain a NUL byte", name);
  }
  // The path rule applies to a text only, so "sub/a.bin" passes, "/tmp/a.bin" is refused and a
  // number is not judged here.
  if (name == "out" && value.is_string() &&
      !stays_inside_dir(value.get_ref<const std::string&>())) {
    return outside_dir_text(name);
  }
  if (name == "index-out" && !index_out_stays_inside(value)) return outside_dir_text(name);
  return std::nullopt;
}

std::optional<std::string> refuse_rpc_options(const nlohmann::json& options) {
  if (!options.is_object()) return std::nullopt;
  // Members come in ascending key order, so the refusal reported does not depend on the order in
  // the request: with both "out" set to "../a" and "log" present, the one for "log" is returned.
  for (const auto& [name, value] : options.items()) {
    if (auto refused = refuse_rpc_option(name, value)) return refused;
  }
  return std::nullopt;
}

}  // namespace kestrune::aria2
