#include "base/utf8_text.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tessary::base {
namespace {

TEST(Utf8Text, EncoderWritesEachLengthAndTheResultValidates) {
  struct Case {
    std::uint32_t code_point;
    const char *bytes;
  };
  const Case cases[] = {
      {0x24, "\x24"},
      {0x7f, "\x7f"},
      {0x80, "\xC2\x80"},
      {0x7ff, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xd7ff, "\xED\x9F\xBF"},
      {0xffff, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10ffff, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case &c : cases) {
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, std::string("x") + c.bytes) << std::hex << c.code_point;
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// ASCII is skipped eight bytes at a time: a sequence at any place of those words, and
// across their edges, is still checked.
TEST(Utf8Text, SequencesAreCheckedAtEveryPlaceOfLongAsciiText) {
  struct Case {
    const char *bytes;
    bool valid;
  };
  const Case cases[] = {
      {"\xC3\xA9", true},      {"\xF0\x9F\x98\x80", true}, {"\xE4\xB8", false},         {"\x80", false},
      {"\xED\xA0\x80", false}, {"\xC0\xAF", false},        {"\xF4\x90\x80\x80", false}, {"\xFF", false}};
  for (const Case &c : cases) {
    for (std::size_t length = 0; length < 24; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, c.bytes);
        EXPECT_EQ(is_valid_utf8(text), c.valid) << c.bytes << " at " << at << " of " << length;
      }
    }
  }
}

TEST(Utf8Text, TrimTakesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char *text;
    const char *trimmed;
  };
  const Case cases[] = {
      {" \t\r\n gpt-5 \v\f", "gpt-5"},
      // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator.
      {"\xE3\x80\x80model\xC2\xA0", "model"},
      {"\xE2\x80\xA8 a \xE2\x80\x83 b \xE2\x80\xA9", "a \xE2\x80\x83 b"},
      // U+200B zero-width space is not white space; neither is U+FEFF.
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},
      {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
      // A stray continuation byte or a cut sequence stops the trim.
      {"\x80 a", "\x80 a"},
      {"a \xE3\x80", "a \xE3\x80"},
      {"\xC2\x85\xC2\x85", ""},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace tessary::base

namespace tessary::base {
namespace {

// Counting code points, not bytes: a cut never falls inside a sequence.
TEST(FirstCodePoints, CutsAfterWholeSequences) {
  struct Case {
    const char *text;
    std::size_t count;
    const char *expected;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"", 4, ""},
      {"\xE6\xB5\x8B\xE8\xAF\x95x", 1, "\xE6\xB5\x8B"},
      {"\xE6\xB5\x8B\xE8\xAF\x95x", 2, "\xE6\xB5\x8B\xE8\xAF\x95"},
      {"a\xF0\x9F\x98\x80z", 2, "a\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xC3\xA9", 0, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(first_code_points(c.text, c.count), c.expected) << c.text << " " << c.count;
}

}  // namespace
}  // namespace tessary::base
