#pragma once
// Which programs run under this user, judged by the executable each process runs
// (/proc/<pid>/exe), never by its command line, which any process may set as it likes.
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessary::platform {

// Whether some process runs an executable whose file name is exactly one of `names`.
// Processes whose executable cannot be read (another user's, or gone meanwhile) are
// passed over; fails only when the process list itself cannot be read.
Result<bool> program_running(const std::vector<std::string_view> &names);

}  // namespace tessary::platform
