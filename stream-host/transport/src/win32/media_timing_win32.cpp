#include <windows.h>

#include <memory>
#include <type_traits>

#include "stream_host/transport/media_timing.hpp"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace quorblend::host {
namespace {

struct HandleClose {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);  // a failing close is of no consequence
  }
};
using TimerHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleClose>;

TimerHandle create_timer(DWORD flags) {
  return TimerHandle(::CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS));
}

// Relative due time in 100-ns units, negative as SetWaitableTimer wants it.
bool wait_on(HANDLE timer, LONGLONG hundred_ns) {
  LARGE_INTEGER due;
  due.QuadPart = -hundred_ns;
  if (!::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) return false;
  return ::WaitForSingleObject(timer, INFINITE) != WAIT_FAILED;
}

}  // namespace

struct WaitTimer::Impl {
  TimerHandle handle;
  bool high_resolution = false;
};

WaitTimer::WaitTimer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaitTimer::WaitTimer(WaitTimer&&) noexcept = default;
WaitTimer& WaitTimer::operator=(WaitTimer&&) noexcept = default;
WaitTimer::~WaitTimer() = default;

bool WaitTimer::sleep_for(std::chrono::nanoseconds d) {
  const LONGLONG units = d.count() / 100;
  if (units <= 0) return true;
  return wait_on(impl_->handle.get(), units);
}

bool WaitTimer::high_resolution() const { return impl_->high_resolution; }

std::optional<WaitTimer> create_wait_timer() {
  TimerHandle h = create_timer(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION);
  const bool high_resolution = h != nullptr;
  if (!h) h = create_timer(0);  // before Windows 10 1803 there is no high-resolution timer
  if (!h) return std::nullopt;
  return WaitTimer(std::make_unique<WaitTimer::Impl>(WaitTimer::Impl{std::move(h), high_resolution}));
}

void pause_before_send_retry() {
  if (TimerHandle h = create_timer(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION); h && wait_on(h.get(), 2000)) return;
  // Without a high-resolution timer Sleep(1) may return early on a 1 ms tick; a second one makes sure at
  // least 200 µs have gone by.
  const std::int64_t start = performance_counter();
  const std::int64_t freq = performance_frequency();
  ::Sleep(1);
  if (freq > 0 && (performance_counter() - start) * 1'000'000 / freq < 200) ::Sleep(1);
}

std::int64_t performance_counter() {
  LARGE_INTEGER v;
  ::QueryPerformanceCounter(&v);
  return v.QuadPart;
}

std::int64_t performance_frequency() {
  LARGE_INTEGER f;
  if (!::QueryPerformanceFrequency(&f)) return 0;
  return f.QuadPart;
}

}  // namespace quorblend::host
