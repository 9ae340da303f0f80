#pragma once
// UTF-8 validation for text read from files other programs may have written, the
// encoder for code points read from escapes, and trimming of typed text.
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::base {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// `bytes` as UTF-8 text with every ill-formed sequence (each maximal invalid subpart)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of a Unicode scalar value (at most U+10FFFF, not a surrogate;
// the caller checks).
void append_utf8(std::string &out, std::uint32_t code_point);
// Trimming the way people expect of text they typed: `text` without leading and
// trailing Unicode White_Space characters (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that
// are not UTF-8 stop the trim.
std::string_view trim_white_space(std::string_view text);

}  // namespace tessary::base
