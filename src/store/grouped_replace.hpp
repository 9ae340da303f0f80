#pragma once
// A replace of one's own file for a writer that renames many files and makes the
// renames durable itself, with one sync of each directory for all of them.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "store/state_files.hpp"

namespace tessary::store {

// `replace_own_file` without the closing sync of the target's directory: the new file's
// bytes are on stable storage, the rename is durable only once the caller has synced the
// directory.
Result<FileIdentity> replace_own_file_leaving_directory_sync(const std::filesystem::path &target,
                                                             const std::optional<FileIdentity> &own,
                                                             std::string_view content);

}  // namespace tessary::store
