/*
 * Runs the real desktop program on a virtual X display and gives tests bounded ways to wait for
 * what it does. The display server is started first and its name goes to the X tools and into the
 * program's environment. The program runs in a process group of its own, and a reader thread
 * gathers its output in a buffer shared under a mutex, which the waiting calls search.
 * Constructors do not throw when a start fails but leave the error in started_, which has to be
 * checked before use.
 */
#include "desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "support/test_home.hpp"

namespace tessary::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The pointers lead into `texts`, so that vector must outlive the result and stay unchanged. The
// closing null marks the end of the list for exec.
std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (std::string &text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Never negative, because poll takes a negative timeout as "wait for ever"; a deadline already
// past gives 0, a single look.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Xvfb picks a free display itself and writes its number to the pipe once it is ready, so parallel
// runs do not fight over a fixed number.
XvfbDisplay::XvfbDisplay() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    started_ = fail(std::strerror(errno));
    return;
  }
  std::vector<std::string> argv = {
      "Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
  pid_ = ::fork();
  // The pipe is close-on-exec, so the child clears that flag on the write end, whose number is in
  // Xvfb's arguments. Its own process group is what stop() later signals.
  if (pid_ == 0) {
    ::fcntl(pipe_fds[1], F_SETFD, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setpgid(0, 0);
    auto args = pointers(argv);
    ::execvp("Xvfb", args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The number may arrive in pieces; only the newline says it is complete.
  while (number.find('\n') == std::string::npos) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    char buffer[32];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // End of file means Xvfb ended without reporting. It can be seen only because the parent
    // closed its own copy of the write end above.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (number.find('\n') == std::string::npos) {
    started_ = fail("Xvfb did not report its display");
    return;
  }
  // "99" and a newline become ":99".
  name_ = ":" + number.substr(0, number.find('\n'));
}

XvfbDisplay::~XvfbDisplay() { stop(); }

// May be called more than once: the pid is forgotten after the wait, so the destructor does not
// signal a number the system may have given to another process.
void XvfbDisplay::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The environment given is the whole of it; nothing is inherited. The first argument must be a
// path, as execve does not search PATH, and a program that cannot be started shows up as exit code
// 127.
DesktopProcess::DesktopProcess(const std::vector<std::string> &arguments,
                               const std::map<std::string, std::string> &environment) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    started_ = fail(std::strerror(errno));
    return;
  }
  std::vector<std::string> argv = arguments;
  std::vector<std::string> env;
  for (const auto &[name, value] : environment) env.push_back(name + "=" + value);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    // A blocked-signal mask survives exec, so it is cleared here; otherwise the program could
    // ignore the signals a test sends.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    auto args = pointers(argv);
    auto envp = pointers(env);
    ::execve(argv[0].c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    started_ = fail(std::strerror(errno));
    return;
  }
  // The descriptor is copied into the thread, which closes it when done. The thread also keeps
  // `this`, so the object must stay where it is.
  reader_ = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
}

// The first kill ends a program still running and reaps it. The second reaches helpers left in its
// group: while one holds the output pipe open, the reader sees no end of file and the join would
// not return.
DesktopProcess::~DesktopProcess() {
  if (pid_ > 0 && running()) {
    ::kill(-pid_, SIGKILL);
    wait_exit(std::chrono::seconds(30));
  }
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // whatever it started and left behind
  if (reader_.joinable()) reader_.join();
}

void DesktopProcess::read_output(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // Locked only after the read has returned, so a silent program does not block those who look
    // at the output.
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

// Counts from the start of the output, so text printed before the call counts too, and waiting for
// a second occurrence means passing 2. Matches do not overlap, and `text` must not be empty, as
// the search moves on by its length.
bool DesktopProcess::wait_for_output(const std::string &text, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t found = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size()))
      ++found;
    return found >= count;
  });
}

