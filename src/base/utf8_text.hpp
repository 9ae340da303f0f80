#pragma once
// UTF-8 validation for text read from files other programs may have written, the
// encoder for code points read from escapes, and trimming of typed text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::base {

// What a lead byte says of the well-formed UTF-8 sequence it starts: its length (1 for
// ASCII, 2 to 4, or 0 for a byte no sequence starts with) and the range its second byte
// must fall in, which rules out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};
constexpr Utf8Lead utf8_lead(std::uint8_t lead) {
  Utf8Lead out;
  if (lead < 0x80) {
    out.length = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    out.length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    out.length = 3;
    if (lead == 0xE0) out.low = 0xA0;   // overlong
    if (lead == 0xED) out.high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    out.length = 4;
    if (lead == 0xF0) out.low = 0x90;   // overlong
    if (lead == 0xF4) out.high = 0x8F;  // above U+10FFFF
  }
  return out;
}

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// `bytes` as UTF-8 text with every ill-formed sequence (each maximal invalid subpart)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of a Unicode scalar value (at most U+10FFFF, not a surrogate;
// the caller checks).
void append_utf8(std::string &out, std::uint32_t code_point);
// The first `count` code points of well-formed UTF-8 text (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);
// Trimming the way people expect of text they typed: `text` without leading and
// trailing Unicode White_Space characters (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that
// are not UTF-8 stop the trim.
std::string_view trim_white_space(std::string_view text);

}  // namespace tessary::base
