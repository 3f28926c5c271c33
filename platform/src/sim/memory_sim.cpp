#include <malloc.h>

#include "platform/memory.hpp"

namespace quorblend::platform {

// glibc keeps freed chunks of every thread's arena until trimmed; 0 keeps no slack at each top.
void release_free_heap_memory() { (void)::malloc_trim(0); }

}  // namespace quorblend::platform
