#pragma once
// Whether an assistive technology (a screen reader, a magnifier) is running
// on the desktop, read from the session bus before the window toolkit starts:
// without one, the window and its page stay off the accessibility bus, which
// would otherwise be started for us with its registry and be kept informed
// of every change on the page for nobody.

#include <optional>
#include <string_view>

namespace kestrune {

// The accessibility bus's name and status interface (AT-SPI).
inline constexpr std::string_view kAccessibilityBusName = "org.a11y.Bus";
inline constexpr std::string_view kAccessibilityBusPath = "/org/a11y/bus";
inline constexpr std::string_view kAccessibilityStatusInterface = "org.a11y.Status";

// True when the session bus at `address` (the session bus when none) has the
// accessibility bus running and it reports an assistive technology
// ("IsEnabled" or "ScreenReaderEnabled"). A bus that cannot be reached at all
// answers false: no assistive technology could reach us through it either.
// When the bus runs but its status cannot be read, the answer is true, so that
// nobody who relies on one loses it. Blocking; it starts no service.
[[nodiscard]] bool assistive_technology_running(
    std::optional<std::string_view> address = std::nullopt);

}  // namespace kestrune
