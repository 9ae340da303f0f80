#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/json_text.hpp"

namespace tessary::base {
namespace {

// The one-pass string escaper must give the library's bytes exactly: content blocks are
// addressed by the hash of that text, so a different byte would store a block twice.
TEST(WireJsonString, GivesTheLibrarysTextForEveryKindOfCharacter) {
  const std::string cases[] = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      std::string("controls \x01\x02\x1f and \b\f\n\r\t", 23),
      std::string("nul \0 inside", 12),
      "delete \x7f stays",
      "\xe4\xb8\xad\xe6\x96\x87 and \xf0\x9f\x98\x80",  // valid multi-byte
      "cut \xe4\xb8",                                     // truncated sequence
      "lone \x80 continuation",
      "surrogate \xed\xa0\x80 encoded",
      "overlong \xc0\xaf slash",
      "above \xf4\x90\x80\x80 range",
  };
  for (const auto &text : cases) {
    EXPECT_EQ(wire_json_string(text), wire_json(nlohmann::json(text))) << text;
  }
  // And over random bytes, mostly printable with the occasional special.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      int b = byte(random);
      text += static_cast<char>(b < 200 ? 'a' + b % 26 : b);
    }
    ASSERT_EQ(wire_json_string(text), wire_json(nlohmann::json(text))) << round;
  }
}

}  // namespace
}  // namespace tessary::base
