// The simulated PC grants what the platform layer grants for the thread, and its multimedia scheduler
// always takes the task.
#include "platform/threads.hpp"
#include "core/stream_priority.hpp"

namespace quorblend::host {

std::string raise_stream_thread_priority(StreamKind kind) {
  StreamPriorityOutcome o;
  o.thread_priority = platform::raise_current_thread_priority() != platform::ThreadPriority::Normal;
  o.task = o.task_priority = true;
  return stream_priority_line(kind, o);
}

}  // namespace quorblend::host
