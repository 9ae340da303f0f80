#pragma once
// A write in progress, as another writer sees it: the state-file writer holds an
// exclusive lock (flock) on its temporary file from its creation to its rename. A test
// holds one the same way to stand for a writer that is still running.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_home.hpp"

namespace tessary::testing {

class HeldTemporary {
 public:
  // Writes `text` to `path` and holds the file until destroyed.
  HeldTemporary(const std::filesystem::path &path, const std::string &text) {
    write_file(path, text);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeldTemporary() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldTemporary(const HeldTemporary &) = delete;
  HeldTemporary &operator=(const HeldTemporary &) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tessary::testing
