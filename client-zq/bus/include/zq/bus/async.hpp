#pragma once
// Small building blocks of the app's asynchronous runtime: a wake-up with one stored permit, a handle to
// a spawned task that can be cancelled and awaited, and the blocking pool that runs calls which would
// otherwise stall one of the runtime's few workers.
//
// All of them are safe to use from any thread. Waiting is done from coroutines on the runtime
// (boost::asio::awaitable); signalling and cancelling may come from anywhere.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorblend::zq {

namespace asio = boost::asio;

// A notification that keeps at most one pending wake-up: a signal wakes one waiter or, when nobody
// waits, is remembered and ends the next wait at once; several signals before a wait count as one.
class WakeNotify {
 public:
  explicit WakeNotify(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  void signal() { channel_.try_send(boost::system::error_code{}); }

  // Completes at the next signal, or at once when one is pending (which it consumes). A cancelled wait
  // consumes nothing.
  asio::awaitable<void> wait();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// One spawned task: a coroutine running on its own strand of the runtime. The handle may be copied; the
// task runs to its end whether or not anybody keeps a handle.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Starts `body` on a new strand of `executor`. An exception that ends the task is kept as its outcome
  // and handed to `on_failure` (when given) on the task's own thread; a cancelled task ends with the
  // cancellation as its outcome but does not count as failed.
  static TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> body,
                          std::function<void(std::exception_ptr)> on_failure = {});

  explicit operator bool() const { return state_ != nullptr; }

  // Asks the task to stop: the operation it awaits now (or next) ends as cancelled. Safe to call at any
  // time, also after the end.
  void cancel() const;

  // Completes when the task has ended (at once when it already has).
  asio::awaitable<void> join() const;

  // The same with a limit: true when the task ended within it.
  asio::awaitable<bool> join_for(std::chrono::steady_clock::duration limit) const;

  bool finished() const;

  // What ended the task: nothing for a normal end, else the exception (a cancelled task's is the
  // cancellation).
  std::exception_ptr outcome() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Threads for blocking calls (file writes under store locks, registry, DNS-SD, device lists). Threads are
// added when every one is busy, up to a limit; one that found nothing to run for the idle limit ends,
// down to a floor of kFloorThreads. Each runs `on_thread_start` first (naming it and raising its
// priority).
class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::size_t kFloorThreads = 2;
  static constexpr std::chrono::milliseconds kDefaultIdleLimit{30'000};

  explicit BlockingPool(std::function<void()> on_thread_start = {}, std::size_t max_threads = kDefaultMaxThreads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  asio::io_context::executor_type executor() { return pool_->get_executor(); }

  // How long a thread above the floor waits for work before it ends (tests shorten it).
  void set_idle_limit(std::chrono::milliseconds limit) { idle_limit_ms_.store(limit.count()); }

  std::size_t thread_count();

  // Runs `fn` on a pool thread and resumes the caller on its own executor with the result. An exception
  // from `fn` reaches the caller as the failure of the blocking task. A running call cannot be stopped:
  // a caller cancelled meanwhile still gets the result and meets the cancellation at its next wait
  // (handed to the pool's coroutine, the cancellation would be thrown on the pool thread on its way back).
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run(F fn) {
    job_started();
    co_return co_await asio::co_spawn(pool_->get_executor(), call_here(this, std::move(fn)),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }

  // Runs `fn` on a pool thread without anybody waiting for it: work that must be done but must not
  // hold its caller (a detach when a session is dropped). It is never lost: the stop waits for it when
  // it runs, runs it on the stopping thread when it is still queued, and after the stop it runs on the
  // caller.
  void post(std::function<void()> fn);

  // Waits for the running calls, drops the queued ones (except the posted ones, which run) and ends the
  // threads; a call after this fails.
  void stop();

 private:
  void job_started();
  void job_finished();

  // A plain coroutine function rather than a capturing lambda coroutine: GCC 12 destroys the captures
  // of a lambda coroutine twice when the lambda is moved into the spawned frame.
  template <class F>
  static asio::awaitable<std::invoke_result_t<F>> call_here(BlockingPool* pool, F fn) {
    struct Done {
      BlockingPool* pool;
      ~Done() { pool->job_finished(); }
    } done{pool};
    co_return fn();
  }

  void thread_main();

  // Reset by stop(): the calls still queued then go with it, and with them the hold they keep on their
  // callers' runtime (which otherwise could not finish shutting down).
  std::unique_ptr<asio::io_context> pool_ = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{pool_->get_executor()};
  std::function<void()> on_thread_start_;
  std::size_t max_threads_;
  std::atomic<std::int64_t> idle_limit_ms_{kDefaultIdleLimit.count()};
  std::mutex mutex_;
  std::vector<std::thread> threads_;  // the live ones
  std::vector<std::thread> ended_;    // ended for want of work, not joined yet
  std::size_t jobs_in_flight_ = 0;
  bool stopped_ = false;
};

}  // namespace quorblend::zq
