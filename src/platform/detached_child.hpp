#pragma once
// Starting a process that outlives its parent: its standard streams go to /dev/null, it
// leads a session of its own, and nobody waits for it.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessary::platform {

// argv[0] is the program's path. Fails only when the process could not be started.
Status start_detached_child(const std::vector<std::string> &argv);

}  // namespace tessary::platform
