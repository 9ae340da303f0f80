#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/descriptor_inheritance.hpp"
#include "platform/environment.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"

namespace tessary::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The program to execute: a name without a slash is looked up in PATH, before the fork,
// because the child may only make async-signal-safe calls.
std::optional<std::string> resolve_program(const std::string &name, const std::string &path_variable) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    std::size_t end = path_variable.find(':', start);
    if (end == std::string::npos) end = path_variable.size();
    std::string dir = path_variable.substr(start, end - start);
    // An empty or relative PATH entry would search the working directory: skip it.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void keep_bounded(std::string &sink, const char *data, std::size_t size, std::size_t limit, bool &truncated) {
  std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
  if (size > room) truncated = true;
  sink.append(data, std::min(size, room));
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

// Reaps the child; the child's process group is killed first when asked, so that
// nothing it started outlives it holding our pipes.
int reap(pid_t pid, bool kill_first) {
  if (kill_first) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 128;
  }
  ::kill(-pid, SIGKILL);
  return exit_code_of(status);
}

// What execve gets, built before the fork. The pointer arrays point into the strings,
// so the object stays where it was built.
struct ExecArguments {
  std::string program;
  std::vector<std::string> env_texts;
  std::vector<std::string> args;
  std::vector<char *> envp;
  std::vector<char *> argv;
  std::string cwd;

  ExecArguments() = default;
  ExecArguments(const ExecArguments &) = delete;
  ExecArguments &operator=(const ExecArguments &) = delete;
};

Status build_exec_arguments(const ChildSpec &spec, ExecArguments &out) {
  if (spec.argv.empty()) return fail("子进程参数为空");
  std::map<std::string, std::string> env = spec.environment ? *spec.environment : current_environment();
  auto path_it = env.find("PATH");
  auto program = resolve_program(spec.argv[0], path_it == env.end() ? std::string() : path_it->second);
  if (!program) return os_error(ENOENT);
  out.program = std::move(*program);
  for (const auto &[key, value] : env) out.env_texts.push_back(key + "=" + value);
  for (auto &text : out.env_texts) out.envp.push_back(text.data());
  out.envp.push_back(nullptr);
  out.args = spec.argv;
  for (auto &arg : out.args) out.argv.push_back(arg.data());
  out.argv.push_back(nullptr);
  out.cwd = spec.working_directory ? spec.working_directory->string() : std::string();
  return {};
}

// Both ends of the child's standard streams, and the pipe that carries an exec
// failure's errno back to the parent (closed by a successful exec).
struct ChildPipes {
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write, exec_read, exec_write;
};

Status open_pipe(UniqueFd &read_end, UniqueFd &write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_error(errno);
  read_end = UniqueFd(ends[0]);
  write_end = UniqueFd(ends[1]);
  return {};
}

Status open_child_pipes(ChildPipes &pipes) {
  TSY_TRY(open_pipe(pipes.in_read, pipes.in_write));
  TSY_TRY(open_pipe(pipes.out_read, pipes.out_write));
  TSY_TRY(open_pipe(pipes.err_read, pipes.err_write));
  return open_pipe(pipes.exec_read, pipes.exec_write);
}

// The child's side of the fork: only async-signal-safe calls.
[[noreturn]] void exec_in_child(const ChildSpec &spec, const ChildPipes &pipes, const ExecArguments &exec) {
  auto give_up = [&pipes] {
    int err = errno;
    (void)!::write(pipes.exec_write.get(), &err, sizeof err);
    ::_exit(127);
  };
  ::setpgid(0, 0);
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(pipes.in_read.get(), STDIN_FILENO) < 0 || ::dup2(pipes.out_write.get(), STDOUT_FILENO) < 0 ||
      ::dup2(pipes.err_write.get(), STDERR_FILENO) < 0)
    give_up();
  if (int err = close_on_exec_from(STDERR_FILENO + 1); err != 0) {
    errno = err;
    give_up();
  }
  for (int fd : spec.inherited_descriptors) (void)clear_close_on_exec(fd);
  if (!exec.cwd.empty() && ::chdir(exec.cwd.c_str()) != 0) give_up();
  ::execve(exec.program.c_str(), exec.argv.data(), exec.envp.data());
  give_up();
  ::_exit(127);  // not reached; give_up does not return
}

