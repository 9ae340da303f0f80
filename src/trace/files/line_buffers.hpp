#pragma once
// The buffers records' lines are made in, kept between records. A line is made on a
// writer pool thread and written to its log by the writer's thread: a fresh string per
// line would be allocated on one thread and freed on the other, and the allocator would
// hand out cold pages (page faults on every line) over and over. The lines are made in
// buffers the writer gives back once the line is in the log, and their memory serves
// the next lines.
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessary::trace {

// At most `max_count` buffers of at most `max_capacity` bytes each, and `max_bytes` in
// all; a larger buffer (a huge record's line) is never kept.
class LineBufferSet {
 public:
  LineBufferSet(std::size_t max_count, std::size_t max_capacity, std::size_t max_bytes);
  // The buffer given back last, or a new one when none is kept. What it holds is left
  // from an earlier line: it is room to write over.
  std::string take();
  // Keeps `buffer`'s memory for a later line when the set has room for it.
  void give_back(std::string &&buffer);
  // How many buffers are kept now, and their memory.
  std::size_t kept() const;
  std::size_t kept_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;
  std::size_t kept_bytes_ = 0;
  const std::size_t max_count_;
  const std::size_t max_capacity_;
  const std::size_t max_bytes_;
};

// A buffer taken from a set for one line and given back to it when this goes.
class BorrowedLineBuffer {
 public:
  explicit BorrowedLineBuffer(LineBufferSet &set) : set_(set), text(set.take()) {}
  ~BorrowedLineBuffer() { set_.give_back(std::move(text)); }
  BorrowedLineBuffer(const BorrowedLineBuffer &) = delete;
  BorrowedLineBuffer &operator=(const BorrowedLineBuffer &) = delete;

 private:
  LineBufferSet &set_;

 public:
  std::string text;
};

// What the process keeps: the lines of a whole group of the writer's jobs are made
// before any of them is written (up to 1,024 jobs, each usually a line of a few KiB),
// and each line taken from the set spares fresh memory and its page faults.
inline constexpr std::size_t kKeptLineBuffers = 1024;
inline constexpr std::size_t kKeptLineBufferBytes = std::size_t{64} << 10;
inline constexpr std::size_t kKeptLineBytes = std::size_t{8} << 20;

// The process's set, shared by the writer pool's threads and the writer's thread.
LineBufferSet &record_line_buffers();

}  // namespace tessary::trace
