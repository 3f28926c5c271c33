/*
 * Gives a kernel handle a single owner that closes it on destruction, and lets ownership move but
 * not be copied.
 */
#pragma once
#include <windows.h>

namespace quorblend::platform::win32 {

// Owns a kernel HANDLE; INVALID_HANDLE_VALUE and null both mean "none".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  // Gives up ownership without closing, so the caller must close the handle or pass it to another
  // owner.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  // The old handle is closed before h is stored, so h must not be the one already held.
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace quorblend::platform::win32
