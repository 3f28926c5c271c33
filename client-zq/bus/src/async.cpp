#include "zq/bus/async.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorblend::zq {

asio::awaitable<void> WakeNotify::wait() {
  boost::system::error_code ec;
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

struct TaskHandle::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), done(strand, 1) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  // Closed when the task ends: every waiter, present or future, then completes at once.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::mutex mutex;
  bool finished = false;
  std::exception_ptr outcome;
};

TaskHandle TaskHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> body,
                             std::function<void(std::exception_ptr)> on_failure) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>(std::move(executor));
  auto state = handle.state_;
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state, on_failure = std::move(on_failure)](
                                                                        std::exception_ptr error) {
                   bool cancelled = false;
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const boost::system::system_error& e) {
                       cancelled = e.code() == asio::error::operation_aborted;
                     } catch (...) {
                     }
                   }
                   {
                     std::lock_guard lock(state->mutex);
                     state->finished = true;
                     state->outcome = error;
                   }
                   state->done.close();
                   if (error && !cancelled && on_failure) on_failure(error);
                 }));
  return handle;
}

void TaskHandle::cancel() const {
  if (!state_) return;
  // The signal belongs to the task's strand: emitting it there cannot race the coroutine's own steps.
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> TaskHandle::join() const {
  if (!state_) co_return;
  boost::system::error_code ec;
  co_await state_->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> TaskHandle::join_for(std::chrono::steady_clock::duration limit) const {
  using namespace asio::experimental::awaitable_operators;
  if (!state_) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code timer_ec;
  auto which = co_await (join() || timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  co_return which.index() == 0;
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

std::exception_ptr TaskHandle::outcome() const {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

BlockingPool::BlockingPool(std::function<void()> on_thread_start, std::size_t max_threads)
    : on_thread_start_(std::move(on_thread_start)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    threads.swap(threads_);
    for (auto& t : ended_) threads.push_back(std::move(t));
    ended_.clear();
  }
  work_.reset();
  pool_->stop();
  for (auto& t : threads) t.join();
  pool_.reset();
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::thread_main() {
  if (on_thread_start_) on_thread_start_();
  asio::io_context& io = *pool_;
  for (;;) {
    // Asio cuts a timed run into waits of at most one second, which would wake every idle thread once a
    // second for good: a thread of the floor, which never ends, waits for work without a time limit.
    bool may_end = false;
    {
      std::lock_guard lock(mutex_);
      may_end = threads_.size() > kFloorThreads;
    }
    if (!may_end) {
      if (io.run_one() != 0) continue;
    } else if (io.run_one_for(std::chrono::milliseconds(idle_limit_ms_.load())) != 0) {
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopped_ || io.stopped()) return;  // the stop joins this thread
    // A thread may go only while the others still outnumber the calls queued or running, so no call
    // is ever left without a thread to run it.
    if (threads_.size() <= kFloorThreads || threads_.size() - 1 < jobs_in_flight_) continue;
    const auto self = std::find_if(threads_.begin(), threads_.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (self == threads_.end()) continue;  // not registered yet (its start is still under way)
    ended_.push_back(std::move(*self));
    threads_.erase(self);
    return;
  }
}

namespace {

// A posted call that runs exactly once: by the pool thread that takes it, or when the pool drops it
// unrun (its stop), by whoever drops it.
struct PostedCall {
  std::function<void()> fn;
  PostedCall(const PostedCall&) = delete;
  PostedCall& operator=(const PostedCall&) = delete;
  explicit PostedCall(std::function<void()> f) : fn(std::move(f)) {}
  void run() {
    auto once = std::exchange(fn, {});
    if (once) once();
  }
  ~PostedCall() {
    try {
      run();
    } catch (...) {
      // Dropped at the pool's stop, where nobody is left to hear of a failure.
    }
  }
};

}  // namespace

void BlockingPool::post(std::function<void()> fn) {
  try {
    job_started();
  } catch (const boost::system::system_error&) {
    fn();  // stopped: nothing else will run it
    return;
  }
  auto call = std::make_shared<PostedCall>(std::move(fn));
  asio::post(pool_->get_executor(), [this, call] {
    call->run();
    job_finished();
  });
}

void BlockingPool::job_started() {
  std::lock_guard lock(mutex_);
  if (stopped_) throw boost::system::system_error(asio::error::operation_aborted);
  ++jobs_in_flight_;
  // The threads that ended for want of work are joined here, by the next call, or by the stop.
  for (auto& t : ended_) t.join();
  ended_.clear();
  if (jobs_in_flight_ <= threads_.size() || threads_.size() >= max_threads_) return;
  threads_.emplace_back([this] { thread_main(); });
}

void BlockingPool::job_finished() {
  std::lock_guard lock(mutex_);
  --jobs_in_flight_;
}

}  // namespace quorblend::zq
