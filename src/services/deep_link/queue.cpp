/*
 * Finds links among command-line arguments, unpacks those of the program's own scheme and delivers
 * the result to the page. collect_deep_link_args does the filtering. route_deep_links expands the
 * links, then either emits them as an event or adds them to the pending list in
 * DeepLinkQueueState, which take_pending_deep_links hands over later. The pending list is shared
 * state and is changed under the queue's lock.
 */
#include "services/deep_link/queue.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "net/text.h"
#include "net/url.h"
#include "services/main_window_request.h"
#include "shell/shell.h"

namespace kestrune::services {

namespace {

constexpr std::string_view kDeepLinkLogTarget = "kestrune_lib::services::deep_link";

// Full Unicode lower-casing (not ASCII only), as the desktop hands over arbitrary text.
std::string unicode_lower(const std::string& text) {
  std::string out;
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // lower "I" to a dotless letter.
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Text that is not UTF-8, or holds a control character of any Unicode kind:
// C0 and C1 controls (U+0085 NEXT LINE among them), format controls
// (bidirectional overrides, zero-width characters) and the line and paragraph
// separators. The browser launcher applies the same rule.
bool holds_control_text(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves i past the whole character, which is why the loop has no increment, and gives
    // a negative value for malformed UTF-8. Only raw characters count: an escaped "%0A" is three
    // ordinary ones and passes.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return true;
    switch (u_charType(c)) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        return true;
      default:
        break;
    }
  }
  return false;
}

bool is_deep_link(const std::string& arg) {
  if (!arg.empty() && arg.front() == '-') return false;
  // Handed on to the page and the engine as it stands: never with a line
  // break or another control character hidden in it.
  if (holds_control_text(arg)) return false;
  // Lower-cased only for the tests, so "Movie.TORRENT" qualifies and is still passed on as
  // written.
  const std::string lower = unicode_lower(arg);
  return lower.find("://") != std::string::npos || lower.starts_with("magnet:") ||
         lower.starts_with("ed2k://") || lower.starts_with("kestrune:") ||
         lower.ends_with(".torrent");
}

constexpr std::string_view kOwnScheme = "kestrune:";

// The values of `name` in a query ("a=1&b=2"), percent-decoded ("+" kept:
// links are not form data).
std::vector<std::string> query_values(std::string_view query, std::string_view name) {
  // `name` must be given in lower case, since only the key from the query is lowered. For "url",
  // the query "a=1&url=x&URL=y" gives x and y.
  std::vector<std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && net::ascii_lowercase(pair.substr(0, eq)) == name) {
      std::string value = net::percent_decode(pair.substr(eq + 1));
      if (!value.empty()) out.push_back(std::move(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> collect_deep_link_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    // Repeated links are kept here; append_pending_deep_links drops them if they are queued.
    if (is_deep_link(arg)) out.push_back(arg);
  }
  return out;
}

ExpandedLinks expand_kestrune_links(const std::vector<std::string>& urls) {
  ExpandedLinks out;
  for (const auto& url : urls) {
    if (!net::ascii_starts_with_lower(url, kOwnScheme)) {
      out.urls.push_back(url);
      continue;
    }
    std::string_view rest = std::string_view(url).substr(kOwnScheme.size());
    if (rest.starts_with("//")) rest.remove_prefix(2);
    const auto query_at = rest.find('?');
    std::string_view action = rest.substr(0, query_at);
    while (!action.empty() && action.back() == '/') action.remove_suffix(1);
    const std::string_view query =
        query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at + 1);
    const std::string verb = net::ascii_lowercase(action);
    if (verb.empty() || verb == "open") {
      out.open_window = true;
      continue;
    }
    if (verb == "add") {
      auto links = query_values(query, "url");
      // An "add" without a usable link falls through and is kept whole.
      if (!links.empty()) {
        for (auto& link : links) out.urls.push_back(std::move(link));
        continue;
      }
    }
    out.urls.push_back(url);  // a form we do not know: the add dialog says so
  }
  return out;
}

std::size_t append_pending_deep_links(std::vector<std::string>& pending,
                                      const std::vector<std::string>& urls) {
  std::size_t added = 0;
  for (const auto& url : urls) {
    // The search also sees what this call has appended, so repeats within `urls` are dropped too:
    // pending [a] with [b, a, b] becomes [a, b] and returns 1.
    if (std::find(pending.begin(), pending.end(), url) != pending.end()) continue;
    pending.push_back(url);
    ++added;
  }
  return added;
}

nlohmann::json write_deep_link_payload(const std::vector<std::string>& urls, bool silent) {
  return nlohmann::json{{"urls", urls}, {"silent", silent}};
}

void route_deep_links(App& app, std::vector<std::string> urls, std::string_view source) {
  ExpandedLinks expanded = expand_kestrune_links(urls);
  urls = std::move(expanded.urls);
  // Applies only when no link is left. If links came along with an "open", the paths below bring
  // the window forward anyway.
  if (urls.empty() && expanded.open_window) {
    log::info(kDeepLinkLogTarget, fmt::format("deep_link:open-window source={}", source));
    request_main_window(app, source, true);
    return;
  }
  if (urls.empty()) {
    log::debug(kDeepLinkLogTarget,
               fmt::format("deep_link:route source={} count=0 skipped=true", source));
    return;
  }
  const bool window_alive = app.shell().window_exists(kMainWindowLabel);
  log::info(kDeepLinkLogTarget, fmt::format("deep_link:route source={} count={} window_alive={}",
                                            source, urls.size(), window_alive));

  auto* ready_queue = app.state<DeepLinkQueueState>();
  const bool ready = ready_queue != nullptr && queue_frontend_ready(*ready_queue);

  // Both are required, since a window can exist before its page is ready to receive the event.
  if (window_alive && ready) {
    request_main_window(app, source, true);
    auto emitted = app.shell().emit("deep-link-open", write_deep_link_payload(urls, false));
    // Only a successful emit ends here. After a failure the links go on to the queue below, so
    // they are not lost.
    if (emitted) return;
    log::warn(kDeepLinkLogTarget, fmt::format("deep_link:emit-failed source={} error={}", source,
                                              format_app_error(emitted.error())));
  }

  if (auto* queue = app.state<DeepLinkQueueState>()) {
    // The guard lasts to the end of this block, so the lock is released before the window is
    // requested.
    auto guard = queue->lock();
    const std::size_t added = append_pending_deep_links(guard->pending, urls);
    const auto line = fmt::format("source={} count={} added={} pending={} silent={}", source,
                                  urls.size(), added, guard->pending.size(), guard->silent);
    // The links are appended even to a poisoned queue; the state only changes how this is logged.
    if (guard.poisoned()) {
      log::warn(kDeepLinkLogTarget, "deep_link:queued-after-poison " + line);
    } else {
      log::info(kDeepLinkLogTarget, "deep_link:queued " + line);
    }
  } else {
    log::error(kDeepLinkLogTarget,
               fmt::format("deep_link:queue-unavailable source={} count={}", source, urls.size()));
  }
  request_main_window(app, source, true);
}

void mark_deep_links_unready(App& app) {
  mark_queue_unready<DeepLinkQueueState>(app);
}

// Returns the same shape as the "deep-link-open" event, but with the queue's own silent flag where
// the event has false.
nlohmann::json take_pending_deep_links(DeepLinkQueueState& queue) {
  auto taken = take_pending_items(queue);
  return write_deep_link_payload(taken.items, taken.silent);
}

bool peek_pending_deep_links_silent(DeepLinkQueueState& queue) {
  return peek_queue_silent(queue);
}

}  // namespace kestrune::services
