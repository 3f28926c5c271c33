#pragma once
// Stand-in for the local clock reading of the signalling module until that module lands; the fields
// are the ones the session reads.

#include <cstdint>

namespace quorblend::host {

struct LocalNow {
  std::uint64_t unix_seconds = 0;
  std::int32_t utc_offset_quarters = 0;
  int year = 1970, month = 1, day = 1;
  std::uint32_t second_of_day = 0;
  int weekday = 1;  // Monday = 1
};

}  // namespace quorblend::host
