/*
 * Spawns a program as the leader of a new session and returns without waiting for it.
 * start_detached_child goes through spawn_detached with the default output_fd and drops the pid.
 */
#include "platform/detached_child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "platform/descriptor_inheritance.hpp"
#include "platform/platform_messages.hpp"

extern char **environ;

namespace tessary::platform {

Result<pid_t> spawn_detached(const std::vector<std::string> &argv, int output_fd) {
  if (argv.empty()) return fail(kNoProgramToStart);
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int fd : {1, 2}) {
    if (output_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, output_fd, fd);
    else
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  }
  // Comes last so that output_fd is still open for the dup2 calls; afterwards the child holds it
  // only as descriptors 1 and 2.
  add_close_from(actions, STDERR_FILENO + 1);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so a bare name is taken relative to the working directory.
  // It returns the error number instead of setting errno.
  const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(std::strerror(error));
  return pid;
}

Status start_detached_child(const std::vector<std::string> &argv) {
  TSY_TRY(spawn_detached(argv));
  return ok_status();
}

}  // namespace tessary::platform
