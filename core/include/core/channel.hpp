#pragma once
// Unbounded many-to-one channels and one-shot cells between tasks and threads.
//
// A `Sender` may be copied (each copy is another sender of the same channel) and used from any thread;
// a send never waits. The one `Receiver` takes messages in order, without waiting or from an Asio
// task. When the receiver is gone every send fails and its message is dropped; when the last sender is
// gone the receiver gets the messages still queued and then sees the channel closed.
//
// A one-shot cell is a channel that carries at most one message: `OneShotSender::send` consumes the
// sender and tells whether the receiver was still there to get it.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorblend::host {

// The error a receive completes with once the channel is closed and drained.
inline boost::system::error_code channel_closed_error() {
  return boost::asio::error::make_error_code(boost::asio::error::broken_pipe);
}

namespace detail {

template <class T>
class ChannelCore {
 public:
  using Completion = std::move_only_function<void(boost::system::error_code, std::optional<T>)>;

  bool push(T value) {
    Completion waiter;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return false;
      if (waiter_) {
        waiter = std::exchange(waiter_, nullptr);
      } else {
        queue_.push_back(std::move(value));
        return true;
      }
    }
    waiter(boost::system::error_code{}, std::move(value));
    return true;
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  bool closed_and_empty() {
    std::lock_guard lock(mutex_);
    return queue_.empty() && senders_gone_;
  }

  bool receiver_alive() {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  void senders_gone() {
    Completion waiter;
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
      if (queue_.empty()) waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter(channel_closed_error(), std::nullopt);
  }

  void receiver_gone() {
    std::deque<T> dropped;
    Completion waiter;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(queue_);
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter(boost::asio::error::operation_aborted, std::nullopt);
  }

  std::uint64_t reserve_ticket() {
    std::lock_guard lock(mutex_);
    return ++ticket_;
  }

  // Completes at once when a message or the close is there, else keeps the completion, under the
  // ticket a cancellation names, for the next send.
  void wait(std::uint64_t ticket, Completion completion) {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        value = std::move(queue_.front());
        queue_.pop_front();
      } else if (!senders_gone_) {
        waiter_ = std::move(completion);
        waiter_ticket_ = ticket;
        return;
      }
    }
    if (value) {
      completion(boost::system::error_code{}, std::move(value));
    } else {
      completion(channel_closed_error(), std::nullopt);
    }
  }

  void cancel(std::uint64_t ticket) {
    Completion waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_ || ticket != waiter_ticket_) return;
      waiter = std::exchange(waiter_, nullptr);
    }
    waiter(boost::asio::error::operation_aborted, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::deque<T> queue_;
  Completion waiter_;
  std::uint64_t ticket_ = 0;
  std::uint64_t waiter_ticket_ = 0;
  bool senders_gone_ = false;
  bool receiver_alive_ = true;
};

template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<ChannelCore<T>> c) : core(std::move(c)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { core->senders_gone(); }
  std::shared_ptr<ChannelCore<T>> core;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // A sender of no channel: every send fails.
  Sender() = default;

  // Queues the message; false (and the message dropped) when the receiver is gone.
  bool send(T value) const { return token_ && token_->core->push(std::move(value)); }
  bool receiver_alive() const { return token_ && token_->core->receiver_alive(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::SenderToken<T>> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken<T>> token_;
};

template <class T>
class Receiver {
 public:
  // A receiver of no channel: always closed.
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The oldest queued message, or nothing when none is queued right now.
  std::optional<T> try_receive() { return core_ ? core_->try_pop() : std::nullopt; }

  // Every sender is gone and nothing is left to take.
  bool closed() const { return !core_ || core_->closed_and_empty(); }

  // Waits for the next message on the completion token's executor. Completes with an empty error and
  // the message, with `channel_closed_error()` once closed and drained, or with operation_aborted
  // when cancelled through the token's cancellation slot.
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, std::optional<T>)>(
        [core = core_](auto handler) {
          if (!core) {
            complete(std::move(handler), channel_closed_error(), std::nullopt);
            return;
          }
          // The slot is armed before the wait is registered, so a send on another thread can never
          // clear it while it is being armed here.
          const std::uint64_t ticket = core->reserve_ticket();
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            std::weak_ptr<detail::ChannelCore<T>> weak = core;
            slot.assign([weak, ticket](boost::asio::cancellation_type type) {
              if (type == boost::asio::cancellation_type::none) return;
              if (auto strong = weak.lock()) strong->cancel(ticket);
            });
          }
          // Like every Asio operation, a pending receive keeps its executor's event loop running.
          auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
          core->wait(ticket, [handler = std::move(handler), work = std::move(work)](
                                 boost::system::error_code ec, std::optional<T> value) mutable {
            complete(std::move(handler), std::move(work), ec, std::move(value));
          });
        },
        token);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Runs the handler on its own executor, never inside the sender's call.
  template <class Handler, class Work>
  static void complete(Handler handler, Work work, boost::system::error_code ec, std::optional<T> value) {
    boost::asio::post(work, [handler = std::move(handler), ec, value = std::move(value), work]() mutable {
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec, std::move(value));
    });
  }

  template <class Handler>
  static void complete(Handler handler, boost::system::error_code ec, std::optional<T> value) {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    complete(std::move(handler), std::move(work), ec, std::move(value));
  }

  void release() {
    if (core_) core_->receiver_gone();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  auto token = std::make_shared<detail::SenderToken<T>>(core);
  return {Sender<T>(std::move(token)), Receiver<T>(std::move(core))};
}

// One message at most. Dropping the sender unsent closes the cell for the receiver.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(Sender<T> sender) : sender_(std::move(sender)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;

  // True when the receiver was still waiting and got the value.
  bool send(T value) && {
    const Sender<T> sender = std::move(sender_);
    return sender.send(std::move(value));
  }
  bool receiver_alive() const { return sender_.receiver_alive(); }

 private:
  Sender<T> sender_;
};

template <class T>
using OneShotReceiver = Receiver<T>;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto [sender, receiver] = make_channel<T>();
  return {OneShotSender<T>(std::move(sender)), std::move(receiver)};
}

}  // namespace quorblend::host
