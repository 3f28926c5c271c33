#pragma once
// A few threads beside the video thread that share one big frame's sealing with it. A job is a count of
// small tasks; the video thread and the helpers take them one at a time from a shared index, so a helper
// that comes late only takes fewer tasks and the video thread never waits for one that has not started.
//
// Between jobs the helpers sleep on a condition variable, so an idle stream costs nothing; the caller
// only spins (briefly) for tasks already running on a helper when its own share is done. Owned by one
// packetiser; run() is called from the video thread only.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorblend::host {

class FrameWorkers {
 public:
  // Starts `helpers` threads (at least one); std::system_error when one cannot be started, and then
  // none is left running.
  explicit FrameWorkers(unsigned helpers);
  FrameWorkers(const FrameWorkers&) = delete;
  FrameWorkers& operator=(const FrameWorkers&) = delete;
  ~FrameWorkers();

  // The caller is lane 0, helper h is lane h.
  unsigned lanes() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Calls task(i, lane) once for every i in [0, tasks) and returns when all have returned. Tasks of one
  // lane never run at the same time, so a task may use state that belongs to its lane.
  template <class Task>
  void run(std::size_t tasks, const Task& task) {
    run_erased(tasks, [](const void* ctx, std::size_t i, unsigned lane) { (*static_cast<const Task*>(ctx))(i, lane); },
               &task);
  }

 private:
  using Call = void (*)(const void* ctx, std::size_t task, unsigned lane);
  struct Job {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::size_t tasks = 0;
    Call call = nullptr;
    const void* ctx = nullptr;  // the caller's task: touched only after a task index was claimed
    std::atomic<bool> caller_asleep{false};
    std::mutex mutex;
    std::condition_variable all_done;
  };

  void run_erased(std::size_t tasks, Call call, const void* ctx);
  static void work(Job& job, unsigned lane);
  void helper(unsigned lane);
  void stop_all();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t generation_ = 0;  // bumped by every job
  bool stop_ = false;
  // The last job. A helper holds its own reference, so one that comes after the job
  // ended finds every index taken and never reaches the caller's task.
  std::shared_ptr<Job> job_;
  std::vector<std::thread> threads_;
};

}  // namespace quorblend::host
