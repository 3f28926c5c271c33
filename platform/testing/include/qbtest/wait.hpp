#pragma once
// Waiting in a test for the event it checks. The bound only keeps a broken run from hanging the test: a
// loaded machine, or the sanitizer build, makes every step slower, so it is no measure of speed.

#include <chrono>
#include <functional>
#include <thread>

namespace qbtest {

inline constexpr std::chrono::milliseconds kHangGuard{std::chrono::minutes(2)};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangGuard) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qbtest
