#pragma once
// The process's limit on open descriptors. A desktop session often starts programs with
// a soft limit of 1,024 although the hard limit allows far more; a gateway with many
// client connections, each with its upstream connection, and a trace writer would
// reach it.
#include <cstdint>

namespace tessary::platform {

// Raises the soft limit to the hard limit (done once at start); answers the soft limit
// in force afterwards.
std::uint64_t raise_open_file_limit();
// The soft limit in force now.
std::uint64_t open_file_limit();

}  // namespace tessary::platform
