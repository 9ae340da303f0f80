#include "trace/state/position_lists.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::trace {
namespace {

// The lists agree with a plain map of sets through adds and removes that move keys from
// the flat table to shared lists and back, free slots and reuse them, and grow the table
// many times over.
TEST(PositionListsTest, ListsWhatWasAddedAndNotRemoved) {
  PositionLists lists;
  std::map<std::uint32_t, std::set<std::uint32_t>> expected;
  auto add = [&](std::uint32_t key, std::uint32_t position) {
    lists.add(key, position);
    expected[key].insert(position);
  };
  auto remove = [&](std::uint32_t key, std::uint32_t position) {
    lists.remove(key, position);
    if (auto it = expected.find(key); it != expected.end()) {
      it->second.erase(position);
      if (it->second.empty()) expected.erase(it);
    }
  };
  auto agree = [&](const char *when, std::uint32_t keys) {
    for (std::uint32_t key = 1; key <= keys; ++key) {
      std::vector<std::uint32_t> want;
      if (auto it = expected.find(key); it != expected.end()) want.assign(it->second.begin(), it->second.end());
      ASSERT_EQ(lists.positions(key), want) << when << ", key " << key;
    }
  };

  constexpr std::uint32_t kKeys = 3000;
  // One position per key, then a second and a third for every fifth key (shared lists,
  // added out of order).
  for (std::uint32_t key = 1; key <= kKeys; ++key) add(key, key * 10);
  for (std::uint32_t key = 5; key <= kKeys; key += 5) {
    add(key, key * 10 - 3);
    add(key, key * 10 + 4);
  }
  agree("added", kKeys + 1);
  // A shared list down to one position goes back to the table; down to none, the key
  // is gone; removing what is not listed changes nothing.
  for (std::uint32_t key = 5; key <= kKeys; key += 10) {
    remove(key, key * 10 - 3);
    remove(key, key * 10 + 4);
  }
  for (std::uint32_t key = 2; key <= kKeys; key += 3) remove(key, key * 10);
  remove(1, 11);
  remove(kKeys + 7, 1);
  agree("after removals", kKeys + 8);
  // Freed slots are taken again, and the keys removed come back with other positions.
  for (std::uint32_t key = 2; key <= kKeys; key += 3) add(key, key * 10 + 1);
  for (std::uint32_t key = 5; key <= kKeys; key += 10) add(key, 7);
  agree("after adds over freed slots", kKeys + 1);
  // Everything removed leaves nothing listed.
  for (const auto &[key, positions] : std::map(expected))
    for (std::uint32_t position : positions) remove(key, position);
  agree("emptied", kKeys + 1);
}

// A key naming one position costs a slot of the flat table, not an allocation of its own.
TEST(PositionListsTest, KeysOfOnePositionCostAFewBytesEach) {
  constexpr std::uint32_t kKeys = 50000;
  PositionLists lists;
  for (std::uint32_t key = 1; key <= kKeys; ++key) lists.add(key, key);
  EXPECT_LE(lists.bytes_held() / kKeys, 24u) << lists.bytes_held() << " bytes held";
}

}  // namespace
}  // namespace tessary::trace
