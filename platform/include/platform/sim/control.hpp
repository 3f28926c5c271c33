#pragma once
// Knobs of the simulated PC that only tests turn. Not compiled into the Windows build.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/threads.hpp"

namespace quorblend::platform::sim {

// Pins the wall clock (FILETIME, UTC) and the local offset; nothing gives the real reading back.
void pin_clock(std::optional<std::uint64_t> utc_filetime, std::optional<std::int32_t> offset_minutes);

// The sealing key file of the simulated user. Another file stands for another user.
void set_user_key_file(std::optional<std::filesystem::path> path);
std::filesystem::path user_key_file();

// The highest priority the simulated PC grants a thread (a PC may refuse more than normal).
void set_granted_thread_priority(ThreadPriority ceiling);

}  // namespace quorblend::platform::sim
