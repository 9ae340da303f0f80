#pragma once
// Starting a process that outlives its parent: it leads a session of its own, and nobody
// waits for it.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessary::platform {

// argv[0] is the program's path; its standard streams go to /dev/null. Fails only when
// the process could not be started.
Status start_detached_child(const std::vector<std::string> &argv);

// The same with standard output and standard error on `output_fd` (both) when it is
// not -1; answers the new process's id.
Result<pid_t> spawn_detached(const std::vector<std::string> &argv, int output_fd = -1);

}  // namespace tessary::platform
