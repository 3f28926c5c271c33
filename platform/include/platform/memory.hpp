#pragma once
// Handing the heap's free memory back to the system. A one-time burst of large allocations (the encoder
// probe opens every codec at start) leaves the allocator holding tens of MiB it no longer uses, resident
// for the life of an idle program unless it is asked to let them go.

namespace quorblend::platform {

// Returns the heap's free pages to the system; live allocations are untouched. Costs a walk of the
// heap: for after a burst, not for a hot path.
void release_free_heap_memory();

// Makes every thread allocate from the one heap that release_free_heap_memory can empty entirely. For
// the start of main, before any thread exists.
void use_one_heap_for_all_threads();

}  // namespace quorblend::platform
