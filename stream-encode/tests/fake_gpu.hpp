#pragma once
// A device and textures that only carry a description and a distinct native pointer: what the back
// ends hand their drivers, which in these tests are scripted.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_encode/gpu.hpp"

namespace quorblend::encode::fakes {

class FakeTexture final : public Texture {
 public:
  explicit FakeTexture(TextureDesc desc) : desc_(desc) {}
  TextureDesc desc() const override { return desc_; }
  std::span<std::uint8_t> cpu_pixels() override { return {}; }
  void* native() const override { return const_cast<FakeTexture*>(this); }

 private:
  TextureDesc desc_;
};

// The immediate context's section as ID3D11Multithread keeps it: one thread inside at a time, entries
// nesting on that thread. The drivers' fakes log each call they make on the context through call(),
// with the calling thread and whether that thread was inside its section; entries and exits are logged
// too, so a test can check that no call of one thread falls inside another thread's section.
class RecordingContextLock final : public ContextLock {
 public:
  struct Event {
    std::string what;  // "enter", "leave" or the call
    std::thread::id thread;
    bool inside = false;
  };
  void enter() override {
    mutex_.lock();
    owner_ = std::this_thread::get_id();
    if (depth_++ == 0) log("enter");
  }
  void leave() override {
    if (--depth_ == 0) {
      log("leave");
      owner_ = std::thread::id{};
    }
    mutex_.unlock();
  }
  bool held_here() const { return owner_.load() == std::this_thread::get_id(); }
  void call(const std::string& name) { log(name); }
  std::vector<Event> events() const {
    std::lock_guard guard(log_mutex_);
    return events_;
  }
  // Of the calls named (the ones on the context), those made outside their thread's section, and those
  // that fell inside another thread's.
  std::vector<std::string> faults(const std::vector<std::string>& context_calls) const {
    std::vector<std::string> out;
    std::thread::id open{};
    for (const Event& e : events()) {
      if (e.what == "enter") {
        open = e.thread;
      } else if (e.what == "leave") {
        open = std::thread::id{};
      } else {
        if (std::find(context_calls.begin(), context_calls.end(), e.what) == context_calls.end()) continue;
        if (!e.inside) out.push_back(e.what + " outside a section");
        if (open != std::thread::id{} && open != e.thread) out.push_back(e.what + " inside another thread's section");
      }
    }
    return out;
  }

 private:
  void log(const std::string& what) {
    std::lock_guard guard(log_mutex_);
    events_.push_back({what, std::this_thread::get_id(), held_here()});
  }
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // changed only by the owner
  mutable std::mutex log_mutex_;
  std::vector<Event> events_;
};

// The other user of the context, as the compositor on the video thread: sections of two draws each,
// until dropped. Its thread has a small stack of its own: a default one, cached by the C library once
// the thread ends, would be handed to a later thread that asks for less and so change what that
// thread measures.
class ContextNeighbour {
 public:
  explicit ContextNeighbour(RecordingContextLock& lock) : lock_(lock) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    started_ = pthread_create(&thread_, &attr, &ContextNeighbour::run, this) == 0;
    pthread_attr_destroy(&attr);
  }
  ~ContextNeighbour() {
    stop_ = true;
    if (started_) pthread_join(thread_, nullptr);
  }
  ContextNeighbour(const ContextNeighbour&) = delete;
  ContextNeighbour& operator=(const ContextNeighbour&) = delete;

 private:
  static void* run(void* self) {
    auto& me = *static_cast<ContextNeighbour*>(self);
    while (!me.stop_.load()) {
      me.lock_.enter();
      me.lock_.call("Draw");
      me.lock_.call("Draw");
      me.lock_.leave();
      std::this_thread::yield();
    }
    return nullptr;
  }
  RecordingContextLock& lock_;
  std::atomic<bool> stop_{false};
  pthread_t thread_{};
  bool started_ = false;
};

class FakeDevice final : public GpuDevice {
 public:
  std::shared_ptr<RecordingContextLock> lock = std::make_shared<RecordingContextLock>();
  std::shared_ptr<ContextLock> context_lock() override { return lock; }
  std::uint32_t vendor_id() const override { return 0x10DE; }
  void* native() const override { return const_cast<FakeDevice*>(this); }
  std::expected<std::shared_ptr<Texture>, std::string> create_texture(const TextureDesc& desc,
                                                                      std::span<const std::uint8_t>) override {
    return std::make_shared<FakeTexture>(desc);
  }
};

inline std::shared_ptr<Texture> texture(std::uint32_t w, std::uint32_t h, TextureFormat f = TextureFormat::Nv12) {
  return std::make_shared<FakeTexture>(TextureDesc{w, h, f});
}

}  // namespace quorblend::encode::fakes