std::optional<int> DesktopProcess::wait_exit(std::chrono::milliseconds limit) {
  // A process can be reaped only once, so the first result is kept and given to later calls.
  if (exit_code_) return exit_code_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal is reported the shell's way: SIGKILL, number 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // Tested after waitpid, so a limit of zero still looks once; running() relies on that.
    if (Clock::now() >= deadline) return std::nullopt;
    // A child's end gives no descriptor to wait on here; its output pipe may stay open in
    // the web engine's helpers a little longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool DesktopProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

// Goes to the program alone, not to its group as the destructor's kills do.
void DesktopProcess::signal(int number) { ::kill(pid_, number); }

std::string DesktopProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

// Returns the first content that `accept` agrees to, or nothing when time runs out or no watch can
// be set. A file may be read while half written, so `accept` has to refuse incomplete text.
std::optional<std::string> wait_for_file(const fs::path &path, const std::function<bool(const std::string &)> &accept,
                                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0) return std::nullopt;
  // The folder may not exist yet (the run creates its data root): its parent tells when
  // it appears, and the folder is watched from then on.
  const fs::path folder = path.parent_path();
  bool watching_folder = false;
  std::optional<std::string> found;
  for (;;) {
    // The watch is set before the file is read: a change made in between is then queued and wakes
    // the poll instead of being missed.
    if (!watching_folder) {
      watching_folder = ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) >= 0;
      if (!watching_folder && ::inotify_add_watch(watch, folder.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        break;
      if (!watching_folder) {
        // Created between the two calls: watch it now.
        watching_folder = ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) >= 0;
      }
    }
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (accept(text.str())) {
        found = text.str();
        break;
      }
    }
    // The events only wake the loop; what they say is not used, since the file is read afresh each
    // time round.
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    char events[4096];
    (void)::read(watch, events, sizeof events);
  }
  ::close(watch);
  return found;
}

// Only exit code 0 counts as success; a timeout or another code becomes an error that names the
// tool.
Result<std::string> run_x_tool(const std::string &display, const std::vector<std::string> &argv,
                               std::chrono::milliseconds limit) {
  platform::ChildSpec spec;
  spec.argv = argv;
  auto environment = platform::current_environment();
  environment["DISPLAY"] = display;
  spec.environment = environment;
  spec.timeout = limit;
  auto run = platform::run_child(spec);
  if (!run) return fail(run.error());
  if (run->timed_out) return fail(argv[0] + " timed out");
  if (run->exit_code != 0)
    return fail(argv[0] + " exited " + std::to_string(run->exit_code) + ": " + run->standard_error);
  return run->standard_output;
}

std::string process_threads(pid_t pid) {
  platform::ChildSpec spec;
  spec.argv = {"gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt 30"};
  spec.environment = platform::current_environment();
  spec.timeout = std::chrono::seconds(90);
  auto run = platform::run_child(spec);
  // gdb may run and still show no stacks, so its output is used only if it lists a thread.
  // Otherwise each thread's name and kernel wait point are read from /proc.
  if (run && !run->timed_out && run->standard_output.find("Thread ") != std::string::npos) return run->standard_output;
  std::ostringstream out;
  out << "(no stacks: " << (run ? run->standard_error : run.error()) << ")\n";
  std::error_code error;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    auto line = [&](const char *name) {
      std::ifstream in(task.path() / name);
      std::string text;
      std::getline(in, text);
      return text;
    };
    out << task.path().filename().string() << " " << line("comm") << ": " << line("wchan") << "\n";
  }
  return out.str();
}

// The name is used as a pattern anchored at both ends, so longer titles do not match. A failed
// search looks the same as no window: an empty list.
std::vector<std::string> visible_windows(const std::string &display, const std::string &name) {
  std::vector<std::string> ids;
  // xdotool exits 1 when nothing matches.
  auto found = run_x_tool(display, {"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
  if (!found) return ids;
  std::istringstream lines(*found);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

// The condition is tested before the clock, so one already true succeeds even with a limit of
// zero.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void prepare_root_with_clients(const fs::path &root, const std::vector<std::string> &programs) {
  write_file(root / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  for (const std::string &program : programs) {
    const fs::path stand_in = root / "client-home" / ".local" / "bin" / program;
    write_file(stand_in, "#!/bin/sh\nexit 0\n");
    fs::permissions(stand_in, fs::perms::owner_all);
  }
}

}  // namespace tessary::testing
