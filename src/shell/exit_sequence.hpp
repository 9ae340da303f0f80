#pragma once
// The exit sequence. The application ends only through an exit request (quit from the
// menu, the tray or the front end, all with code 0). A request never waits for the
// application state; it only tries its lock:
//
//   state     entered when                          left when
//   running   the event loop starts                 an exit is requested
//   deferred  the request found the state busy      the deferred task, once the state is
//                                                   free, requests the exit again
//   asking    the request found the gateway         the front end confirms (the gateway
//             running: the main window is shown     stopped, exit requested again) or the
//             and "pilot-exit-requested" emitted    user keeps the application running
//   exiting   a request went ahead                  the state is released, the process ends
//
// At most one deferred task waits at a time. In "--smoke" runs the steps are written on
// standard error: "native-exit-requested", "native-exit-state-read true|false",
// "native-exit-release-start", "native-exit-release-complete".
#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/pilot_state.hpp"
#include "shell/command_channel.hpp"
#include "shell/shell_app.hpp"

namespace tessary::shell {

// The marker an update's relaunched version leaves in its isolated root once its event
// loop runs, so that an update self-test knows the new version came up: one compact
// object {"binary": the running executable, "pid": n, "version": the release version}.
inline constexpr const char *kUpdateRestartedMarker = "linux-update-restarted.json";

// The Ready step (the event loop has started; main thread). Not in "--smoke" runs: with
// "--smoke-update-restarted" and a --pilot-root value, writes the marker in that root,
// replacing an earlier one; a failed write is ignored.
void on_ready(const std::vector<std::string> &arguments);

// How the sequence reaches the application state.
struct ExitStateAccess {
  std::mutex &mutex;
  // Whether the local gateway runs; called with `mutex` held.
  std::function<bool()> gateway_running;
  // Releases the state for the end of the process; called with `mutex` held.
  std::function<void()> release;
};
ExitStateAccess exit_state_access(core::SharedPilot &pilot);

class ExitSequence {
 public:
  // Everything given outlives the sequence.
  ExitSequence(ShellApp &app, ExitStateAccess state, bool smoke, std::ostream &diagnostics, TaskSpawner spawn);

  // An exit was requested (main thread): true when it may go ahead.
  bool on_exit_requested();
  // The exit goes ahead (main thread): waits for the state, however long a command holds
  // it, and releases it.
  void on_exit();

  bool exit_pending() const { return pending_.load(); }

 private:
  void say(const char *line);

  ShellApp &app_;
  ExitStateAccess state_;
  bool smoke_;
  std::ostream &diagnostics_;
  TaskSpawner spawn_;
  std::atomic<bool> pending_{false};
};

}  // namespace tessary::shell
