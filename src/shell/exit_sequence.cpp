/*
 * Decides whether a requested exit may go ahead and releases the application state once it does. A
 * request takes the state lock only if it is free at that moment; otherwise a spawned task waits
 * for the lock and requests the exit again, which runs the same check from the start. A running
 * gateway turns the request into a question to the front end. The release itself does wait for the
 * lock.
 */
#include "shell/exit_sequence.hpp"

#include <unistd.h>

#include <ostream>

#include "base/json_text.hpp"
#include "base/release_stamp.hpp"
#include "platform/paths.hpp"
#include "platform/process_args.hpp"
#include "store/state_files.hpp"

namespace tessary::shell {

void on_ready(const std::vector<std::string> &arguments) {
  // "--smoke" wins when both flags are given: no marker is written.
  if (platform::has_argument(arguments, "--smoke") || !platform::has_argument(arguments, "--smoke-update-restarted"))
    return;
  const auto root = platform::argument_value(arguments, "--pilot-root");
  if (!root) return;
  const nlohmann::json marker = {{"binary", platform::own_executable().string()},
                                 {"pid", static_cast<long>(::getpid())},
                                 {"version", base::release_version()}};
  (void)store::replace_file_atomically(std::filesystem::path(*root) / kUpdateRestartedMarker, base::wire_json(marker));
}

ExitStateAccess exit_state_access(core::SharedPilot &pilot) {
  return ExitStateAccess{
      pilot.mutex,
      [&pilot] { return pilot.state->gateway.has_value(); },
      // An unlock failure changes nothing for a process that is about to end.
      [&pilot] { (void)core::release_pilot_for_exit(*pilot.state); },
  };
}

ExitSequence::ExitSequence(ShellApp &app, ExitStateAccess state, bool smoke, std::ostream &diagnostics,
                           TaskSpawner spawn)
    : app_(app), state_(std::move(state)), smoke_(smoke), diagnostics_(diagnostics), spawn_(std::move(spawn)) {}

void ExitSequence::say(const char *line) {
  if (!smoke_) return;
  diagnostics_ << line << "\n";
  diagnostics_.flush();
}

bool ExitSequence::on_exit_requested() {
  say("native-exit-requested");
  // A blocking lock here would stall the main thread for as long as a command holds the state.
  std::unique_lock lock(state_.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // exchange answers the earlier value, so of several requests that find the state busy only the
    // first spawns a task.
    if (!pending_.exchange(true)) {
      spawn_([this] {
        { std::lock_guard wait(state_.mutex); }
        // Cleared before the new request: if that one finds the state busy again, it must be able
        // to spawn the next task.
        pending_.store(false);
        app_.request_exit(0);
      });
    }
    return false;
  }
  const bool gateway_running = state_.gateway_running();
  // The lock is given up before the window is shown and the event emitted, so neither runs with
  // the state held.
  lock.unlock();
  say(gateway_running ? "native-exit-state-read true" : "native-exit-state-read false");
  if (!gateway_running) return true;
  app_.show_main_window();
  app_.emit("pilot-exit-requested", nullptr);
  return false;
}

void ExitSequence::on_exit() {
  say("native-exit-release-start");
  {
    std::lock_guard lock(state_.mutex);
    state_.release();
  }
  say("native-exit-release-complete");
}

}  // namespace tessary::shell
