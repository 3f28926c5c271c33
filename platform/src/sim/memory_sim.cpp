#include <malloc.h>
#include <sys/resource.h>

#include "platform/memory.hpp"

namespace quorblend::platform {

// glibc keeps freed chunks of every thread's arena until trimmed; 0 keeps no slack at each top.
void release_free_heap_memory() { (void)::malloc_trim(0); }

// glibc gives threads arenas of their own, and malloc_trim gives back only the free chunks inside them,
// never the free top of an arena other than the main one: the encoder probe's worker threads left 20-30
// MiB so, resident for good and different on every start. With the main arena alone, the trim reaches
// it all; threads still allocate small blocks from their own caches without the arena's lock.
void use_one_heap_for_all_threads() { (void)::mallopt(M_ARENA_MAX, 1); }

std::optional<std::size_t> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace quorblend::platform
