/*
 * Checks base64 encoding against a strict decoder that takes only canonical padded text.
 */
#include "base/base64.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tessary::base {
namespace {

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  for (std::string bytes :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\x00\x10", 3)}) {
    EXPECT_EQ(decode_base64_strict(encode_base64(bytes)), bytes);
  }
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  // "Zm9=" differs from the valid "Zm8=" in a leftover bit that must be zero.
  for (const char *text : {"Zm8", "Zm9=", "Zg=a", "Z===", "Zm 8=", "Zm8=Zm8=", "Zm-="}) {
    EXPECT_EQ(decode_base64_strict(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tessary::base
