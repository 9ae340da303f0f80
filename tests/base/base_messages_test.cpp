// Pins every base text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "base/base_messages.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "support/message_pins.hpp"

namespace tessary::base {
namespace {

const tessary::testing::MessagePin kBaseMessagePins[] = {
    {kJsonTooDeep, "JSON nested more than "},
};

TEST(BaseMessages, EveryTextIsUnchanged) { tessary::testing::expect_texts_unchanged(kBaseMessagePins); }

TEST(BaseMessages, NoTextHasTwoNames) { tessary::testing::expect_one_name_per_text(kBaseMessagePins); }

}  // namespace
}  // namespace tessary::base
