#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace quorblend::platform
