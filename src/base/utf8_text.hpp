#pragma once
// UTF-8 validation for text read from files other programs may have written.
#include <string>
#include <string_view>

namespace tessary::base {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// `bytes` as UTF-8 text with every ill-formed sequence (each maximal invalid subpart)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tessary::base
