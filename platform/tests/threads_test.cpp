#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <malloc.h>
#endif

#include "platform/threads.hpp"

namespace quorblend::platform {
namespace {

TEST(Threads, names_and_raises_the_current_thread) {
  std::optional<std::string> name;
  ThreadPriority before = ThreadPriority::TimeCritical;
  ThreadPriority got = ThreadPriority::Normal;
  std::thread t([&] {
    before = current_thread_priority();
    set_current_thread_name("quorblend-video-envio");
    name = current_thread_name();
    got = raise_current_thread_priority();
  });
  t.join();
  EXPECT_EQ(name, "quorblend-video-envio");
  EXPECT_EQ(before, ThreadPriority::Normal);
  EXPECT_GE(got, ThreadPriority::AboveNormal);
  EXPECT_EQ(thread_priority_name(ThreadPriority::Highest), "máxima");
}

// Every streaming-host restart ends threads that named themselves ("quorblend-public-ip" and the like,
// longer than a short string holds in place): a thread's end must give back what its name took once,
// and the heap stays sound for what allocates after it.
TEST(Threads, threads_with_long_names_end_without_harming_the_heap) {
  for (int round = 0; round < 8; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([i] {
        set_current_thread_name("quorblend-un-hilo-con-nombre-largo-" + std::to_string(i));
        (void)current_thread_name();
      });
    }
    for (auto& t : threads) t.join();
    // What the next start allocates and frees, over the ended threads' memory.
    std::vector<std::string> after;
    for (int i = 0; i < 64; ++i) after.emplace_back(40 + i, 'x');
  }
#ifdef _WIN32
  EXPECT_EQ(_heapchk(), _HEAPOK);
  EXPECT_TRUE(::HeapValidate(::GetProcessHeap(), 0, nullptr));
#endif
}

}  // namespace
}  // namespace quorblend::platform
