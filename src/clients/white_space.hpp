#pragma once
// Trimming the way people expect of text they typed: every Unicode white-space
// character, not only the ASCII ones, goes at both ends.
#include <string_view>

namespace tessary::clients {

// `text` without leading and trailing Unicode White_Space characters (tab to carriage
// return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not UTF-8 stop the trim.
std::string_view trim_white_space(std::string_view text);

}  // namespace tessary::clients
