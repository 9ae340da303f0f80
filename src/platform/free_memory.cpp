#include "platform/free_memory.hpp"

#include <malloc.h>

#include <mutex>

// The control entry of the allocator linked into the application (CMakeLists.txt); absent in
// builds that keep the C library's own (the sanitized test build).
extern "C" int mallctl(const char *name, void *old_value, std::size_t *old_length, void *new_value,
                       std::size_t new_length) __attribute__((weak));

namespace tessary::platform {

namespace {

// Every arena at once, for the allocator's per-arena controls: all of its unused pages,
// or those unused for longer than its decay time.
constexpr const char *kPurgeEveryArena = "arena.4096.purge";
constexpr const char *kDecayEveryArena = "arena.4096.decay";
constexpr const char *kUnusedPagesOfEveryArena = "stats.arenas.4096.pdirty";

bool runs_on_linked_allocator() { return mallctl != nullptr; }

// The C library sets its allocator up on first use and marks it set up before it is: a
// second first call at the same moment walks heaps that are not there yet. Under the
// sanitizer nothing else uses that allocator, so the first walk can be a release from
// any thread; it is made alone.
void trim_c_library_heaps() {
  static std::once_flag first;
  bool was_first = false;
  std::call_once(first, [&] {
    ::malloc_trim(0);
    was_first = true;
  });
  if (!was_first) ::malloc_trim(0);
}

// Runs `control` on the linked allocator; the C library's allocator has one way only.
void return_through(const char *control) {
  if (runs_on_linked_allocator()) {
    (void)mallctl(control, nullptr, nullptr, nullptr, 0);
    return;
  }
  trim_c_library_heaps();
}

}  // namespace

void tune_allocator() {
  // The linked allocator keeps a few arenas per core and returns what stays unused for a
  // few seconds on its own: the C library's settings below do not apply to it.
  if (runs_on_linked_allocator()) return;
  ::mallopt(M_ARENA_MAX, kAllocatorHeaps);
  // Setting the threshold also keeps the allocator from raising it on its own.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
}

std::optional<std::uint64_t> unused_heap_bytes() {
  if (!runs_on_linked_allocator()) return std::nullopt;
  // The counters are gathered from the heaps when the epoch advances.
  std::uint64_t epoch = 1;
  std::size_t length = sizeof epoch;
  if (mallctl("epoch", &epoch, &length, &epoch, sizeof epoch) != 0) return std::nullopt;
  std::size_t pages = 0;
  length = sizeof pages;
  if (mallctl(kUnusedPagesOfEveryArena, &pages, &length, nullptr, 0) != 0) return std::nullopt;
  std::size_t page = 0;
  length = sizeof page;
  if (mallctl("arenas.page", &page, &length, nullptr, 0) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * page;
}

void return_free_memory() { return_through(kPurgeEveryArena); }

void return_settled_free_memory() { return_through(kDecayEveryArena); }

}  // namespace tessary::platform
