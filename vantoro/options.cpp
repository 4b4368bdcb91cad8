/*
 * Translates option names and values into the spelling aria2c takes, for callers that collect them
 * in a list of name and value pairs. translate_option first tries the names and values that need
 * rewriting, then looks the name up in a sorted table through is_aria2c_option, and records
 * whatever is left as dropped. Values are passed on without validation. Nothing is kept between
 * calls; results are appended to the caller's lists, so several options can be gathered in one
 * pair of lists.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "net/text.h"

namespace vantoro {
namespace {

// Sorted; the option names of aria2c 1.36 (`aria2c --help=#all`).
constexpr std::array<std::string_view, 197> kAria2cOptions = {
    "all-proxy",
    "all-proxy-passwd",
    "all-proxy-user",
    "allow-overwrite",
    "allow-piece-length-change",
    "always-resume",
    "async-dns",
    "async-dns-server",
    "auto-file-renaming",
    "auto-save-interval",
    "bt-detach-seed-only",
    "bt-enable-hook-after-hash-check",
    "bt-enable-lpd",
    "bt-exclude-tracker",
    "bt-external-ip",
    "bt-force-encryption",
    "bt-hash-check-seed",
    "bt-load-saved-metadata",
    "bt-lpd-interface",
    "bt-max-open-files",
    "bt-max-peers",
    "bt-metadata-only",
    "bt-min-crypto-level",
    "bt-prioritize-piece",
    "bt-remove-unselected-file",
    "bt-request-peer-speed-limit",
    "bt-require-crypto",
    "bt-save-metadata",
    "bt-seed-unverified",
    "bt-stop-timeout",
    "bt-tracker",
    "bt-tracker-connect-timeout",
    "bt-tracker-interval",
    "bt-tracker-timeout",
    "ca-certificate",
    "certificate",
    "check-certificate",
    "check-integrity",
    "checksum",
    "conditional-get",
    "conf-path",
    "connect-timeout",
    "console-log-level",
    "content-disposition-default-utf8",
    "continue",
    "daemon",
    "deferred-input",
    "dht-entry-point",
    "dht-entry-point6",
    "dht-file-path",
    "dht-file-path6",
    "dht-listen-addr6",
    "dht-listen-port",
    "dht-message-timeout",
    "dir",
    "disable-ipv6",
    "disk-cache",
    "download-result",
    "dry-run",
    "dscp",
    "enable-async-dns6",
    "enable-color",
    "enable-dht",
    "enable-dht6",
    "enable-http-keep-alive",
    "enable-http-pipelining",
    "enable-mmap",
    "enable-peer-exchange",
    "enable-rpc",
    "event-poll",
    "file-allocation",
    "follow-metalink",
    "follow-torrent",
    "force-save",
    "force-sequential",
    "ftp-passwd",
    "ftp-pasv",
    "ftp-proxy",
    "ftp-proxy-passwd",
    "ftp-proxy-user",
    "ftp-reuse-connection",
    "ftp-type",
    "ftp-user",
    "gid",
    "hash-check-only",
    "header",
    "help",
    "http-accept-gzip",
    "http-auth-challenge",
    "http-no-cache",
    "http-passwd",
    "http-proxy",
    "http-proxy-passwd",
    "http-proxy-user",
    "http-user",
    "https-proxy",
    "https-proxy-passwd",
    "https-proxy-user",
    "human-readable",
    "index-out",
    "input-file",
    "interface",
    "keep-unfinished-download-result",
    "listen-port",
    "load-cookies",
    "log",
    "log-level",
    "lowest-speed-limit",
    "max-concurrent-downloads",
    "max-connection-per-server",
    "max-download-limit",
    "max-download-result",
    "max-file-not-found",
    "max-mmap-limit",
    "max-overall-download-limit",
    "max-overall-upload-limit",
    "max-resume-failure-tries",
    "max-tries",
    "max-upload-limit",
    "metalink-base-uri",
    "metalink-enable-unique-protocol",
    "metalink-file",
    "metalink-language",
    "metalink-location",
    "metalink-os",
    "metalink-preferred-protocol",
    "metalink-version",
    "min-split-size",
    "min-tls-version",
    "multiple-interface",
    "netrc-path",
    "no-conf",
    "no-file-allocation-limit",
    "no-netrc",
    "no-proxy",
    "on-bt-download-complete",
    "on-download-complete",
    "on-download-error",
    "on-download-pause",
    "on-download-start",
    "on-download-stop",
    "optimize-concurrent-downloads",
    "out",
    "parameterized-uri",
    "pause",
    "pause-metadata",
    "peer-agent",
    "peer-id-prefix",
    "piece-length",
    "private-key",
    "proxy-method",
    "quiet",
    "realtime-chunk-checksum",
    "referer",
    "remote-time",
    "remove-control-file",
    "retry-wait",
    "reuse-uri",
    "rlimit-nofile",
    "rpc-allow-origin-all",
    "rpc-certificate",
    "rpc-listen-all",
    "rpc-listen-port",
    "rpc-max-request-size",
    "rpc-passwd",
    "rpc-private-key",
    "rpc-save-upload-metadata",
    "rpc-secret",
    "rpc-secure",
    "rpc-user",
    "save-cookies",
    "save-not-found",
    "save-session",
    "save-session-interval",
    "seed-ratio",
    "seed-time",
    "select-file",
    "server-stat-if",
    "server-stat-of",
    "server-stat-timeout",
    "show-console-readout",
    "show-files",
    "socket-recv-buffer-size",
    "split",
    "ssh-host-key-md",
    "stderr",
    "stop",
    "stop-with-process",
    "stream-piece-selector",
    "summary-interval",
    "timeout",
    "torrent-file",
    "truncate-console-readout",
    "uri-selector",
    "use-head",
    "user-agent",
    "version",
};

// Ignores ASCII case, so "True" counts as true, while "1", "yes" and an empty value count as
// false.
bool is_true(std::string_view value) {
  return kestrune::net::ascii_iequals(value, "true");
}

}  // namespace

// The binary search needs the table in plain byte order, where '-' sorts before letters:
// "check-integrity" comes before "checksum". A misplaced entry can make lookups miss it or its
// neighbours. The array length must change along with the entries, since too small a number does
// not compile and too large a one leaves empty names at the end, which breaks the order.
bool is_aria2c_option(std::string_view name) {
  return std::binary_search(kAria2cOptions.begin(), kAria2cOptions.end(), name);
}

// The comparison is exact; a level other than "trace" comes back as it was given, without a check
// that aria2c knows it.
std::string aria2c_log_level(std::string_view level) {
  if (level == "trace") return "debug";
  return std::string(level);
}

// Each branch returns, so a name is handled by the first rule that matches it. One call may append
// no pair, one pair or two, and entries already in either list stay untouched.
void translate_option(std::string_view name, std::string_view value, OptionList& out,
                      std::vector<std::string>& dropped) {
  // Builds owned strings from the views, so the pairs stay valid after the caller's buffers, or a
  // temporary such as the result of aria2c_log_level, are gone.
  auto put = [&](std::string_view n, std::string_view v) { out.emplace_back(n, v); };

  // Names the engine spells differently from aria2c.
  if (name == "bt-user-agent") return put("peer-agent", value);
  if (name == "bt-peer-id-prefix") return put("peer-id-prefix", value);
  if (name == "detach-share-only") return put("bt-detach-seed-only", value);
  if (name == "state-save-interval") return put("auto-save-interval", value);
  // Must come before the table lookup: both names are in the table too, and would otherwise pass
  // "trace" through unchanged.
  if (name == "log-level" || name == "console-log-level") return put(name, aria2c_log_level(value));
  if (name == "bt-first-last-piece-first") {
    // aria2c only has the positive form; "false" is its default.
    if (is_true(value)) put("bt-prioritize-piece", "head,tail");
    // Reached for false values as well, so the option then adds no pair and is not reported as
    // dropped either.
    return;
  }
  if (name == "bt-encryption") {
    // aria2c always accepts encrypted peers; it can only be told to refuse plain ones.
    const std::string v = kestrune::net::ascii_lowercase(value);
    // Any other value, an empty one included, counts as not required. For example "Forced" is
    // lowercased to "forced" and yields bt-require-crypto=true and bt-min-crypto-level=arc4,
    // whereas "prefer" yields just bt-require-crypto=false.
    const bool required = v == "required" || v == "require" || v == "forced" || v == "force";
    put("bt-require-crypto", required ? "true" : "false");
    if (required) put("bt-min-crypto-level", "arc4");
    return;
  }
  // Names that aria2c shares with the engine keep their spelling and value. This comes after the
  // rewrites so that it cannot bypass them.
  if (is_aria2c_option(name)) return put(name, value);
  dropped.emplace_back(name);
}

}  // namespace vantoro
