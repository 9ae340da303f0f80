#pragma once
// The arguments this process was started with, read from the kernel's record of the
// command line so that every module sees the same list without it being passed around.
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

// argv of this process (argv[0] included); empty when it cannot be read.
std::vector<std::string> process_arguments();
// True when `flag` is one of the arguments (exact match).
bool process_has_argument(std::string_view flag);

}  // namespace tessary::platform
