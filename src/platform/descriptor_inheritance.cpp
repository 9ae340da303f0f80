/*
 * Sets and clears close-on-exec on one descriptor or on a whole range, and adds the closing of a
 * range to a spawn. The functions meant for use between fork and exec return a plain errno number,
 * while set_close_on_exec builds a Status with text.
 */
#include "platform/descriptor_inheritance.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tessary::platform {

Status set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return fail(std::strerror(errno));
  return ok_status();
}

int clear_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno;
  if (::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return errno;
  flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno;
  return (flags & FD_CLOEXEC) != 0 ? EINVAL : 0;
}

int close_on_exec_from(int lowest) {
  if (::close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  // ENOSYS means the kernel lacks close_range, EINVAL that it does not know the flag; both lead to
  // the loop below.
  if (errno != ENOSYS && errno != EINVAL) return errno;
  // Kernels before 5.11: each descriptor the limit allows, one call each.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  // Without a limit the loop stops at 1048576, so that it ends in reasonable time.
  const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(lowest); fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // Numbers that are not open give -1 and are passed over.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  return 0;
}

void close_all_on_exec() { close_on_exec_from(STDERR_FILENO + 1); }

int add_close_from(posix_spawn_file_actions_t &actions, int lowest) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, lowest);
}

}  // namespace tessary::platform
