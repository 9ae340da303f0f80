// Pins every base text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "base/base_messages.hpp"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::base {
namespace {

struct BaseMessagePin {
  std::string_view constant;
  std::string_view text;
};

const BaseMessagePin kBaseMessagePins[] = {
    {kJsonTooDeep, "JSON nested more than "},
};

TEST(BaseMessages, EveryTextIsUnchanged) {
  for (const BaseMessagePin &pin : kBaseMessagePins) EXPECT_EQ(pin.constant, pin.text);
}

TEST(BaseMessages, NoTextHasTwoNames) {
  std::set<std::string_view> seen;
  for (const BaseMessagePin &pin : kBaseMessagePins) EXPECT_TRUE(seen.insert(pin.constant).second) << pin.constant;
}

}  // namespace
}  // namespace tessary::base
