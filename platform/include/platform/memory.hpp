#pragma once
// The process's own resources. Handing the heap's free memory back to the system: a one-time burst of
// large allocations (the encoder probe opens every codec at start) leaves the allocator holding tens of
// MiB it no longer uses, resident for the life of an idle program unless it is asked to let them go. And
// how many files (sockets included) the process may hold open at once.

#include <cstddef>
#include <optional>

namespace quorblend::platform {

// Returns the heap's free pages to the system; live allocations are untouched. Costs a walk of the
// heap: for after a burst, not for a hot path.
void release_free_heap_memory();

// Makes every thread allocate from the one heap that release_free_heap_memory can empty entirely. For
// the start of main, before any thread exists.
void use_one_heap_for_all_threads();

// How many file descriptors the process may hold at once (its soft limit), sockets included; nothing
// when the system sets no such limit (Windows: sockets are kernel handles without a per-process count).
std::optional<std::size_t> open_file_limit();

}  // namespace quorblend::platform
