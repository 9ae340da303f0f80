#pragma once
// Where one path lies relative to another, by their components alone: nothing here
// touches the file system, so links are the caller's business. Empty components (what
// a trailing separator leaves) are ignored on both sides.
#include <filesystem>

namespace tessary::base {

// `path` is `root` or lies below it.
bool path_is_at_or_under(const std::filesystem::path &path, const std::filesystem::path &root);
// `path` lies strictly below `root`.
bool path_lies_under(const std::filesystem::path &path, const std::filesystem::path &root);

}  // namespace tessary::base
