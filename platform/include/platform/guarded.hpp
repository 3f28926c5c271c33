#pragma once
// A value behind its own mutex that remembers a holder who failed.
//
// Shared mutable state in this program is many small slots, each replaced or copied whole under its own
// lock. When code holding a slot's lock throws, the value may be half-changed; the slot then carries a
// failed-holder ("poisoned") mark for the rest of the process. The lock stays usable: every operation
// on a slot decides for itself what a poisoned slot means (an empty copy, the defaults, a skipped
// change), and no error reaches its caller. The mark is never cleared.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorblend::platform {

template <class T>
class Guarded {
 public:
  // Holds the lock for its lifetime. Gives access to the value even when the slot is poisoned, so the
  // rare operation that goes on regardless can; everyone else checks poisoned() first. Leaving the
  // guard's scope by an exception poisons the slot.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    // Whether an earlier holder failed (the mark as it was when this guard took the lock).
    bool poisoned() const { return was_poisoned_; }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner)
        : owner_(&owner),
          lock_(owner.mutex_),
          exceptions_at_entry_(std::uncaught_exceptions()),
          was_poisoned_(owner.poisoned_.load(std::memory_order_acquire)) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool was_poisoned_;
  };

  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(*this); }

  // Runs fn(value) under the lock unless the slot is poisoned. For a callable that returns nothing the
  // result says whether it ran; otherwise it is the callable's result, or nothing on a poisoned slot.
  // An exception from fn poisons the slot and goes on to the caller.
  template <class F>
  auto with(F&& fn) {
    using R = std::invoke_result_t<F, T&>;
    Guard guard = lock();
    if constexpr (std::is_void_v<R>) {
      if (guard.poisoned()) return false;
      std::forward<F>(fn)(*guard);
      return true;
    } else {
      if (guard.poisoned()) return std::optional<std::decay_t<R>>{};
      return std::optional<std::decay_t<R>>(std::forward<F>(fn)(*guard));
    }
  }

  // A copy of the value, or nothing when poisoned.
  std::optional<T> copy() {
    return with([](T& v) { return v; });
  }

  // Replaces the value whole; false (and the given value dropped) when poisoned.
  bool replace(T value) {
    return with([&](T& v) { v = std::move(value); });
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace quorblend::platform
