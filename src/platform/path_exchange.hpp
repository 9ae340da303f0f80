#pragma once
// Exchanging what two names refer to in one step.
#include <filesystem>

#include "base/result.hpp"

namespace tessary::platform {

// Both must exist, on one file system; neither final link is followed (renameat2 with
// RENAME_EXCHANGE). The system's error is passed on.
Status exchange_paths(const std::filesystem::path &first, const std::filesystem::path &second);

}  // namespace tessary::platform
