/*
 * Checks that the ASCII text helpers fold and trim ASCII characters alone.
 */
#include "base/ascii_text.hpp"

#include <gtest/gtest.h>

namespace tessary::base {
namespace {

TEST(AsciiText, OnlyAsciiLettersChangeCase) {
  // The bytes C3 84 are UTF-8 for Ä and stay unchanged.
  EXPECT_EQ(lower_ascii("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
  EXPECT_TRUE(equals_ignoring_ascii_case("Content-Encoding", "content-encoding"));
  EXPECT_FALSE(equals_ignoring_ascii_case("gzip", "gzip "));
  EXPECT_EQ(trim_ascii("\t\v x y \r\n"), "x y");
}

}  // namespace
}  // namespace tessary::base
