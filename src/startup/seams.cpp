#include "startup/seams.h"

#include "app/log.h"
#include "shell/shell.h"

namespace kestrune::seam {

namespace {
constexpr std::string_view kTarget = "kestrune_lib";
}  // namespace

void protocol_activation_check(App&) {
  log::debug(kTarget, "protocol: activation check waits for the desktop integration");
}
void linux_tray_start(App&) {
  log::debug(kTarget, "tray: the tray service is not built yet");
}
void open_geoip_database(App&) {
  log::debug("kestrune_lib::commands::geoip", "geoip: country lookup is not built yet");
}

awaitable<void> remove_upnp_mapping_on_exit(App&) {
  co_return;
}

}  // namespace kestrune::seam
