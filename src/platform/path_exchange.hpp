#pragma once
// Exchanging what two names refer to in one step, and renaming without replacing.
#include <filesystem>

#include "base/result.hpp"

namespace tessary::platform {

// Both must exist, on one file system; neither final link is followed (renameat2 with
// RENAME_EXCHANGE). The system's error is passed on.
Status exchange_paths(const std::filesystem::path &first, const std::filesystem::path &second);

// As `exchange_paths`, for a caller with another way where the file system cannot
// exchange: answers false then, with nothing changed.
Result<bool> exchange_paths_where_supported(const std::filesystem::path &first, const std::filesystem::path &second);
// Renames `from` to `to` only while nothing is at `to` (renameat2 with RENAME_NOREPLACE);
// answers false, with nothing changed, where the file system cannot make that check.
Result<bool> rename_no_replace_where_supported(const std::filesystem::path &from, const std::filesystem::path &to);

}  // namespace tessary::platform
