#pragma once
// ASCII text helpers: white space and letter case of protocol names, header names,
// model ids and other texts whose rules are plain ASCII.
#include <string>
#include <string_view>

namespace tessary::base {

// Space, \t, \n, \r, \f or \v.
bool is_ascii_space(char c);
// Without the ASCII white space (is_ascii_space) at both ends.
std::string_view trim_ascii(std::string_view text);
// A copy with 'A'-'Z' lowered; every other byte as it is.
std::string lower_ascii(std::string_view text);
// Equal when compared with 'A'-'Z' lowered.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tessary::base
