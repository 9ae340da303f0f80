#pragma once
// File descriptors: an owner that closes them, whole-buffer writes and whole-file reads
// for the writers that manage their own temporary files. Interrupted calls are
// repeated; errors carry the OS text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessary::platform {

// Owns a descriptor (or -1) and closes it on destruction unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept;
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Closes the descriptor now; the owner then holds none.
  void reset() { *this = UniqueFd(); }
  // Hands the descriptor on; this owner then holds none.
  int release();

 private:
  int fd_;
};

// Writes every byte; a write that makes no progress fails with
// "failed to write whole buffer".
Status write_all(int fd, std::string_view bytes);
// Reads an open descriptor to its end.
Result<std::string> read_whole_fd(int fd);
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// The file's bytes; a link at `path` is not followed, and anything but a regular file
// (a pipe, a device, a directory) is refused with `kNotRegularFile` without waiting.
Result<std::string> read_bytes_nofollow(const std::filesystem::path &path);
// The bytes of a regular file (links followed) of at most `limit` bytes, for files other
// programs installed that are only looked at; nothing when the file is missing, not a
// regular file, larger than `limit` (also when it grows while read) or unreadable.
std::optional<std::string> read_regular_file_at_most(const std::filesystem::path &path, std::size_t limit);

// Opens `path` with `flags` (O_NOFOLLOW and O_CLOEXEC are added) as the state files
// are opened: never through a symbolic link, without waiting for a pipe or device put
// at the path, and only when what opened is a regular file; otherwise fails with
// `kNotRegularFile` (a missing file fails with the OS text, errno ENOENT kept in
// `missing`). The descriptor is returned in blocking mode.
Result<UniqueFd> open_regular_file(const std::filesystem::path &path, int flags, unsigned mode = 0600,
                                   bool *missing = nullptr);

// Renames `from` to `to` in one step, failing (EEXIST) instead of replacing anything
// already at `to`; neither path's final link is followed. The system's error is passed on.
Status rename_no_replace(const std::filesystem::path &from, const std::filesystem::path &to);

// Creates or truncates `path` (a link there is not followed) with mode 0600 and writes
// `bytes`.
Status write_private_file(const std::filesystem::path &path, std::string_view bytes);

}  // namespace tessary::platform
