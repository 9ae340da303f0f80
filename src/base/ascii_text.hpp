#pragma once
// ASCII text helpers: white space and letter case of protocol names, header names,
// model ids and other texts whose rules are plain ASCII.
#include <string>
#include <string_view>

namespace tessary::base {

// Without the ASCII white space (space, \t, \n, \r, \f, \v) at both ends.
std::string_view trim_ascii(std::string_view text);
// A copy with 'A'-'Z' lowered; every other byte as it is.
std::string lower_ascii(std::string_view text);
// Equal when compared with 'A'-'Z' lowered.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tessary::base
