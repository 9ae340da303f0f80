#pragma once
// Where one path lies relative to another, and the normal form of a path, by their
// components alone: nothing here touches the file system, so links are the caller's
// business. Empty components (what a trailing separator leaves) are ignored.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessary::base {

// `path` is `root` or lies below it.
bool path_is_at_or_under(const std::filesystem::path &path, const std::filesystem::path &root);
// `path` lies strictly below `root`.
bool path_lies_under(const std::filesystem::path &path, const std::filesystem::path &root);

// The text without the ASCII white space around it, rebuilt from the root component by
// component: "." dropped, ".." removing the last component kept (nothing above the
// root). Nothing when the text is blank or does not begin with "/".
std::optional<std::filesystem::path> normalize_absolute_path(std::string_view text);

}  // namespace tessary::base
