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

}  // namespace kestrune::seam
