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
#include "services/main_window_request.h"
#include "shell/shell.h"

namespace kestrune::services {

namespace {

constexpr std::string_view kDeepLinkLogTarget = "kestrune_lib::services::deep_link";

// Full Unicode lower-casing (not ASCII only), as the desktop hands over arbitrary text.
std::string unicode_lower(const std::string& text) {
  std::string out;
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
  const std::string lower = unicode_lower(arg);
  return lower.find("://") != std::string::npos || lower.starts_with("magnet:") ||
         lower.starts_with("ed2k://") || lower.ends_with(".torrent");
}

}  // namespace

std::vector<std::string> collect_deep_link_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    if (is_deep_link(arg)) out.push_back(arg);
  }
  return out;
}

std::size_t append_pending_deep_links(std::vector<std::string>& pending,
                                      const std::vector<std::string>& urls) {
  std::size_t added = 0;
  for (const auto& url : urls) {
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

  if (window_alive && ready) {
    request_main_window(app, source, true);
    auto emitted = app.shell().emit("deep-link-open", write_deep_link_payload(urls, false));
    if (emitted) return;
    log::warn(kDeepLinkLogTarget, fmt::format("deep_link:emit-failed source={} error={}", source,
                                              format_app_error(emitted.error())));
  }

  if (auto* queue = app.state<DeepLinkQueueState>()) {
    auto guard = queue->lock();
    const std::size_t added = append_pending_deep_links(guard->pending, urls);
    const auto line = fmt::format("source={} count={} added={} pending={} silent={}", source,
                                  urls.size(), added, guard->pending.size(), guard->silent);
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

nlohmann::json take_pending_deep_links(DeepLinkQueueState& queue) {
  auto taken = take_pending_items(queue);
  return write_deep_link_payload(taken.items, taken.silent);
}

bool peek_pending_deep_links_silent(DeepLinkQueueState& queue) {
  return peek_queue_silent(queue);
}

}  // namespace kestrune::services
