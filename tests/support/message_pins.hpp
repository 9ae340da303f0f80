#pragma once
// The table test of a layer's texts: every named text is pinned byte for byte (the front
// end and other programs classify errors by these texts, so a change must be deliberate),
// and no text goes by two names in one table.
#include <set>
#include <span>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::testing {

struct MessagePin {
  std::string_view constant;
  std::string_view text;
};

inline void expect_texts_unchanged(std::span<const MessagePin> pins) {
  for (const MessagePin &pin : pins) EXPECT_EQ(pin.constant, pin.text);
}

inline void expect_one_name_per_text(std::span<const MessagePin> pins) {
  std::set<std::string_view> seen;
  for (const MessagePin &pin : pins) EXPECT_TRUE(seen.insert(pin.constant).second) << pin.constant;
}

}  // namespace tessary::testing
