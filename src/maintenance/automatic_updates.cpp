/*
 * Drives updates in the background: a loop of one-second rounds checks for a release, asks for its
 * download, reports changes and installs at a quiet hour. The loop reaches the clock, the sleep,
 * the event sink and the installer through UpdateFlowHooks, which `desktop_update_flow_hooks`
 * fills with the real ones. Pilot state is read under `pilot.mutex`, with the update state's own
 * mutex taken second; service calls, events and sleeps happen after release. A sleep that returns
 * false is what ends a loop. A separate, faster task reports download progress.
 */
#include "maintenance/automatic_updates.hpp"

#include <cmath>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/json_members.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/state_snapshot.hpp"
#include "core/update_methods.hpp"
#include "platform/idle_time.hpp"

namespace tessary::maintenance {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRound{1000};
constexpr milliseconds kFirstCheck{6000};
// Thirty minutes, counted from the start of the previous check.
constexpr milliseconds kCheckInterval{1'800'000};
constexpr milliseconds kAfterInstallAttempt{60'000};
constexpr milliseconds kProgressInterval{200};
constexpr double kIdleSeconds = 900;

// Asks the service when there is one, otherwise copies the stored document. The shared pointer
// keeps the service alive once the lock is gone.
nlohmann::json update_snapshot(core::SharedPilot &pilot) {
  std::shared_ptr<core::UpdateService> updates;
  {
    std::lock_guard lock(pilot.mutex);
    updates = pilot.state->updates;
    if (!updates) {
      std::lock_guard state_lock(pilot.state->update_state->mutex);
      return pilot.state->update_state->document;
    }
  }
  return updates->snapshot();
}

std::string status_of(const nlohmann::json &snapshot) {
  return std::string(base::json_text_member(snapshot, "status"));
}

// The install at night; true when an attempt was made (the task then rests a minute).
bool try_quiet_install(core::SharedPilot &pilot, const UpdateFlowHooks &hooks) {
  // A placeholder, replaced under the lock; if the method then fails, no attempt is counted.
  Result<nlohmann::json> prepared = fail("");
  {
    std::lock_guard lock(pilot.mutex);
    core::Dadod &state = *pilot.state;
    if (state.gateway || !core::automatic_update_allowed(state)) return false;
    prepared = core::dispatch_pilot_method(state, "restartAndInstall", nlohmann::json::array());
  }
  if (!prepared) return false;
  // Runs after the lock is released, because the desktop hook takes `pilot.mutex` itself. A failed
  // start still counts as an attempt, so it is not retried every second.
  if (Status started = hooks.start_install(*prepared); !started)
    std::cerr << "自动更新延后：" << started.error() << "\n";
  return true;
}

// Waits `span` on the real clock, woken early by `stop`: false when stopped.
bool sleep_unless_stopped(const std::stop_token &stop, milliseconds span) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wake-up does not shorten the wait; only the
  // timeout or a stop request ends it.
  woken.wait_for(lock, stop, span, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// Both ends of the hour range count, so the window runs from 02:00 to 04:59. At hour 4, 900 idle
// seconds pass and 899 do not. An unknown or non-finite idle time means no.
bool is_quiet_install_window(int local_hour, std::optional<double> idle_seconds) {
  if (local_hour < 2 || local_hour > 4 || !idle_seconds) return false;
  return std::isfinite(*idle_seconds) && *idle_seconds >= kIdleSeconds;
}

bool is_quiet_install_window() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return false;
  return is_quiet_install_window(local.tm_hour, platform::seconds_since_last_input());
}

// The hooks keep a reference to `pilot`, which must outlive them. Elapsed time starts here, so the
// first check is due six seconds after this call.
UpdateFlowHooks desktop_update_flow_hooks(core::SharedPilot &pilot, EmitEvent emit, std::stop_token stop,
                                          std::function<void()> request_exit) {
  const auto started = std::chrono::steady_clock::now();
  UpdateFlowHooks hooks;
  hooks.elapsed = [started] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  };
  hooks.sleep = [stop](milliseconds span) { return sleep_unless_stopped(stop, span); };
  hooks.quiet_window = [] { return is_quiet_install_window(); };
  hooks.emit = std::move(emit);
  hooks.start_install = [&pilot, request_exit = std::move(request_exit)](const nlohmann::json &prepared) -> Status {
    std::shared_ptr<core::UpdateService> updates;
    {
      std::lock_guard lock(pilot.mutex);
      updates = pilot.state->updates;
    }
    if (!updates) return fail(core::unsupported_method_text("restartAndInstall"));
    TSY_TRY(updates->start_install(pilot, prepared, true));
    // Reached only when the install has started; on an error the application keeps running.
    request_exit();
    return ok_status();
  };
  return hooks;
}

// Resumes tracing, reports the resulting state once, then stays in the update rounds until a sleep
// is stopped.
void startup_update_task(core::SharedPilot &pilot, const UpdateFlowHooks &hooks) {
  nlohmann::json snapshot;
  {
    std::lock_guard lock(pilot.mutex);
    auto resumed = core::dispatch_pilot_method(*pilot.state, "resumeTracing", nlohmann::json::array());
    if (resumed) {
      snapshot = std::move(*resumed);
    } else {
      // A failed resume still yields a full snapshot, with the error added for the event's
      // receiver.
      snapshot = core::build_state_snapshot(*pilot.state);
      snapshot["lastError"] = resumed.error();
    }
  }
  hooks.emit("pilot-state", snapshot);
  run_update_rounds(pilot, hooks);
}

void run_update_rounds(core::SharedPilot &pilot, const UpdateFlowHooks &hooks) {
  std::optional<milliseconds> last_check;
  nlohmann::json last_emitted;
  for (;;) {
    if (!hooks.sleep(kRound)) return;
    const milliseconds elapsed = hooks.elapsed();
    // If the first check starts at 6004 ms, the next is due from 1,806,004 ms.
    const bool due = last_check ? elapsed - *last_check >= kCheckInterval : elapsed >= kFirstCheck;
    const std::string before = status_of(update_snapshot(pilot));
    // While one of these states lasts, `due` stays true and `last_check` unchanged, so the check
    // follows in the first round after it.
    if (due && before != "downloading" && before != "ready" && before != "checking") {
      // Set before the outcome is known, so a failed check also waits the full interval.
      last_check = elapsed;
      std::shared_ptr<core::UpdateService> updates;
      {
        std::lock_guard lock(pilot.mutex);
        updates = pilot.state->updates;
      }
      if (updates) (void)updates->check(true);
    }
    // Taken again because the check may have changed the state; the rest of the round acts on this
    // copy.
    const nlohmann::json snapshot = update_snapshot(pilot);
    // Only changes are emitted; `last_emitted` starts as JSON null, so the first document goes
    // out.
    if (snapshot != last_emitted) {
      hooks.emit("pilot-update", snapshot);
      last_emitted = snapshot;
    }
    const std::string status = status_of(snapshot);
    // Repeated each round while the status stays "available"; the result is ignored.
    if (status == "available") {
      std::lock_guard lock(pilot.mutex);
      (void)core::dispatch_pilot_method(*pilot.state, "downloadAutomaticUpdate", nlohmann::json::array());
    }
    // The quiet window is tested last, so the idle time is queried only when an automatic install
    // is ready.
    if (status == "ready" && base::json_text_member(snapshot, "installMode") == "automatic" && hooks.quiet_window()) {
      if (try_quiet_install(pilot, hooks) && !hooks.sleep(kAfterInstallAttempt)) return;
    }
  }
}

// The same rounds with events discarded, as there is no window to show them.
void run_windowless_update_rounds(core::SharedPilot &pilot, std::stop_token stop,
                                  const std::function<void()> &request_exit) {
  run_window_update_rounds(
      pilot, std::move(stop), [](const std::string &, const nlohmann::json &) {}, request_exit);
}

void run_window_update_rounds(core::SharedPilot &pilot, std::stop_token stop, const EmitEvent &emit,
                              const std::function<void()> &request_exit) {
  run_update_rounds(pilot, desktop_update_flow_hooks(pilot, emit, std::move(stop), request_exit));
}

// Sleeps first, so the download has one interval to set its status; otherwise the task ends after
// a single event.
void update_download_progress_task(core::SharedPilot &pilot, const EmitEvent &emit,
                                   const std::function<bool(milliseconds)> &sleep) {
  for (;;) {
    if (!sleep(kProgressInterval)) return;
    nlohmann::json snapshot;
    {
      std::lock_guard lock(pilot.mutex);
      std::lock_guard state_lock(pilot.state->update_state->mutex);
      snapshot = pilot.state->update_state->document;
    }
    // Emitted before the status is tested, so the state that ended the download is reported too.
    emit("pilot-update", snapshot);
    if (status_of(snapshot) != "downloading") return;
  }
}

void update_download_progress_task(core::SharedPilot &pilot, const EmitEvent &emit, std::stop_token stop) {
  update_download_progress_task(pilot, emit, [stop](milliseconds span) { return sleep_unless_stopped(stop, span); });
}

}  // namespace tessary::maintenance
