#pragma once
// Checks for a directory the user (or the application) chooses for client configuration
// or application data: it must be absolute, free of "..", inside the isolation root in
// isolated runs, and neither it nor any existing ancestor may be a symbolic link.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tessary::store {

// The directory is `chosen` unless it is blank, else `base` joined with `default_sub`.
// Answers the directory path.
Result<std::filesystem::path> validate_client_config_dir(const std::filesystem::path &base, std::string_view chosen,
                                                         std::string_view default_sub);
// As above, then creates the directory with its parents and requires the result to be
// canonical.
Result<std::filesystem::path> open_client_config_dir(const std::filesystem::path &base, std::string_view chosen,
                                                     std::string_view default_sub);

// Whether anything, a dangling link included, is at `path`; links are not followed.
// A missing path is false; any other failure is the system's message.
Result<bool> path_exists_no_follow(const std::filesystem::path &path);

}  // namespace tessary::store
