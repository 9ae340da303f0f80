/*
 * Wraps renameat2 for swapping two names and for renaming without overwriting. The two
 * `_where_supported` functions share `rename_with_flag`, which turns "not supported here" into
 * false, while `exchange_paths` passes on each failure as an error.
 */
#include "platform/path_exchange.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "platform/full_sync.hpp"

namespace tessary::platform {

namespace {

// The kernel or the file system does not know the flag: the call changed nothing.
bool step_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

Result<bool> rename_with_flag(const std::filesystem::path &from, const std::filesystem::path &to, unsigned flag) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flag) == 0) return true;
  if (step_unsupported(errno)) return false;
  return os_error(errno);
}

}  // namespace

Status exchange_paths(const std::filesystem::path &first, const std::filesystem::path &second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) return os_error(errno);
  return ok_status();
}

Result<bool> exchange_paths_where_supported(const std::filesystem::path &first, const std::filesystem::path &second) {
  return rename_with_flag(first, second, RENAME_EXCHANGE);
}

// An existing `to` makes the kernel answer EEXIST, which `step_unsupported` does not list, so the
// caller gets an error then and not false.
Result<bool> rename_no_replace_where_supported(const std::filesystem::path &from, const std::filesystem::path &to) {
  return rename_with_flag(from, to, RENAME_NOREPLACE);
}

}  // namespace tessary::platform
