#pragma once
// Actions for the front end from outside the page (the tray's "new task", a
// browser submission that asks to show the downloads): sent as
// `tray-menu-action` when the page is ready, queued until it drains them otherwise.

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "services/pending_queue.h"

namespace kestrune::services {

enum class FrontendAction { NewTask, ShowDownloads };

// "new-task" or "show-downloads".
[[nodiscard]] std::string_view frontend_action_name(FrontendAction action);

// Arrival order; the silent flag is unused.
using FrontendActionQueue = PendingQueue<FrontendAction>;

// Managed state: the pending actions, registered empty by setup.
struct FrontendActionQueueState : PoisonMutex<FrontendActionQueue> {};

void dispatch_frontend_action(App& app, FrontendAction action, std::string_view source);

void mark_frontend_actions_unready(App& app);

// The body of `take_pending_frontend_actions`: [{"channel":"tray-menu-action","action":...}, ...].
[[nodiscard]] nlohmann::json take_pending_frontend_actions(FrontendActionQueueState& queue);

}  // namespace kestrune::services
