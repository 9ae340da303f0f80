#pragma once
// Whole-buffer writes and whole-file reads on descriptors, for the writers that manage
// their own temporary files. Interrupted calls are repeated; errors carry the OS text.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessary::platform {

// Writes every byte; a write that makes no progress fails with
// "failed to write whole buffer".
Status write_all(int fd, std::string_view bytes);
// Reads an open descriptor to its end.
Result<std::string> read_whole_fd(int fd);
// The file's bytes; a link at `path` is not followed.
Result<std::string> read_bytes_nofollow(const std::filesystem::path &path);

}  // namespace tessary::platform
