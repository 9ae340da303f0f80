/*
 * Maps a 32-bit key to the positions listed under it, using an open-addressed table with linear
 * probing and a side map for keys that name several. A key lives in just one of the two: its
 * second position moves it to the side map, and the removal that leaves one moves it back.
 * `slot_of` serves reading and writing alike and ends at a free slot, so it needs a table that is
 * not empty and not full, which `add` sees to through `grow`.
 */
#include "trace/state/position_lists.hpp"

#include <algorithm>
#include <optional>

namespace tessary::trace {

std::size_t PositionLists::slot_of(std::uint32_t key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = (key * std::size_t{0x9E3779B97F4A7C15}) >> 7 & mask;
  std::optional<std::size_t> first_freed;
  // A freed slot does not end the probe, since the key may lie past it; the first one met is
  // reused only once a free slot shows that the key is absent.
  while (slots_[at] != 0) {
    if (slots_[at] == 1) {
      if (!first_freed) first_freed = at;
    } else if (slots_[at] >> 32 == key) {
      return at;
    }
    at = (at + 1) & mask;
  }
  return first_freed.value_or(at);
}

void PositionLists::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  // With 12 used of 16, the next `add` finds 4 * 13 > 48 and comes here: 2 * 13 = 26 makes the
  // table 32. Freed slots are dropped, so a table filled mostly by those may keep its size.
  std::size_t size = 16;
  while (size < 2 * (used_ + 1)) size *= 2;
  slots_.assign(size, 0);
  freed_ = 0;
  for (std::uint64_t slot : old)
    if (slot > 1) slots_[slot_of(static_cast<std::uint32_t>(slot >> 32))] = slot;
}

void PositionLists::add(std::uint32_t key, std::uint32_t position) {
  if (auto shared = shared_.find(key); shared != shared_.end()) {
    auto &positions = shared->second;
    positions.insert(std::lower_bound(positions.begin(), positions.end(), position), position);
    return;
  }
  if (4 * (used_ + freed_ + 1) > 3 * slots_.size()) grow();
  const std::size_t at = slot_of(key);
  if (slots_[at] > 1) {
    // The digest names a second session: both go to a list.
    const auto other = static_cast<std::uint32_t>(slots_[at]);
    slots_[at] = 1;
    --used_;
    ++freed_;
    shared_[key] = {std::min(other, position), std::max(other, position)};
    return;
  }
  if (slots_[at] == 1) --freed_;
  slots_[at] = std::uint64_t{key} << 32 | position;
  ++used_;
}

void PositionLists::remove(std::uint32_t key, std::uint32_t position) {
  if (auto shared = shared_.find(key); shared != shared_.end()) {
    auto &positions = shared->second;
    auto at = std::lower_bound(positions.begin(), positions.end(), position);
    if (at != positions.end() && *at == position) positions.erase(at);
    if (positions.size() > 1) return;
    // Moved out and erased first, or `add` would find the list again and put the position back
    // into it.
    const std::vector<std::uint32_t> left = std::move(positions);
    shared_.erase(shared);
    // One left: back to the table.
    if (!left.empty()) add(key, left.front());
    return;
  }
  if (slots_.empty()) return;
  const std::size_t at = slot_of(key);
  if (slots_[at] > 1 && static_cast<std::uint32_t>(slots_[at]) == position) {
    slots_[at] = 1;
    --used_;
    ++freed_;
  }
}

std::vector<std::uint32_t> PositionLists::positions(std::uint32_t key) const {
  if (auto shared = shared_.find(key); shared != shared_.end()) return shared->second;
  if (slots_.empty()) return {};
  const std::size_t at = slot_of(key);
  if (slots_[at] > 1) return {static_cast<std::uint32_t>(slots_[at])};
  return {};
}

std::size_t PositionLists::bytes_held() const {
  std::size_t bytes = slots_.capacity() * sizeof(std::uint64_t) + shared_.bucket_count() * sizeof(void *);
  for (const auto &[key, positions] : shared_) bytes += 48 + positions.capacity() * sizeof(std::uint32_t);
  return bytes;
}

}  // namespace tessary::trace
