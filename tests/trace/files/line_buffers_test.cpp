// The line buffers kept between records: their memory serves the next lines, within
// the set's bounds.
#include "trace/files/line_buffers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::trace {
namespace {

std::string buffer_of(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  buffer = "line";
  return buffer;
}

// A buffer given back is handed out again with its memory, the last one first; the set
// keeps no more buffers than its count and its bytes in all, and never one larger than
// its size bound.
TEST(LineBufferSetTest, KeepsBuffersWithinItsCountAndSizes) {
  struct Case {
    const char *name;
    std::vector<std::size_t> given;  // capacities given back, in order
    std::size_t kept;                // how many of the first ones given are kept
  };
  // At most 3 buffers, each at most 4,096 bytes, 6,000 in all.
  const Case cases[] = {
      {"none", {}, 0},
      {"within every bound", {100, 4096}, 2},
      {"exactly the size bound", {4096}, 1},
      {"above the size bound", {4097}, 0},
      {"a huge one among small ones", {100, 1 << 20, 200}, 2},
      {"more than the count", {100, 200, 300, 400, 500}, 3},
      {"more than the bytes in all", {4000, 2100}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LineBufferSet set(3, 4096, 6000);
    std::vector<const char *> memory;
    std::size_t bytes = 0;
    for (std::size_t capacity : c.given) {
      std::string buffer = buffer_of(capacity);
      if (memory.size() < c.kept && buffer.capacity() <= 4096) {
        memory.push_back(buffer.data());
        bytes += buffer.capacity();
      }
      set.give_back(std::move(buffer));
    }
    EXPECT_EQ(set.kept(), c.kept);
    EXPECT_EQ(set.kept_bytes(), bytes);
    for (std::size_t n = 0; n < c.kept; ++n) {
      const std::string taken = set.take();
      EXPECT_EQ(static_cast<const void *>(taken.data()), memory[c.kept - 1 - n]) << n;
    }
    EXPECT_EQ(set.kept(), 0u);
    EXPECT_EQ(set.kept_bytes(), 0u);
    EXPECT_TRUE(set.take().empty());
  }
}

// A borrowed buffer goes back to its set when it goes, with the memory it holds then.
TEST(LineBufferSetTest, BorrowedBufferGoesBackWhenItGoes) {
  LineBufferSet set(2, 4096, 8192);
  const char *memory = nullptr;
  {
    BorrowedLineBuffer borrowed(set);
    borrowed.text.assign(1000, 'x');
    memory = borrowed.text.data();
    EXPECT_EQ(set.kept(), 0u);
  }
  ASSERT_EQ(set.kept(), 1u);
  EXPECT_EQ(static_cast<const void *>(set.take().data()), memory);
  {
    BorrowedLineBuffer huge(set);
    huge.text.assign(8192, 'y');
  }
  EXPECT_EQ(set.kept(), 0u);
}

}  // namespace
}  // namespace tessary::trace
