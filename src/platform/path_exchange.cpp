#include "platform/path_exchange.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "platform/full_sync.hpp"

namespace tessary::platform {

Status exchange_paths(const std::filesystem::path &first, const std::filesystem::path &second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) return os_error(errno);
  return ok_status();
}

}  // namespace tessary::platform
