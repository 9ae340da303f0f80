#include "support/machine_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tessary::testing {

MachineLock::MachineLock(const std::string &name) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("tessary-test-" + name + ".lock");
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;  // no lock to be had: the tests still run, only not kept apart
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

MachineLock::~MachineLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessary::testing
