/*
 * Tells whether a process id is in use, waits for a process to end, and finds processes by program
 * or by parent. Waiting polls a pidfd and falls back to the signal 0 probe when no descriptor can
 * be had. Both searches share one walk over /proc and hand it a visitor that reads what it needs
 * of each process and collects the matching ids.
 */
#include "platform/process_liveness.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/full_sync.hpp"

namespace tessary::platform {

namespace fs = std::filesystem;

bool process_exists(long pid) {
  // To kill(), 0 and negative numbers mean process groups, so they are turned away before the
  // call.
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // A refusal for lack of permission still proves that the process is there; ESRCH ends up as
  // false.
  return errno == EPERM;
}

UniqueFd open_process_handle(long pid) {
  if (pid <= 0) return UniqueFd();
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

bool wait_for_process_exit(long pid, std::chrono::milliseconds timeout) {
  UniqueFd handle = open_process_handle(pid);
  // Without a descriptor there is nothing to wait on, so one probe decides at once and the timeout
  // is not used.
  if (!handle) return !process_exists(pid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out afresh on each turn, so signals cannot stretch the wait: of 500 ms, an
    // interruption after 200 leaves 300 for the next poll.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{handle.get(), POLLIN, 0};
    // Clamped to 0 because a negative timeout makes poll wait without end.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return !process_exists(pid);
  }
}

Result<fs::path> process_executable(long pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return fail(ec.message());
  return exe;
}

namespace {

// Walks the numbered entries of /proc, stopping at the first error of the listing.
template <typename Visit>
Status each_process(Visit visit) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const std::string name = it->path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; only names made of digits are
    // processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    visit(std::strtol(name.c_str(), nullptr, 10));
  }
  return {};
}

// The command name and the parent's id from /proc/<pid>/stat; the name, in parentheses,
// may hold any character, so the fields after it are read after its last ')'.
bool read_stat(long pid, std::string &name, long &parent) {
  auto text = read_bytes_nofollow(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return false;
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  char state = 0;
  if (std::sscanf(text->c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
  // From "42 (a) b) S 7" this takes the name "a) b", with 7 already read as the parent.
  name = text->substr(open + 1, close - open - 1);
  return true;
}

}  // namespace

Result<std::vector<long>> processes_running(const fs::path &executable) {
  std::vector<long> found;
  TSY_TRY(each_process([&](long pid) {
    auto exe = process_executable(pid);
    if (exe && *exe == executable) found.push_back(pid);
  }));
  return found;
}

Result<std::vector<long>> child_processes(std::string_view prefix) {
  const long self = static_cast<long>(::getpid());
  std::vector<long> found;
  TSY_TRY(each_process([&](long pid) {
    std::string name;
    long parent = -1;
    if (read_stat(pid, name, parent) && parent == self && name.starts_with(prefix)) found.push_back(pid);
  }));
  return found;
}

}  // namespace tessary::platform
