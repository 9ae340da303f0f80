/*
 * Takes and releases an flock-based lock on a file in the data root. take_data_dir_lock opens the
 * file, then alternates a non-blocking lock attempt with a look for the lease marker until it wins
 * or its deadline passes. The process id is written and the marker removed only once the lock is
 * held, so a waiting process never alters the holder's files.
 */
#include "core/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/core_messages.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Whether a native-auth lease marker is present; its errors end the wait at once.
Result<bool> lease_present(const fs::path &root) {
  struct stat st {};
  // lstat examines the marker itself, so a link is refused below instead of being followed.
  if (::lstat((root / kNativeAuthLeaseFile).c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(kAuthLockMarkerLinked);
  if (!S_ISREG(st.st_mode)) return fail(kAuthLockMarkerNotFile);
  return true;
}

Status write_pid(int fd) {
  // Emptying first matters when the new id is shorter: writing 678 over 12345 would otherwise
  // leave 67845.
  while (::ftruncate(fd, 0) != 0)
    if (errno != EINTR) return fail(std::strerror(errno));
  const std::string text = std::to_string(::getpid());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

}  // namespace

DataDirLock &DataDirLock::operator=(DataDirLock &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status DataDirLock::unlock() {
  if (fd_ < 0) return ok_status();
  int r = ::flock(fd_, LOCK_UN);
  // Saved because close may overwrite errno before the unlock result is reported.
  int error = errno;
  ::close(fd_);
  fd_ = -1;
  if (r != 0) return fail(std::strerror(error));
  return ok_status();
}

Result<platform::UniqueFd> open_data_dir_lock_file(const fs::path &root) {
  const fs::path path = root / "pilot.lock";
  std::error_code ec;
  // exists follows links, so a dangling one counts as absent here; O_NOFOLLOW in the open below
  // refuses it.
  if (fs::exists(path, ec)) {
    TSY_ASSIGN_OR_RETURN(auto canonical, store::path_is_canonical(path));
    if (!canonical) return fail(kDataDirLockLinked);
  }
  // Owner-only: the file says which process owns the data root and nobody else has a
  // reason to write it.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(std::strerror(errno));
  return fd;
}

Result<bool> try_data_dir_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  return true;
}

Result<DataDirLock> take_data_dir_lock(const fs::path &root, const DataDirLockTimings &timings) {
  TSY_ASSIGN_OR_RETURN(auto file, open_data_dir_lock_file(root));
  const int fd = file.get();
  // The lock object owns the descriptor from here, so every early return below closes it; fd is
  // only a borrowed copy.
  DataDirLock lock(file.release());

  const auto start = Clock::now();
  const auto long_deadline = start + timings.lease_wait;
  const auto short_deadline = start + timings.short_wait;
  bool lease_seen = false;
  for (;;) {
    TSY_ASSIGN_OR_RETURN(auto taken, try_data_dir_lock(fd));
    if (taken) break;
    TSY_ASSIGN_OR_RETURN(auto lease, lease_present(root));
    // Sticky: one sighting keeps the long deadline even if the marker disappears between tries.
    // Both deadlines run from start, so with the defaults a marker seen at 75 ms allows waiting
    // until 40,000 ms, not 40,075.
    lease_seen = lease_seen || lease;
    const auto now = Clock::now();
    const auto deadline = lease_seen ? long_deadline : short_deadline;
    if (now >= deadline) return fail(kDataDirContention);
    // Another process holds a descriptor lock; the kernel offers no wake-up for that,
    // so the next try comes after a short pause, within the deadline above.
    std::this_thread::sleep_for(timings.retry);
  }
  TSY_TRY(write_pid(fd));
  std::error_code ec;
  // A failed removal is ignored and the lock is still returned.
  fs::remove(root / kNativeAuthLeaseFile, ec);
  return lock;
}

}  // namespace tessary::core
