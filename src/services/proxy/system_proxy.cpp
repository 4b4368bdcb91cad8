/*
 * Finds the proxy a Linux desktop is set up to use, without changing any setting. get_system_proxy
 * tries its sources in order and stops at the first that yields a server: http_proxy, https_proxy,
 * the GNOME settings in manual mode, then all_proxy. The GNOME values come from gsettings
 * children, each read through a pipe under a deadline. The bypass text that goes with the winner
 * is split at the end into normalised entries and ones the parser rejects. Log lines pass the
 * server through strip_proxy_userinfo, while the returned value keeps it as found.
 */
#include "services/proxy/system_proxy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "base/spawn.h"
#include "base/utf8.h"
#include "net/proxy_bypass.h"
#include "net/text.h"
#include "net/url.h"

namespace kestrune::proxy {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

// Trim, then drop the single quotes gsettings puts around strings.
std::string clean_value(std::string_view raw) {
  return std::string(strip_quotes(net::trim_unicode_whitespace(raw)));
}

// substr stops at the end of a shorter value, so no length check is needed; SOCKS5 and socks4
// schemes both match.
bool starts_with_socks(std::string_view value) {
  return net::ascii_lowercase(value.substr(0, 5)) == "socks";
}

// With host h, port 8080 gives h:8080 after the scheme, while port 0 or an empty one gives h
// alone.
std::string server_with_port(std::string_view scheme, const std::string& host,
                             const std::string& port) {
  if (!port.empty() && port != "0") return fmt::format("{}{}:{}", scheme, host, port);
  return fmt::format("{}{}", scheme, host);
}

// "['a', 'b']" or "@as []" -> "a,b".
std::string ignore_hosts_to_bypass(std::string_view raw) {
  std::string_view text = net::trim_unicode_whitespace(raw);
  // An empty list comes with its type in front: "@as []".
  if (text.starts_with("@")) {
    const auto space = text.find(' ');
    // Without a space there is no list after the type, so the result is empty.
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
  }
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  std::string out;
  std::size_t start = 0;
  // For "@as []" the text is empty by now; the loop still runs once, finds no piece and leaves out
  // empty.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece_end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = net::trim_unicode_whitespace(text.substr(start, piece_end - start));
    // Trimmed again because blanks may sit inside the quotes.
    piece = net::trim_unicode_whitespace(strip_quotes(piece));
    if (!piece.empty()) {
      if (!out.empty()) out += ',';
      out += piece;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Appends to info.bypass, so that has to be empty on entry. Supported entries are compared after
// normalising, so two spellings with the same normal form leave one; rejected ones are compared as
// trimmed text.
void sort_bypass(std::string_view text, SystemProxyInfo& info) {
  std::vector<std::string> supported;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto sep = text.find_first_of("\n\r,;", start);
    const auto end = sep == std::string_view::npos ? text.size() : sep;
    const std::string_view piece = net::trim_unicode_whitespace(text.substr(start, end - start));
    if (!piece.empty()) {
      if (auto normalized = parse_proxy_bypass(piece)) {
        if (!normalized->empty() &&
            std::find(supported.begin(), supported.end(), *normalized) == supported.end()) {
          supported.push_back(std::move(*normalized));
        }
      } else if (std::find(info.unsupported_bypass.begin(), info.unsupported_bypass.end(), piece) ==
                 info.unsupported_bypass.end()) {
        info.unsupported_bypass.emplace_back(piece);
      }
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  for (std::size_t i = 0; i < supported.size(); ++i) {
    if (i > 0) info.bypass += ',';
    info.bypass += supported[i];
  }
}

}  // namespace

nlohmann::json to_json(const SystemProxyInfo& info) {
  return nlohmann::json{{"server", info.server},
                        {"bypass", info.bypass},
                        {"isSocks", info.is_socks},
                        {"unsupportedBypass", info.unsupported_bypass}};
}

SystemProxySources SystemProxySources::process() {
  SystemProxySources sources;
  sources.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return sources;
}

// Skips a value that is unset, blank or not UTF-8, so a blank lower-case variable does not hide
// the upper-case one. The value found is returned untrimmed.
std::optional<std::string> read_proxy_env_var(const SystemProxySources& sources,
                                              std::string_view lower_name) {
  std::string upper(lower_name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const std::string& name : {std::string(lower_name), upper}) {
    // Calling an empty std::function would throw; without a reader no variable counts as set.
    if (!sources.getenv) return std::nullopt;
    auto value = sources.getenv(name);
    if (!value || !utf8::is_valid(*value)) continue;
    if (net::trim_unicode_whitespace(*value).empty()) continue;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_gsettings_value(const SystemProxySources& sources,
                                                std::string_view schema, std::string_view key) {
  int out[2];
  // O_CLOEXEC keeps the pipe ends out of other programs the process starts meanwhile; an inherited
  // write end would hold off end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const SpawnRequest request{
      .program = sources.gsettings_program,
      .args = {"get", std::string(schema), std::string(key)},
      .search_path = true,
      .fds = {ChildFd::null(), ChildFd::from(out[1]), ChildFd::null()},
      // A group of its own, so a time-out ends whatever the child started too.
      .own_process_group = true};
  // The parent's write end is closed straight after, whether or not the spawn worked: while it
  // stays open, read cannot report end of file.
  const auto spawned = spawn_process(request);
  ::close(out[1]);
  if (!spawned) {
    ::close(out[0]);
    return std::nullopt;
  }
  const pid_t pid = *spawned;

  std::string output;
  bool timed_out = false;
  // One deadline for the whole read, not one per poll, so a child that trickles output cannot
  // extend it.
  const auto deadline = Clock::now() + sources.gsettings_timeout;
  for (;;) {
    // The cast rounds down: 1999.6 ms left becomes a poll of 1999, and once that expires less than
    // 1 ms remains, which casts to 0 and ends the loop as a time-out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      if (ready < 0) break;
      continue;
    }
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file, the normal way out, with timed_out still false.
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    // The killed child still has to be reaped, or it would stay behind as a zombie.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    log::debug(kSystemProxyLogTarget,
               fmt::format("proxy:linux gsettings {} {} → timed out after {} ms", schema, key,
                           sources.gsettings_timeout.count()));
    return std::nullopt;
  }
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return std::nullopt;
  // Output counts only after a zero exit; whatever a failed run printed is dropped.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return utf8::make_valid(output);
  const std::string code =
      WIFEXITED(status) ? fmt::format("Some({})", WEXITSTATUS(status)) : "None";
  log::debug(kSystemProxyLogTarget,
             fmt::format("proxy:linux gsettings {} {} → exit code {}", schema, key, code));
  return std::nullopt;
}

std::string strip_proxy_userinfo(std::string_view proxy) {
  std::size_t authority = 0;
  if (const auto scheme_end = proxy.find("://"); scheme_end != std::string_view::npos) {
    authority = scheme_end + 3;
  }
  const auto authority_end = proxy.find_first_of("/?#", authority);
  const std::string_view auth =
      proxy.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                      : authority_end - authority);
  const auto at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  std::string out(proxy.substr(0, authority));
  out += proxy.substr(authority + at + 1);
  return out;
}

std::optional<SystemProxyInfo> get_system_proxy(const SystemProxySources& sources) {
  log::info(kSystemProxyLogTarget, "proxy:detect started");
  // Read up front but used only with http_proxy or https_proxy; the GNOME HTTP branch brings its
  // own ignore-hosts list.
  const std::string no_proxy = read_proxy_env_var(sources, "no_proxy").value_or("");

  SystemProxyInfo info;
  std::string bypass_text;
  bool found = false;

  std::optional<std::string> env = read_proxy_env_var(sources, "http_proxy");
  std::string_view env_name = "http_proxy";
  if (!env) {
    env = read_proxy_env_var(sources, "https_proxy");
    env_name = "https_proxy";
  }
  if (env) {
    log::debug(kSystemProxyLogTarget,
               fmt::format("proxy:linux {}={}", env_name, strip_proxy_userinfo(*env)));
    info.server = *env;
    info.is_socks = starts_with_socks(*env);
    bypass_text = no_proxy;
    found = true;
  }

  if (!found) {
    // Returns false for an unreadable mode, any mode but manual, or no usable host; all_proxy then
    // gets its turn. A failed read of the HTTP host also ends here, while an empty host goes on to
    // SOCKS.
    const auto desktop = [&]() -> bool {
      auto mode = read_gsettings_value(sources, "org.gnome.system.proxy", "mode");
      if (!mode) return false;
      const std::string mode_value = clean_value(*mode);
      log::debug(kSystemProxyLogTarget, fmt::format("proxy:linux gsettings mode={}", mode_value));
      if (mode_value != "manual") return false;
      auto http_host = read_gsettings_value(sources, "org.gnome.system.proxy.http", "host");
      if (!http_host) return false;
      const std::string host = clean_value(*http_host);
      if (!host.empty()) {
        const std::string port = clean_value(
            read_gsettings_value(sources, "org.gnome.system.proxy.http", "port").value_or(""));
        info.server = server_with_port("http://", host, port);
        bypass_text = ignore_hosts_to_bypass(
            read_gsettings_value(sources, "org.gnome.system.proxy", "ignore-hosts").value_or(""));
        log::debug(kSystemProxyLogTarget,
                   fmt::format("proxy:linux gsettings HTTP server={} bypass={}",
                               strip_proxy_userinfo(info.server), bypass_text));
        info.is_socks = false;
        return true;
      }
      auto socks_host = read_gsettings_value(sources, "org.gnome.system.proxy.socks", "host");
      if (!socks_host) return false;
      const std::string shost = clean_value(*socks_host);
      if (shost.empty()) return false;
      const std::string sport = clean_value(
          read_gsettings_value(sources, "org.gnome.system.proxy.socks", "port").value_or(""));
      info.server = server_with_port("socks5://", shost, sport);
      bypass_text.clear();
      log::debug(kSystemProxyLogTarget, fmt::format("proxy:linux gsettings SOCKS server={}",
                                                    strip_proxy_userinfo(info.server)));
      info.is_socks = true;
      return true;
    };
    found = desktop();
  }

  if (!found) {
    if (auto all = read_proxy_env_var(sources, "all_proxy")) {
      log::debug(kSystemProxyLogTarget,
                 fmt::format("proxy:linux all_proxy={}", strip_proxy_userinfo(*all)));
      info.server = *all;
      info.is_socks = starts_with_socks(*all);
      bypass_text = read_proxy_env_var(sources, "no_proxy").value_or("");
      found = true;
    }
  }
  if (!found) {
    log::info(kSystemProxyLogTarget, "proxy:detect result=not-found");
    return std::nullopt;
  }
  log::info(kSystemProxyLogTarget, fmt::format("proxy:detect result=found server={} is_socks={}",
                                               strip_proxy_userinfo(info.server), info.is_socks));
  // Runs once for whichever source won, with info.bypass still empty as sort_bypass needs.
  sort_bypass(bypass_text, info);
  return info;
}

}  // namespace kestrune::proxy
