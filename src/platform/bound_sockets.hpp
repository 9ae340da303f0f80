#pragma once
// Whether a Unix-domain socket file is still bound by some process, found without
// connecting to it (a connection would be served as a peer by whoever listens there).
#include <filesystem>

#include "base/result.hpp"

namespace tessary::platform {

// True while a process of this network namespace holds a socket bound to `path` (the
// kernel's list of Unix-domain sockets); the system's error when the list cannot be read.
Result<bool> socket_path_bound(const std::filesystem::path &path);

}  // namespace tessary::platform
