/*
 * Start-up and exit hooks that need nothing from the App: the start-up ones log a debug line and
 * return, and the exit step completes at once without waiting.
 */
#include "lib/seams.h"

#include "app/log.h"
#include "shell/shell.h"

namespace kestrune::seam {

namespace {
constexpr std::string_view kTarget = "kestrune_lib";
}  // namespace

void native_messaging_register_task(App&) {
  log::debug(kTarget, "native_messaging: registration waits for the browser integration");
}
void protocol_activation_check(App&) {
  log::debug(kTarget, "protocol: activation check waits for the desktop integration");
}
void linux_tray_start(App&) {
  log::debug(kTarget, "tray: the tray service is not built yet");
}

awaitable<void> stop_http_api_on_exit(App&) {
  co_return;
}

}  // namespace kestrune::seam
