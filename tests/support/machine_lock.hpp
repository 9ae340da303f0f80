#pragma once
// Tests that bind or probe fixed loopback ports (the older version's port range) run in
// separate processes under ctest -j; holding this lock for a whole test keeps them from
// seeing each other's listeners.
#include <cstdint>
#include <string>
#include <vector>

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

// Keeps loopback ports closed for as long as it lives: each is bound on 127.0.0.1 and
// ::1 but never listened on, so no other process on the machine can listen on it or
// take it as the local end of a connection (which would answer a probe of it). A port
// already taken is tried again for a few seconds, as other tests' servers come and go.
class ClosedLoopbackPorts {
 public:
  ClosedLoopbackPorts(std::uint16_t first, std::uint16_t last);
  ~ClosedLoopbackPorts();
  ClosedLoopbackPorts(const ClosedLoopbackPorts &) = delete;
  ClosedLoopbackPorts &operator=(const ClosedLoopbackPorts &) = delete;

  // Empty when every port is held; else which one is not.
  const std::string &failure() const { return failure_; }

 private:
  std::vector<int> fds_;
  std::string failure_;
};

}  // namespace tessary::testing
