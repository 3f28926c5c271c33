#pragma once
// A bounded channel between threads: senders block while the channel is full, the receiver blocks while
// it is empty. Dropping the last sender closes the channel for the receiver once the queued items are
// taken; dropping the receiver makes every later send fail (the item is handed back to be dropped).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorblend::host {

template <class T>
class BoundedChannel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> create(std::size_t capacity);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> items;
    std::size_t capacity = 1;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };
};

template <class T>
class BoundedChannel<T>::Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Blocks while the channel is full. Hands the item back when the receiver has gone.
  std::optional<T> send(T item) {
    if (!state_) return item;
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
    if (!state_->receiver_alive) return item;
    state_->items.push_back(std::move(item));
    state_->not_empty.notify_one();
    return std::nullopt;
  }

  // Drops this end now (the receiver sees the end once the last sender is gone).
  void close() { release(); }

 private:
  friend class BoundedChannel<T>;
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add_ref(); }
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->not_empty.notify_all();
    }
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

template <class T>
class BoundedChannel<T>::Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks until an item arrives; nothing once every sender is gone and the queue is empty.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->not_full.notify_one();
    return item;
  }

 private:
  friend class BoundedChannel<T>;
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->items);
      state_->not_full.notify_all();
    }
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

template <class T>
std::pair<typename BoundedChannel<T>::Sender, typename BoundedChannel<T>::Receiver> BoundedChannel<T>::create(
    std::size_t capacity) {
  auto state = std::make_shared<State>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {Sender(state), Receiver(state)};
}

}  // namespace quorblend::host
