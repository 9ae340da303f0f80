#pragma once
// Checks for a directory the user (or the application) chooses for client configuration
// or application data: it must be absolute, free of "..", inside the isolation root in
// isolated runs, and neither it nor any existing ancestor may be a symbolic link.
#include <filesystem>
#include <optional>
#include <string_view>

#include "store/result.hpp"

namespace tessary::clients {

// The directory is `chosen` unless it is blank, else `base` joined with `default_sub`.
// Answers the directory path.
Result<std::filesystem::path> validate_client_config_dir(const std::filesystem::path &base,
                                                         std::string_view chosen,
                                                         std::string_view default_sub);
// As above, then creates the directory with its parents and requires the result to be
// canonical.
Result<std::filesystem::path> open_client_config_dir(const std::filesystem::path &base,
                                                     std::string_view chosen,
                                                     std::string_view default_sub);

// True when `path` is `base` or lies below it, compared component by component
// (lexically: nothing on disk is consulted).
bool path_lies_inside(const std::filesystem::path &path, const std::filesystem::path &base);

// The text with white space around it removed, rebuilt from the root component by
// component: "." dropped, ".." removing the last component kept (nothing above the
// root). Nothing when the text is blank or does not begin with "/".
std::optional<std::filesystem::path> normalize_absolute_path(std::string_view text);

// Whether anything, a dangling link included, is at `path`; links are not followed.
// A missing path is false; any other failure is the system's message.
Result<bool> path_exists_no_follow(const std::filesystem::path &path);

}  // namespace tessary::clients
