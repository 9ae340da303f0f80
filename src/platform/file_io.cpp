#include "platform/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/full_sync.hpp"
#include "platform/platform_messages.hpp"

namespace tessary::platform {

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<std::string> read_whole_fd(int fd) {
  // A regular file is read straight into a string of its size: growing the string by
  // appends copies a large file (the trace index runs to gigabytes) over and over.
  std::size_t expected = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) expected = static_cast<std::size_t>(st.st_size - at);
  }
  constexpr std::size_t kChunk = 65536;
  std::string out;
  // One byte past the size, so that a read of the whole file ends at its end without
  // the string growing; a file that grew meanwhile grows it like any stream.
  out.resize(expected > 0 ? expected + 1 : kChunk);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(std::max(out.size() * 2, got + kChunk));
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::string> read_bytes_nofollow(const std::filesystem::path &path) {
  // Non-blocking, so that a pipe put at the path cannot hold the open until a writer
  // comes; only a regular file is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return os_error(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
  return read_whole_fd(fd.get());
}

Result<UniqueFd> open_regular_file(const std::filesystem::path &path, int flags, unsigned mode, bool *missing) {
  if (missing != nullptr) *missing = false;
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) {
    if (missing != nullptr) *missing = errno == ENOENT;
    return os_error(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return os_error(errno);
  return fd;
}

std::optional<std::string> read_regular_file_at_most(const std::filesystem::path &path, std::size_t limit) {
  // Non-blocking, so that a FIFO put where a file was expected cannot stall the open.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return out;
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return fail(kWriteShort);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tessary::platform

namespace tessary::platform {

Status rename_no_replace(const std::filesystem::path &from, const std::filesystem::path &to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return os_error(errno);
  return ok_status();
}

Status write_private_file(const std::filesystem::path &path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_error(errno);
  if (::fchmod(fd.get(), 0600) != 0) return os_error(errno);
  return write_all(fd.get(), bytes);
}

}  // namespace tessary::platform