// The errno of a failed exec, or 0 once the exec closed the pipe.
int exec_failure(const UniqueFd &exec_read) {
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof exec_errno) ? exec_errno : 0;
}

// Feeds the child its input and gathers its outputs until it has exited and both
// outputs are closed (without a process descriptor, until both outputs are closed), the
// time is up or the caller asks it to stop. The child's group is killed and reaped in
// every case.
Result<ChildResult> pump_child(const ChildSpec &spec, pid_t pid, ChildPipes &pipes, std::stop_token stop) {
  // Wakes the wait below when the caller asks the child to stop.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    int err = errno;
    reap(pid, true);
    return os_error(err);
  }
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  UniqueFd &in_write = pipes.in_write, &out_read = pipes.out_read, &err_read = pipes.err_read;

  ChildResult result;
  std::size_t written = 0;
  if (spec.standard_input.empty())
    in_write.reset();
  else
    ::fcntl(in_write.get(), F_SETFL, ::fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + spec.timeout;
  bool child_gone = false;
  char buffer[65536];
  while (out_read || err_read || (exited && !child_gone)) {
    if (stop.stop_requested()) {
      result.cancelled = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    std::vector<pollfd> fds;
    fds.push_back({wake.get(), POLLIN, 0});
    if (exited && !child_gone) fds.push_back({exited.get(), POLLIN, 0});
    if (out_read) fds.push_back({out_read.get(), POLLIN, 0});
    if (err_read) fds.push_back({err_read.get(), POLLIN, 0});
    if (in_write) fds.push_back({in_write.get(), POLLOUT, 0});
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      reap(pid, true);
      return os_error(err);
    }
    for (const auto &p : fds) {
      if (!p.revents) continue;
      if (p.fd == exited.get()) {
        // The child is gone: whatever it started must not keep our pipes open.
        child_gone = true;
        ::kill(-pid, SIGKILL);
      } else if (p.fd == in_write.get()) {
        ssize_t n = ::write(in_write.get(), spec.standard_input.data() + written, spec.standard_input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == spec.standard_input.size()) in_write.reset();
      } else if (p.fd == out_read.get() || p.fd == err_read.get()) {
        bool is_out = p.fd == out_read.get();
        ssize_t n = ::read(p.fd, buffer, std::clamp<std::size_t>(spec.read_chunk, 1, sizeof buffer));
        if (n > 0) {
          keep_bounded(is_out ? result.standard_output : result.standard_error, buffer, static_cast<std::size_t>(n),
                       spec.output_limit, result.output_truncated);
          if (spec.on_output) spec.on_output(std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          (is_out ? out_read : err_read).reset();
        }
      }
    }
  }
  result.exit_code = reap(pid, result.timed_out || result.cancelled);
  return result;
}

}  // namespace

Result<ChildResult> run_child(const ChildSpec &spec, std::stop_token stop) {
  ExecArguments exec;
  TSY_TRY(build_exec_arguments(spec, exec));
  ChildPipes pipes;
  TSY_TRY(open_child_pipes(pipes));

  pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) exec_in_child(spec, pipes, exec);
  // Both sides set the group, so a kill of the group cannot race the child's own call.
  ::setpgid(pid, pid);
  pipes.in_read.reset();
  pipes.out_write.reset();
  pipes.err_write.reset();
  pipes.exec_write.reset();

  if (int exec_errno = exec_failure(pipes.exec_read); exec_errno != 0) {
    reap(pid, true);
    return os_error(exec_errno);
  }
  return pump_child(spec, pid, pipes, stop);
}

}  // namespace tessary::platform
