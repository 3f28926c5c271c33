/*
 * Reads the Windows clocks and turns them into civil fields, counts of 100 ns ticks or a UTC
 * offset in minutes.
 */
#include <windows.h>

#include "platform/clock.hpp"

namespace quorblend::platform {
namespace {

CivilTime from_systemtime(const SYSTEMTIME& st) {
  CivilTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  t.weekday = st.wDayOfWeek == 0 ? 7 : st.wDayOfWeek;  // Windows counts from Sunday = 0
  return t;
}

// Applies no time zone: the fields are counted as they stand, so a local and a UTC reading can be
// subtracted.
std::uint64_t filetime_of(const SYSTEMTIME& st) {
  FILETIME ft{};
  ::SystemTimeToFileTime(&st, &ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

std::uint64_t utc_now_filetime() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

CivilTime utc_civil_now() {
  SYSTEMTIME st{};
  ::GetSystemTime(&st);
  return from_systemtime(st);
}

CivilTime local_civil_now() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  return from_systemtime(st);
}

std::int32_t local_utc_offset_minutes() {
  // Read both clocks and round the difference to whole minutes (the two reads are microseconds apart).
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  ::GetSystemTime(&utc);
  ::GetLocalTime(&local);
  const auto diff = static_cast<std::int64_t>(filetime_of(local)) - static_cast<std::int64_t>(filetime_of(utc));
  const std::int64_t minute = 60LL * 10'000'000LL;
  // Integer division drops the fraction, so half a minute is added away from zero first. At UTC+2
  // with a 1 ms gap, 72,000,010,000 ticks plus 300,000,000, divided by 600,000,000, gives 120.
  return static_cast<std::int32_t>((diff + (diff >= 0 ? minute / 2 : -minute / 2)) / minute);
}

}  // namespace quorblend::platform
