#include "app/app.h"

#include <spdlog/spdlog.h>

#include "shell/shell.h"

namespace kestrune {

void App::emit(std::string_view event, const nlohmann::json& payload) const {
  if (auto r = shell_.emit(event, payload); !r) {
    spdlog::warn("event:emit-failed event={} error={}", event, format_app_error(r.error()));
  }
}

}  // namespace kestrune
