/*
 * Reads the engine's name=value configuration, takes the adapter's own settings from it and
 * produces the configuration text for aria2c. parse_engine_conf comes first and keeps the entries
 * in order; adapter_settings then checks and converts the ones the adapter acts on.
 * build_aria2c_conf needs both results: it walks the entries again, drops or rewrites some
 * according to the settings, passes the rest to translate_option and appends the fixed values for
 * the internal connection. These functions keep no state between calls.
 */
#include "conf.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "session.h"

namespace vantoro {
namespace {

std::string_view trim(std::string_view s) {
  // Carriage returns count as space, so files with CRLF line ends parse the same as others.
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12x" is refused rather than read as 12, and so is a number
  // too large for T.
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Options the adapter consumes itself or sets for aria2c on its own terms.
constexpr std::array<std::string_view, 20> kAdapterOwned = {
    "conf-path",
    "console-log-level",
    "daemon",
    "enable-color",
    "enable-rpc",
    "log",
    "log-level",
    "log-max-files",
    "log-max-size",
    "quiet",
    "rpc-allow-origin-all",
    "rpc-listen-all",
    "rpc-listen-port",
    "rpc-max-request-size",
    "rpc-secret",
    "show-console-readout",
    "state-dir",
    "stderr",
    "stop-with-process",
    "summary-interval",
};

// The public endpoint speaks plain HTTP with a secret only.
constexpr std::array<std::string_view, 5> kUnsupportedRpc = {
    "rpc-certificate", "rpc-passwd", "rpc-private-key", "rpc-secure", "rpc-user",
};

bool listed(auto& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::optional<std::string> EngineConf::get(std::string_view name) const {
  // The search runs from the back so that the last of several entries wins. An entry with an empty
  // value gives an empty text, not nullopt, and callers for whom the two mean the same test for
  // it.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::expected<EngineConf, std::string> parse_engine_conf(std::string_view text) {
  EngineConf conf;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Blank and comment lines are counted too, so the number in an error message is the line's
    // place in the file.
    ++line_no;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" splits the line: "header=a=b" gives the name "header" and the value
    // "a=b". A "#" further along the line is part of the value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("line " + std::to_string(line_no) + " is not name=value");
    }
    const auto name = trim(line.substr(0, eq));
    if (name.empty()) return std::unexpected("line " + std::to_string(line_no) + " has no name");
    conf.entries.emplace_back(std::string(name), std::string(trim(line.substr(eq + 1))));
  }
  return conf;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) unit = 1024;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) unit = 1024 * 1024;
  // A suffix alone, such as "K", leaves an empty text, which parse_number refuses.
  if (unit != 1) text.remove_suffix(1);
  const auto n = parse_number<std::uint64_t>(text);
  // Dividing the limit tests for overflow before the multiplication could wrap. "10M" passes and
  // gives 10 * 1048576 = 10485760.
  if (!n || *n > UINT64_MAX / unit) return std::nullopt;
  return *n * unit;
}

std::expected<AdapterSettings, std::string> adapter_settings(const EngineConf& conf) {
  AdapterSettings s;
  if (auto v = conf.get("rpc-listen-port")) {
    // Parsing into 32 bits lets a value such as 70000 reach the range check; after it the cast to
    // 16 bits loses nothing.
    const auto port = parse_number<std::uint32_t>(*v);
    if (!port || *port < 1024 || *port > 65535) {
      return std::unexpected("rpc-listen-port must be a port from 1024 to 65535, not '" + *v + "'");
    }
    s.rpc_port = static_cast<std::uint16_t>(*port);
  }
  if (auto v = conf.get("rpc-secret")) s.rpc_secret = *v;
  // Just the exact text "true" turns this on; any other value, or none, leaves it off.
  s.rpc_listen_all = conf.get("rpc-listen-all").value_or("false") == "true";
  s.rpc_allow_origin_all = conf.get("rpc-allow-origin-all").value_or("false") == "true";
  if (auto v = conf.get("rpc-max-request-size")) {
    const auto size = parse_size(*v);
    if (!size || *size == 0)
      return std::unexpected("rpc-max-request-size is not a size: '" + *v + "'");
    s.rpc_max_request_size = *size;
  }
  if (auto v = conf.get("log")) s.log_path = *v;
  if (auto v = conf.get("log-level")) s.log_level = *v;
  if (auto v = conf.get("log-max-size")) {
    const auto size = parse_size(*v);
    if (!size) return std::unexpected("log-max-size is not a size: '" + *v + "'");
    s.log_max_bytes = *size;
  }
  if (auto v = conf.get("log-max-files")) {
    const auto n = parse_number<unsigned>(*v);
    if (!n) return std::unexpected("log-max-files is not a number: '" + *v + "'");
    s.log_max_files = *n;
  }
  // An empty value counts as not given, while zero and negative numbers are refused.
  if (auto v = conf.get("stop-with-process"); v && !v->empty()) {
    const auto pid = parse_number<std::int64_t>(*v);
    if (!pid || *pid <= 0)
      return std::unexpected("stop-with-process is not a process id: '" + *v + "'");
    s.stop_with_process = *pid;
  }
  if (auto v = conf.get("state-dir"); v && !v->empty()) s.state_dir = *v;
  if (auto v = conf.get("input-file")) s.input_file = *v;
  // Both session paths are set together or stay empty together; build_aria2c_conf relies on an
  // empty aria2c_session to leave save-session out.
  if (auto v = conf.get("save-session"); v && !v->empty()) {
    s.save_session = *v;
    s.aria2c_session = *v + std::string(kAria2cSessionSuffix);
  }
  if (auto v = conf.get("dir")) s.dir = *v;
  s.retry_forever = conf.get("max-tries") == "0";
  if (auto v = conf.get("retry-wait")) {
    // A retry-wait that is not a number is no error here; the wait stays at zero, which also rules
    // out paced tries below.
    if (const auto n = parse_number<std::uint32_t>(*v)) s.retry_wait = std::chrono::seconds(*n);
  }
  // The user's mere mention of the option, with either value, turns the adapter's default off.
  s.keep_magnet_metadata = !conf.get("bt-save-metadata").has_value();
  // This must come after retry-wait is read. With max-tries=5 and retry-wait=10, paced_tries
  // becomes 5 and aria2c is told 1. A max-tries of 0 or 1 leaves it at 0, so it never combines
  // with retry_forever.
  if (auto v = conf.get("max-tries"); v && s.retry_wait.count() > 0) {
    if (const auto n = parse_number<std::uint32_t>(*v); n && *n >= 2) s.paced_tries = *n;
  }
  return s;
}

