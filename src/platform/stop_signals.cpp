#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/full_sync.hpp"

namespace tessary::platform {

namespace {

// Written by the handler, read by the waiter; made once and kept for the process.
int stop_pipe[2] = {-1, -1};
std::mutex stop_pipe_mutex;

// Only async-signal-safe calls: one byte, the signal's number, into a pipe that never
// blocks the handler (a full pipe already holds a stop).
void on_stop_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

Status set_stop_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Calls the signal interrupts go on, so no library sees EINTR it does not expect.
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM})
    if (::sigaction(number, &action, nullptr) != 0) return os_error(errno);
  return ok_status();
}

}  // namespace

Status catch_stop_signals() {
  std::lock_guard lock(stop_pipe_mutex);
  if (stop_pipe[0] < 0) {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return os_error(errno);
    const int flags = ::fcntl(stop_pipe[1], F_GETFL);
    if (flags < 0 || ::fcntl(stop_pipe[1], F_SETFL, flags | O_NONBLOCK) != 0) return os_error(errno);
  }
  return set_stop_action(on_stop_signal);
}

void release_stop_signals() {
  std::lock_guard lock(stop_pipe_mutex);
  (void)set_stop_action(SIG_DFL);
}

int wait_for_stop_signal() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = ::read(stop_pipe[0], &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return 0;  // the pipe was never made: nothing will ever arrive
  }
}

}  // namespace tessary::platform
