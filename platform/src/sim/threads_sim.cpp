#include <pthread.h>

#include <atomic>
#include <string>

#include "platform/sim/control.hpp"
#include "platform/threads.hpp"

namespace quorblend::platform {
namespace {

// Linux allows a real priority raise only to privileged users, so the simulated PC keeps each thread's
// granted level itself, up to a ceiling that tests can lower to play a PC that refuses.
std::atomic<ThreadPriority> g_ceiling{ThreadPriority::Highest};
thread_local ThreadPriority t_priority = ThreadPriority::Normal;
thread_local std::string t_name;

}  // namespace

namespace sim {
void set_granted_thread_priority(ThreadPriority ceiling) { g_ceiling.store(ceiling); }
}  // namespace sim

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  // The kernel keeps 15 bytes; cut at a character boundary so tools show valid UTF-8.
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  pthread_setname_np(pthread_self(), std::string(name.substr(0, cut)).c_str());
}

std::optional<std::string> current_thread_name() {
  if (t_name.empty()) return std::nullopt;
  return t_name;
}

ThreadPriority raise_current_thread_priority() {
  const ThreadPriority ceiling = g_ceiling.load();
  t_priority = ceiling < ThreadPriority::Highest ? ceiling : ThreadPriority::Highest;
  return t_priority;
}

ThreadPriority current_thread_priority() { return t_priority; }

}  // namespace quorblend::platform
