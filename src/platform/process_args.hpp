#pragma once
// The arguments this process was started with, read from the kernel's record of the
// command line so that every module sees the same list without it being passed around.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

// argv of this process (argv[0] included); empty when it cannot be read.
std::vector<std::string> process_arguments();
// True when `flag` is one of the arguments (exact match).
bool process_has_argument(std::string_view flag);

// True when `flag` is one of `args` (exact match; argv[0] is not a flag).
bool has_argument(const std::vector<std::string> &args, std::string_view flag);
// A flag's value: the argument that follows its first occurrence; nothing when the
// flag is absent or last.
std::optional<std::string> argument_value(const std::vector<std::string> &args, std::string_view flag);

}  // namespace tessary::platform
