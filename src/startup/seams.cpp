/*
 * Writes one debug line in place of a tray start and leaves the App untouched.
 */
#include "startup/seams.h"

#include "app/log.h"
#include "shell/shell.h"

namespace kestrune::seam {

namespace {
constexpr std::string_view kTarget = "kestrune_lib";
}  // namespace

void linux_tray_start(App&) {
  log::debug(kTarget, "tray: the tray service is not built yet");
}

}  // namespace kestrune::seam
