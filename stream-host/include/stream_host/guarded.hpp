#pragma once
// A value behind its own mutex that remembers when a holder left by an exception. The lock stays
// usable afterwards; whoever takes it next sees the mark and decides (an empty copy, the defaults,
// skipping the change). Nothing else in the host is allowed to reach the value without the lock.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace quorblend::host {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      // Unwinding through the holder means the value may be half changed: mark it for the next one.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    // A holder before this one left by an exception.
    bool poisoned() const { return owner_->poisoned_.load(std::memory_order_acquire); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Lock lock() { return Lock(*this); }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace quorblend::host
