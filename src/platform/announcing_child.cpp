/*
 * Starts a program in its own session with a pipe as standard output, waits a bounded time for the
 * first line on that pipe, and can end the process. start_announcing_child hands back the pid and
 * the read end together; read_announcement works on the descriptor, kill_and_reap on the pid.
 */
#include "platform/announcing_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/descriptor_inheritance.hpp"
#include "platform/platform_messages.hpp"

extern char **environ;

namespace tessary::platform {

using Clock = std::chrono::steady_clock;

Result<AnnouncingChild> start_announcing_child(const std::string &program, const std::vector<std::string> &argv) {
  if (argv.empty()) return fail(kNoProgramToStart);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  UniqueFd read_end(ends[0]);
  // The parent's copy goes away when this function returns; kept open, it would hide the child's
  // end of output from read_announcement.
  UniqueFd write_end(ends[1]);

  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so only descriptor 1 reaches the child.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Added after the dup2 because file actions run in order: closing write_end earlier would make
  // the dup2 fail.
  add_close_from(actions, STDERR_FILENO + 1);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(std::strerror(error));
  return AnnouncingChild{pid, std::move(read_end)};
}

std::optional<std::string> read_announcement(int fd, std::chrono::milliseconds limit) {
  // Fixed once, so interrupted polls and partial reads do not extend the limit.
  const auto deadline = Clock::now() + limit;
  char buffer[8192];
  std::size_t filled = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t got = ::read(fd, buffer + filled, sizeof(buffer) - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
    // Whatever followed the line end in the same read is dropped: "ready\nmore" gives "ready".
    if (const void *end = std::memchr(buffer, '\n', filled))
      return std::string(buffer, static_cast<std::size_t>(static_cast<const char *>(end) - buffer));
    // The line end must fit in the buffer too, so the longest line returned has 8191 bytes.
    if (filled == sizeof(buffer)) return std::nullopt;
  }
}

void kill_and_reap(pid_t pid) {
  // kill would take 0 as the caller's own process group and -1, the default pid of
  // AnnouncingChild, as every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tessary::platform
