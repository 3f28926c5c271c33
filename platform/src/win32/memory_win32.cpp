#include <windows.h>

#include "platform/memory.hpp"

namespace quorblend::platform {

// The C runtime allocates from the process heap; compacting it decommits its free blocks.
void release_free_heap_memory() { (void)::HeapCompact(::GetProcessHeap(), 0); }

// Every thread already allocates from the process heap.
void use_one_heap_for_all_threads() {}

}  // namespace quorblend::platform
