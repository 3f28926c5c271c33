#include "frame_workers.hpp"

#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/threads.hpp"
#include "core/stream_priority.hpp"

namespace quorblend::host {
namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// About 25 µs of PAUSE on current x86 cores.
constexpr unsigned kCallerSpins = 512;

}  // namespace

FrameWorkers::FrameWorkers(unsigned helpers) {
  const unsigned count = std::max(1u, helpers);
  threads_.reserve(count);
  try {
    for (unsigned h = 1; h <= count; ++h) threads_.emplace_back([this, h] { helper(h); });
  } catch (...) {
    // The threads already started must be stopped and joined before the error leaves: a joinable
    // std::thread destroyed with the vector would end the process.
    stop_all();
    throw;
  }
}

FrameWorkers::~FrameWorkers() { stop_all(); }

void FrameWorkers::stop_all() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void FrameWorkers::helper(unsigned lane) {
  // The video thread's own priority: the frame waits for these tasks as much as for its own.
  platform::set_current_thread_name("quorblend-video-sello-" + std::to_string(lane));
  (void)raise_stream_thread_priority(StreamKind::Video);
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    const std::shared_ptr<Job> job = job_;
    lock.unlock();
    work(*job, lane);
    lock.lock();
  }
}

void FrameWorkers::work(Job& job, unsigned lane) {
  for (;;) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.tasks) return;
    job.call(job.ctx, i, lane);
    // Sequentially consistent with the caller's caller_asleep store and finished load: either the caller
    // sees this count, or this helper sees that it sleeps and wakes it.
    if (job.finished.fetch_add(1) + 1 == job.tasks && job.caller_asleep.load()) {
      std::lock_guard lock(job.mutex);
      job.all_done.notify_one();
    }
  }
}

void FrameWorkers::run_erased(std::size_t tasks, Call call, const void* ctx) {
  if (tasks == 0) return;
  if (tasks == 1) {
    call(ctx, 0, 0);
    return;
  }
  auto job = std::make_shared<Job>();
  job->tasks = tasks;
  job->call = call;
  job->ctx = ctx;
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    generation_ += 1;
  }
  wake_.notify_all();
  work(*job, 0);
  // A helper's last task ends within a task's time (a microsecond or two): waiting for it on the
  // condition variable would cost more than that on each side, so spin a little first.
  for (unsigned spins = 0; spins < kCallerSpins; ++spins) {
    if (job->finished.load() == tasks) return;
    relax();
  }
  job->caller_asleep.store(true);
  std::unique_lock lock(job->mutex);
  job->all_done.wait(lock, [&] { return job->finished.load() == tasks; });
}

}  // namespace quorblend::host
