/*
 * Builds file URIs and runs the desktop's helper programs to show or open things. Each request
 * becomes an argument vector, which run_and_wait starts and then blocks on until the program ends;
 * only exit status 0 counts as success. Revealing a file tries the file manager's own call first
 * and opens the parent folder if that fails.
 */
#include "platform/reveal.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/descriptor_inheritance.hpp"
#include "platform/full_sync.hpp"
#include "platform/platform_messages.hpp"
#include "platform/window_rendering.hpp"

namespace tessary::platform {
namespace {

// Runs the program with `args` and waits for it: its exit status, or the system's
// message when it could not be started.
Result<int> run_and_wait(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until the program has
  // been spawned.
  for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program reads end of file at once, and what it prints, such as dbus-send's reply, is
  // dropped.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  add_close_from(actions, STDERR_FILENO + 1);
  // The desktop's programs get the environment as the user gave it.
  std::vector<char *> env = desktop_program_environment();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so `rc` is reported here and not errno.
  if (rc != 0) return os_error(rc);
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave the child uncollected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_error(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a program killed by signal 9 gives 137, so a killed program cannot
  // pass for a success.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

std::string file_uri(const std::filesystem::path &path) {
  static const char *hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Status show_item_in_file_manager(const std::filesystem::path &file, const RevealPrograms &programs) {
  // --print-reply makes dbus-send wait for the answer, so an error from the file manager shows in
  // the exit status. dbus-send splits array values at commas, which is why the path must go in
  // percent-encoded.
  TSY_ASSIGN_OR_RETURN(
      auto shown, run_and_wait({programs.dbus_send, "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                "array:string:" + file_uri(file), "string:"}));
  if (shown != 0) return fail(kFileManagerDidNotSelect);
  return {};
}

Status open_with_system(const std::string &target, const RevealPrograms &programs) {
  // "--" is not understood by every opener; a target that looks like an option is
  // never one we produce (absolute paths and https addresses only).
  if (target.empty() || target.front() == '-') return fail(kCannotOpenWithSystem);
  TSY_ASSIGN_OR_RETURN(auto opened, run_and_wait({programs.xdg_open, target}));
  if (opened != 0) return fail(kCannotOpenWithSystem);
  return {};
}

Status reveal_in_file_manager(const std::filesystem::path &file, const RevealPrograms &programs) {
  // Every failure leads on to the folder, including a dbus-send that could not be started; its
  // error is dropped.
  if (show_item_in_file_manager(file, programs).ok()) return {};
  TSY_ASSIGN_OR_RETURN(auto opened, run_and_wait({programs.xdg_open, file.parent_path().string()}));
  if (opened != 0) return fail(kCannotOpenLogFolder);
  return {};
}

}  // namespace tessary::platform
