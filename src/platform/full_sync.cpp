/*
 * Wraps fsync, fdatasync and syncfs so that an interrupted call is repeated and any other errno
 * comes back as a failed Status; the directory variants open a descriptor just for the call.
 */
#include "platform/full_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary::platform {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err) { return fail(os_error_text(err)); }

Status full_sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return os_error(errno);
  }
  return {};
}

Status data_sync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    return os_error(errno);
  }
  return {};
}

Status sync_directory(const std::filesystem::path &dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  // The Status already holds its error text, so the close below cannot change what is reported.
  Status s = full_sync_fd(fd);
  ::close(fd);
  return s;
}

Status sync_file_system(const std::filesystem::path &dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  while (::syncfs(fd) != 0) {
    if (errno == EINTR) continue;
    // Kept before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  ::close(fd);
  return {};
}

}  // namespace tessary::platform
