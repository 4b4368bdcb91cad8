#pragma once
// Deep links handed to the program on a command line: picked out of the
// arguments, sent to the front end when its page is ready, queued until the page
// drains the queue otherwise.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "services/pending_queue.h"

namespace kestrune::services {

// No two pending URLs are equal; deep-link routing itself never sets `silent`.
using DeepLinkQueue = PendingQueue<std::string>;

// Managed state: the pending deep links, registered empty by setup.
struct DeepLinkQueueState : PoisonMutex<DeepLinkQueue> {};

// The deep links among `args`, unchanged and in order: an argument qualifies when
// it does not begin with "-" and its lower-case form contains "://", begins with
// "magnet:", "ed2k://" or "kestrune:", or ends with ".torrent".
[[nodiscard]] std::vector<std::string> collect_deep_link_args(const std::vector<std::string>& args);

// Links of our own scheme, as the desktop, the browser launcher or a web page
// hand them over:
//   kestrune://add?url=<link>[&url=<link>...]   the percent-encoded links to
//                                              offer in the add dialog
//   kestrune:, kestrune://, kestrune://open     only the window comes forward
// (the "//" may be left out, letters in any case). Every other link is kept
// as it is, so the add dialog says what it cannot do with it.
struct ExpandedLinks {
  std::vector<std::string> urls;
  bool open_window = false;  // a link asked for the window alone
};
[[nodiscard]] ExpandedLinks expand_kestrune_links(const std::vector<std::string>& urls);

// Appends the URLs not already pending (byte-for-byte); returns how many were appended.
std::size_t append_pending_deep_links(std::vector<std::string>& pending,
                                      const std::vector<std::string>& urls);

// Emits `deep-link-open` when window "main" exists and the page is ready, else
// queues the links; brings the main window forward either way. kestrune:
// links are expanded first (expand_kestrune_links). Never fails.
void route_deep_links(App& app, std::vector<std::string> urls, std::string_view source);

// Clears the front-end-ready flag, keeping what is pending.
void mark_deep_links_unready(App& app);

// {"urls":[...],"silent":b}
[[nodiscard]] nlohmann::json write_deep_link_payload(const std::vector<std::string>& urls,
                                                     bool silent);

// The body of `take_pending_deep_links`: drains the queue and marks the page ready.
[[nodiscard]] nlohmann::json take_pending_deep_links(DeepLinkQueueState& queue);

// The body of `peek_pending_deep_links_silent`: the silent flag, false when poisoned.
[[nodiscard]] bool peek_pending_deep_links_silent(DeepLinkQueueState& queue);

}  // namespace kestrune::services