Aria2cConf build_aria2c_conf(const EngineConf& conf, const AdapterSettings& settings,
                             const InternalLink& link, const std::string& download_dir) {
  Aria2cConf result;
  OptionList options;
  const bool own_dht_files = !settings.state_dir.empty();
  bool has_dht_port = false;
  std::optional<std::string> listen_port;
  for (const auto& [name, value] : conf.entries) {
    // Options the adapter handles are left out silently, whereas unsupported ones are also
    // reported in dropped.
    if (listed(kAdapterOwned, name)) continue;
    if (listed(kUnsupportedRpc, name)) {
      result.dropped.push_back(name);
      continue;
    }
    // With a state directory the adapter names the DHT files itself below, so the user's paths
    // must not appear as well.
    if (own_dht_files && (name == "dht-file-path" || name == "dht-file-path6")) continue;
    if (name == "dht-listen-port") has_dht_port = true;
    if (name == "listen-port") listen_port = value;
    // aria2c saves passwords in the clear: its saves go to a private file
    // that the adapter filters into the session file.
    if (name == "save-session") {
      if (!settings.aria2c_session.empty()) options.emplace_back(name, settings.aria2c_session);
      continue;
    }
    if (name == "max-tries" && settings.retry_forever) {
      options.emplace_back("max-tries", kRetryBurst);
      continue;
    }
    if (name == "max-tries" && settings.paced_tries > 0) {
      options.emplace_back("max-tries", "1");
      continue;
    }
    translate_option(name, value, options, result.dropped);
  }
  // aria2c would otherwise pick its own DHT port and keep DHT state in ~/.cache.
  if (listen_port && !has_dht_port) options.emplace_back("dht-listen-port", *listen_port);
  if (own_dht_files) {
    options.emplace_back("dht-file-path", (settings.state_dir / "dht.dat").string());
    options.emplace_back("dht-file-path6", (settings.state_dir / "dht6.dat").string());
  }
  // The fallback directory is needed only when the configuration names none; a configured one has
  // already passed through the loop.
  if (settings.dir.empty()) options.emplace_back("dir", download_dir);
  if (settings.keep_magnet_metadata && !settings.state_dir.empty())
    options.emplace_back("bt-save-metadata", "true");

  options.emplace_back("enable-rpc", "true");
  options.emplace_back("rpc-listen-all", "false");
  // This is the port of the internal link, not the public rpc_port, which the adapter keeps for
  // itself. Together with rpc-listen-all=false it keeps aria2c's own endpoint on the loopback
  // interface.
  options.emplace_back("rpc-listen-port", std::to_string(link.port));
  options.emplace_back("rpc-secret", link.secret);
  options.emplace_back("rpc-max-request-size", std::to_string(link.max_request_size));
  // aria2c watches the adapter's process and stops when it is gone, so no aria2c outlives its
  // adapter.
  options.emplace_back("stop-with-process", std::to_string(link.adapter_pid));
  // The log comes back on the pipe; the adapter writes and rotates the file.
  options.emplace_back("log", "-");
  options.emplace_back("log-level", aria2c_log_level(settings.log_level));
  // Console lines carry the bind failures the program watches for; "quiet" would hide them.
  options.emplace_back("console-log-level", "error");
  options.emplace_back("quiet", "false");
  options.emplace_back("enable-color", "false");
  options.emplace_back("show-console-readout", "false");
  options.emplace_back("summary-interval", "0");

  for (const auto& [name, value] : options) {
    result.text += name;
    result.text += '=';
    result.text += value;
    result.text += '\n';
  }
  return result;
}

std::string xdg_download_dir() {
  // GLib returns null when no download directory is configured. The text it returns belongs to
  // GLib and must not be freed; the conversion to std::string copies it.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  return (std::filesystem::path(g_get_home_dir()) / "Downloads").string();
}

}  // namespace vantoro
