/*
 * Starts a program with fork and execve and keeps the parent's ends of its input and output pipes.
 * `start` prepares the program path, arguments and environment before the fork, because the child
 * may not allocate after it. A third pipe, `exec_pipe`, tells the parent whether the exec worked.
 * The resulting object owns the process, and `stop`, also run by the destructor, kills and reaps
 * it.
 */
#include "platform/piped_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor_inheritance.hpp"
#include "platform/full_sync.hpp"
#include "platform/platform_messages.hpp"

namespace tessary::platform {
namespace {

// An empty result means not found, which `start` reports as ENOENT. With PATH
// "/usr/bin::bin:/bin", only /usr/bin and /bin are tried.
std::string find_program(const std::string &name, const std::map<std::string, std::string> &environment) {
  if (name.find('/') != std::string::npos) return name;
  auto path = environment.find("PATH");
  if (path == environment.end() || name.empty()) return {};
  const std::string &dirs = path->second;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    // A relative entry would search the working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

[[noreturn]] void report_and_exit(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<PipedChild> PipedChild::start(const PipedChildSpec &spec) {
  if (spec.argv.empty()) return fail(kChildArgumentsEmpty);
  const std::string program = find_program(spec.argv[0], spec.environment);
  if (program.empty()) return os_error(ENOENT);
  // `envp` points into these strings, so the vector is filled completely before any pointer is
  // taken; growing it later could move them.
  std::vector<std::string> env_texts;
  for (const auto &[key, value] : spec.environment) env_texts.push_back(key + "=" + value);
  std::vector<char *> envp;
  for (auto &text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char *> argv;
  for (auto &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], exec_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return os_error(errno);

  pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in_read.get(), STDIN_FILENO) < 0 || ::dup2(out_write.get(), STDOUT_FILENO) < 0 ||
        ::dup2(null_fd.get(), STDERR_FILENO) < 0)
      report_and_exit(exec_write.get(), errno);
    // The order matters: first everything above standard error is marked close-on-exec, then the
    // listed descriptors are exempted. The other way round, the marking would undo the exemptions.
    if (int err = close_on_exec_from(STDERR_FILENO + 1); err != 0) report_and_exit(exec_write.get(), err);
    for (int fd : spec.inherited_descriptors)
      if (int err = clear_close_on_exec(fd); err != 0) report_and_exit(exec_write.get(), err);
    ::execve(program.c_str(), argv.data(), envp.data());
    report_and_exit(exec_write.get(), errno);
  }
  ::setpgid(pid, pid);
  // While the parent held this write end, the read below would never see end of file after a
  // successful exec.
  exec_write.reset();
  PipedChild child(pid, std::move(in_write), std::move(out_read));
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  // A successful exec closes the child's write end, so the read returns 0; a whole int is the
  // errno sent by `report_and_exit`.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) return os_error(exec_errno);  // `child` reaps it
  return child;
}

PipedChild::PipedChild(PipedChild &&other) noexcept
    : pid_(other.pid_), input_(std::move(other.input_)), output_(std::move(other.output_)) {
  // Makes the destructor of the moved-from object do nothing, so the process has one owner.
  other.pid_ = -1;
}

PipedChild::~PipedChild() { stop(); }

void PipedChild::stop() {
  // With `pid_` at -1 the second kill below would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  pid_ = -1;
  input_.reset();
  output_.reset();
}

}  // namespace tessary::platform
