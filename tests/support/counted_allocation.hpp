#pragma once
// Counts the live bytes of every unaligned operator new of the test executable, so a
// test can measure what one step takes at its highest point. It defines the replaceable
// allocation functions: include it in exactly one file of an executable.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tessary::test_support::counted {

inline std::atomic<std::size_t> live_bytes{0};
inline std::atomic<std::size_t> peak_bytes{0};

// Each block keeps its size in front of what the caller gets, so delete knows it.
inline constexpr std::size_t kHeader = alignof(std::max_align_t);

inline void *allocate(std::size_t size) {
  void *block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t *>(block) = size;
  const std::size_t live = live_bytes.fetch_add(size) + size;
  std::size_t peak = peak_bytes.load();
  while (live > peak && !peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char *>(block) + kHeader;
}

inline void release(void *pointer) noexcept {
  if (pointer == nullptr) return;
  void *block = static_cast<char *>(pointer) - kHeader;
  live_bytes.fetch_sub(*static_cast<std::size_t *>(block));
  std::free(block);
}

}  // namespace tessary::test_support::counted

// Every unaligned form, so that no block counted here is freed elsewhere or the other
// way round. (The aligned forms stay the runtime's own, in pairs.)
void *operator new(std::size_t size) { return tessary::test_support::counted::allocate(size); }
void *operator new[](std::size_t size) { return tessary::test_support::counted::allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return tessary::test_support::counted::allocate(size);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *pointer) noexcept { tessary::test_support::counted::release(pointer); }
void operator delete[](void *pointer) noexcept { tessary::test_support::counted::release(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { tessary::test_support::counted::release(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { tessary::test_support::counted::release(pointer); }
void operator delete(void *pointer, const std::nothrow_t &) noexcept {
  tessary::test_support::counted::release(pointer);
}
void operator delete[](void *pointer, const std::nothrow_t &) noexcept {
  tessary::test_support::counted::release(pointer);
}

namespace tessary::test_support {

// Bytes allocated at the highest point while `work` ran, beyond what was live before.
template <class Work>
std::size_t peak_growth(Work &&work) {
  const std::size_t before = counted::live_bytes.load();
  counted::peak_bytes.store(before);
  work();
  return counted::peak_bytes.load() - before;
}

}  // namespace tessary::test_support
