/*
 * Checks storage_text against a table of byte counts, placed where the unit or the number of
 * decimals changes.
 */
#include "core/state_snapshot.hpp"

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

TEST(StorageText, UnitsAndTheOneDecimalRule) {
  struct Case {
    std::uint64_t bytes;
    const char *text;
  };
  // TB is the largest unit, so 2^50 bytes stay 1024 TB.
  const Case cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},        {1536, "1.5 KB"},
      {10'239, "10.0 KB"},  // decided before rounding: 9.999 keeps its decimal
      {10'240, "10 KB"},   {5ull << 30, "5.0 GB"}, {1ull << 50, "1024 TB"}, {(1ull << 40) * 3 / 2, "1.5 TB"},
  };
  for (const Case &c : cases) EXPECT_EQ(storage_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace tessary::core
