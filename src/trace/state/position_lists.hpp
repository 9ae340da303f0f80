#pragma once
// Positions in the session list by a 32-bit key (a short digest of something the
// sessions are looked up by). Most keys name one session: a flat table holds each such
// key with its position in one number (8 bytes a slot, at most three slots in four
// used); a key naming several keeps their positions in a list of its own. A key is a
// short digest, so a list may name sessions of different digests: readers check every
// position they are given against the entry it names.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tessary::trace {

class PositionLists {
 public:
  // `key` is not 0; the pair is not listed yet.
  void add(std::uint32_t key, std::uint32_t position);
  void remove(std::uint32_t key, std::uint32_t position);
  // Ascending.
  std::vector<std::uint32_t> positions(std::uint32_t key) const;
  std::size_t bytes_held() const;

 private:
  // Where `key` is in the table, or the free slot it would go to.
  std::size_t slot_of(std::uint32_t key) const;
  void grow();
  // Each slot: the key above the position; 0 for a free slot, 1 for a slot freed
  // (no key is 0).
  std::vector<std::uint64_t> slots_;
  std::size_t used_ = 0;
  std::size_t freed_ = 0;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> shared_;
};

}  // namespace tessary::trace
