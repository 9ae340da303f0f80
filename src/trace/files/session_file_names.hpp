#pragma once
// What names the files of one session in the trace root: each lies directly in the root,
// and its stem is "session-" with 24 hex digits ("session-<id>.jsonl", its content store
// and their companions).
#include <filesystem>
#include <string_view>

namespace tessary::trace {

// The parent of `path` is `root` (compared component by component).
bool lies_directly_in(const std::filesystem::path &path, const std::filesystem::path &root);
// "session-" followed by exactly 24 hex digits of either case: the stem of the files of
// one session.
bool is_session_stem(std::string_view stem);

}  // namespace tessary::trace
