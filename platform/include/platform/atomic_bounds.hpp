#pragma once
// Keeping the largest or smallest value seen in an atomic that several threads write (the statistics'
// maxima and minima). Relaxed: the value is a figure, not a signal; no other memory is ordered by it.

#include <atomic>

namespace quorblend::platform {

template <class T>
void raise_atomic(std::atomic<T>& target, T value) {
  T seen = target.load(std::memory_order_relaxed);
  while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

template <class T>
void lower_atomic(std::atomic<T>& target, T value) {
  T seen = target.load(std::memory_order_relaxed);
  while (value < seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace quorblend::platform
