#pragma once
// Tests that bind or probe fixed loopback ports (the older version's port range) run in
// separate processes under ctest -j; holding this lock for a whole test keeps them from
// seeing each other's listeners.
#include <string>

namespace tessary::testing {

class MachineLock {
 public:
  // Blocks until the lock named `name` is held by this process.
  explicit MachineLock(const std::string &name);
  ~MachineLock();
  MachineLock(const MachineLock &) = delete;
  MachineLock &operator=(const MachineLock &) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tessary::testing
