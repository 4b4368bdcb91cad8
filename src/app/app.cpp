/*
 * Passes an event to the shell and, when that fails, logs a warning instead of telling the caller.
 */
#include "app/app.h"

#include <fmt/format.h>

#include "app/log.h"

#include "shell/shell.h"

namespace kestrune {

void App::emit(std::string_view event, const nlohmann::json& payload) const {
  if (auto r = shell_.emit(event, payload); !r) {
    log::warn("kestrune_lib::app", fmt::format("event:emit-failed event={} error={}", event, format_app_error(r.error())));
  }
}

}  // namespace kestrune
