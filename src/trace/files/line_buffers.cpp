/*
 * Keeps a stack of string buffers under one mutex: take() pops the newest, give_back() pushes one
 * while the limits allow, and the byte count follows the capacities on the stack.
 */
#include "trace/files/line_buffers.hpp"

#include <utility>

namespace tessary::trace {

LineBufferSet::LineBufferSet(std::size_t max_count, std::size_t max_capacity, std::size_t max_bytes)
    : max_count_(max_count), max_capacity_(max_capacity), max_bytes_(max_bytes) {}

std::string LineBufferSet::take() {
  std::string buffer;
  {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return buffer;
    buffer = std::move(kept_.back());
    kept_.pop_back();
    // Capacity, not size, is what give_back() added.
    kept_bytes_ -= buffer.capacity();
  }
  return buffer;
}

void LineBufferSet::give_back(std::string &&buffer) {
  if (buffer.capacity() > max_capacity_) return;
  // Declared before the lock, so that a refused buffer's memory is freed only after the mutex is
  // released.
  std::string kept = std::move(buffer);
  std::lock_guard lock(mutex_);
  if (kept_.size() >= max_count_ || kept_bytes_ + kept.capacity() > max_bytes_) return;
  kept_bytes_ += kept.capacity();
  kept_.push_back(std::move(kept));
}

std::size_t LineBufferSet::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::size_t LineBufferSet::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

LineBufferSet &record_line_buffers() {
  static LineBufferSet set(kKeptLineBuffers, kKeptLineBufferBytes, kKeptLineBytes);
  return set;
}

}  // namespace tessary::trace
