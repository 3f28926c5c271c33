#pragma once
// Naming the current thread and raising its priority. Media threads do both first thing; logging the
// level obtained is the caller's.

#include <optional>
#include <string>
#include <string_view>

namespace quorblend::platform {

enum class ThreadPriority { Normal, AboveNormal, Highest, TimeCritical };

std::string_view thread_priority_name(ThreadPriority priority);

void set_current_thread_name(std::string_view name);
std::optional<std::string> current_thread_name();

// Asks for the highest thread priority and gives back the level the thread now has.
ThreadPriority raise_current_thread_priority();
ThreadPriority current_thread_priority();

}  // namespace quorblend::platform
