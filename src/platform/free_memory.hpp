#pragma once
// Handing memory the process no longer uses back to the system. The allocator keeps
// freed memory for later by itself; after a burst of large requests that can be
// gigabytes nobody uses again.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessary::platform {

// Blocks at least this large are mapped on their own and unmapped when freed, whatever
// was freed before (`tune_allocator`).
inline constexpr std::size_t kOwnMappingBytes = std::size_t{1} << 20;
// Heaps the allocator spreads threads over at most (`tune_allocator`): with fewer, the
// request threads of a busy gateway wait on each other's heap locks.
inline constexpr int kAllocatorHeaps = 8;

// Settles the allocator for a long-running process with many threads; call once at
// start, before threads are made. Without it every thread that allocates can get a heap
// of its own (up to eight per core), and a large block freed once (the whole text of a
// big file, say) raises the size from which blocks are mapped on their own, so later
// blocks of that size stay in a heap and keep its memory after they are freed: the
// process grows with the largest texts it ever built. Here threads share a few heaps,
// and blocks of `kOwnMappingBytes` and more always go back to the system when freed.
// The application links an allocator of its own that needs none of this; only builds on
// the C library's allocator (the sanitized tests) are tuned here.
void tune_allocator();

// Gives the freed parts of the heap back to the system, whichever allocator the process
// runs on. Takes as long as a walk over the allocator's free lists: call it after large
// releases, not after every one.
void return_free_memory();

// What the allocator keeps unused now, not yet given back: none when the allocator does
// not tell (the C library's). Takes a pass over the allocator's heaps' counters.
std::optional<std::uint64_t> unused_heap_bytes();

// Gives back what the allocator has kept unused for a while (with the C library's
// allocator, everything free, as `return_free_memory`). Meant for a steady flow of
// releases, every second or so: memory freed a moment ago stays for the next use.
void return_settled_free_memory();

}  // namespace tessary::platform
