#include "platform/free_memory.hpp"

#include <malloc.h>

namespace tessary::platform {

void tune_allocator() {
  ::mallopt(M_ARENA_MAX, kAllocatorHeaps);
  // Setting the threshold also keeps the allocator from raising it on its own.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
}

void return_free_memory() { ::malloc_trim(0); }

}  // namespace tessary::platform
