#pragma once
// One reading of "now" for the parental rules: Unix seconds, and the local date, time of day and
// weekday, all derived from the same instant so they can never disagree with each other.

#include <cstdint>

#include "platform/clock.hpp"

namespace quorblend::host {

struct LocalNow {
  std::int64_t unix_seconds = 0;        // 0 when the system clock reads before 1970
  std::int64_t utc_offset_seconds = 0;  // local minus UTC, a multiple of 900
  std::int32_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t second_of_day = 0;  // 0..86399
  std::uint32_t weekday = 4;        // 1 = Monday .. 7 = Sunday

  // Days since 1970-01-01 of the local date (negative before it).
  std::int64_t local_day_number() const;
};

LocalNow local_clock_now();

// The reading made of a precise UTC time (FILETIME units) and the local and UTC wall clocks read one
// after the other; the offset is their difference rounded to a quarter hour, so readings that
// straddle a change of second still give the zone's offset.
LocalNow local_now_from_readings(std::uint64_t utc_filetime, const platform::CivilTime& local_wall,
                                 const platform::CivilTime& utc_wall);

// The reading of a given Unix instant and offset (the offset already a multiple of 900).
LocalNow local_now_at(std::int64_t unix_seconds, std::int64_t utc_offset_seconds);

}  // namespace quorblend::host
