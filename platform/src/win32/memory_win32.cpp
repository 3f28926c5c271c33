#include <windows.h>

#include "platform/memory.hpp"

namespace quorblend::platform {

// The C runtime allocates from the process heap; compacting it decommits its free blocks.
void release_free_heap_memory() { (void)::HeapCompact(::GetProcessHeap(), 0); }

// Every thread already allocates from the process heap.
void use_one_heap_for_all_threads() {}

// Winsock sockets are kernel handles: no per-process count caps them (the C runtime's stream limit is
// about FILE objects, which the servers never use).
std::optional<std::size_t> open_file_limit() { return std::nullopt; }

}  // namespace quorblend::platform
