/*
 * Tests whether a local time falls in a daily period given as two clock texts and a weekday mask.
 * Times become minutes since midnight, so the test compares integers; in_speed_schedule supplies
 * the present moment, while in_speed_schedule_at reads no clock.
 */
#include "services/speed/schedule.h"

#include <charconv>
#include <optional>

namespace kestrune::services::speed {

namespace {

// "%H:%M": hours 0-23, minutes 0-59, one or two digits each.
std::optional<int> parse_minutes(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto parse = [](std::string_view part, int max) -> std::optional<int> {
    if (part.empty() || part.size() > 2) return std::nullopt;
    int v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The whole part must be consumed, so "7x" is refused; from_chars also accepts a minus sign,
    // hence the lower bound.
    if (ec != std::errc{} || end != part.data() + part.size() || v < 0 || v > max)
      return std::nullopt;
    return v;
  };
  auto h = parse(text.substr(0, colon), 23);
  auto m = parse(text.substr(colon + 1), 59);
  if (!h || !m) return std::nullopt;
  return *h * 60 + *m;
}

}  // namespace

LocalMoment local_now() {
  return local_moment(std::chrono::system_clock::now());
}

LocalMoment local_moment(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_wday: Sunday = 0.
  return LocalMoment{(tm.tm_wday + 6) % 7, tm.tm_hour, tm.tm_min};
}

bool in_speed_schedule_at(std::string_view from, std::string_view to, std::uint8_t days_mask,
                          LocalMoment now) {
  if (days_mask != 0 && (days_mask & (1u << now.weekday)) == 0) return false;
  auto start = parse_minutes(from);
  auto end = parse_minutes(to);
  if (!start || !end) return false;
  int minute = now.hour * 60 + now.minute;
  // Equal ends make an empty period.
  if (*start <= *end) return *start <= minute && minute < *end;
  // 22:00 to 06:00 is 1320 to 360: 23:30 (1410) passes the first test, 05:00 (300) the second,
  // 12:00 (720) neither.
  return minute >= *start || minute < *end;
}

bool in_speed_schedule(std::string_view from, std::string_view to, std::uint8_t days_mask) {
  return in_speed_schedule_at(from, to, days_mask, local_now());
}

}  // namespace kestrune::services::speed
