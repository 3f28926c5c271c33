#pragma once
// An unbounded many-producer, single-consumer channel. Sending never blocks and never fails visibly:
// once the receiver is gone the item is dropped. The receiver sees the channel closed when the last
// sender is gone and the queue is empty. The receiver awaits on its own executor; senders may be on
// any thread. The receiver's executor must run one handler at a time (a strand or a one-thread
// context).

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorblend::host {

namespace channel_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Set while the receiver waits; a send cancels it on the receiver's executor.
  // Shared so a wake-up posted just before the receiver went away still finds a live timer.
  std::shared_ptr<boost::asio::steady_timer> waiter;

  void wake_locked() {
    if (waiter) {
      auto w = std::move(waiter);
      // Expiring (rather than cancelling) also wakes a wait that starts after this runs.
      boost::asio::post(w->get_executor(), [w] { w->expires_at(boost::asio::steady_timer::time_point::min()); });
    }
  }
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->senders++;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // False when the receiver is gone (the item is dropped).
  bool send(T item) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->wake_locked();
    return true;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->wake_locked();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

  // The next item, or nothing once the channel is closed.
  boost::asio::awaitable<std::optional<T>> receive(boost::asio::any_io_executor executor) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
          T item = std::move(state_->items.front());
          state_->items.pop_front();
          co_return item;
        }
        if (state_->senders == 0) co_return std::nullopt;
        timer->expires_at(boost::asio::steady_timer::time_point::max());
        state_->waiter = timer;
      }
      boost::system::error_code ec;
      co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      std::lock_guard lock(state_->mutex);
      if (state_->waiter == timer) state_->waiter.reset();
    }
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorblend::host
