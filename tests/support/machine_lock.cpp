/*
 * Holds two machine-wide resources for the length of a test: an exclusive flock on a file in the
 * temporary directory, and a range of loopback ports occupied by bound sockets. Both classes
 * acquire in the constructor and release by closing descriptors in the destructor. The lock
 * constructor waits without limit, while the port constructor gives up at a deadline and leaves
 * the reason in failure_.
 */
#include "support/machine_lock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace tessary::testing {

MachineLock::MachineLock(const std::string &name) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("tessary-test-" + name + ".lock");
  // O_CLOEXEC matters here: an flock belongs to the open file, so a started program that inherited
  // the descriptor could keep the lock after this object is gone.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;  // no lock to be had: the tests still run, only not kept apart
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

MachineLock::~MachineLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A socket bound to `port` on the IPv4 or IPv6 loopback address, or -1.
int bind_loopback(std::uint16_t port, bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int bound = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  }
  if (bound == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

ClosedLoopbackPorts::ClosedLoopbackPorts(std::uint16_t first, std::uint16_t last) {
  // One deadline covers the whole range, so ten seconds is the limit for all ports together, not
  // for each.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The counter is wider than the port type, since a 16-bit one would wrap from 65535 to 0 and
  // never pass a `last` of 65535.
  for (unsigned port = first; port <= last; ++port) {
    for (bool ipv6 : {false, true}) {
      int fd = bind_loopback(static_cast<std::uint16_t>(port), ipv6);
      // A machine without IPv6 loopback has nothing to close there.
      if (fd < 0 && ipv6 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) continue;
      while (fd < 0 && errno == EADDRINUSE && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fd = bind_loopback(static_cast<std::uint16_t>(port), ipv6);
      }
      if (fd < 0) {
        failure_ = std::string("port ") + std::to_string(port) + (ipv6 ? " on ::1" : " on 127.0.0.1") +
                   " is in use on this machine: " + std::strerror(errno);
        return;
      }
      fds_.push_back(fd);
    }
  }
}

ClosedLoopbackPorts::~ClosedLoopbackPorts() {
  for (int fd : fds_) ::close(fd);
}

}  // namespace tessary::testing
