#pragma once
// The speed schedule's period test.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace kestrune::services::speed {

// A local wall-clock moment: weekday Monday = 0 .. Sunday = 6, hour, minute.
struct LocalMoment {
  int weekday = 0;
  int hour = 0;
  int minute = 0;
};

// The present moment in the system time zone (daylight saving applied).
[[nodiscard]] LocalMoment local_now();
// The same for any instant.
[[nodiscard]] LocalMoment local_moment(std::chrono::system_clock::time_point at);

// Whether `now` lies in the daily period [from, to) on a day of `days_mask`
// (bit 0 Monday .. bit 6 Sunday; 0 = every day). A period with from > to runs
// past midnight; the weekday test always uses the present day.
[[nodiscard]] bool in_speed_schedule_at(std::string_view from, std::string_view to,
                                        std::uint8_t days_mask, LocalMoment now);
[[nodiscard]] bool in_speed_schedule(std::string_view from, std::string_view to,
                                     std::uint8_t days_mask);

}  // namespace kestrune::services::speed
