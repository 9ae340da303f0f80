#pragma once
// The automatic update flow of the desktop application: one task for the life of the
// process. It restores the tracing state of the last session, then checks the feed
// about 6 s after start and every 30 minutes, downloads an available release the user
// has not declined, and installs a downloaded one only at night (local hours 2 to 4)
// while the user has been away for 15 minutes and the gateway is stopped. Every change
// of the update state is pushed to the front end as "pilot-update". Time, sleeping and
// the quiet-window test come in as hooks, so a test runs the rounds without waiting.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::maintenance {

using EmitEvent = std::function<void(const std::string &name, const nlohmann::json &payload)>;

// Hour 2, 3 or 4 and at least 900 s without input (a finite figure; none is not idle).
bool is_quiet_install_window(int local_hour, std::optional<double> idle_seconds);
// The same for now and the session's idle time.
bool is_quiet_install_window();

struct UpdateFlowHooks {
  // Time since the task started, from a monotonic clock.
  std::function<std::chrono::milliseconds()> elapsed;
  // Waits; false when the task is to stop.
  std::function<bool(std::chrono::milliseconds)> sleep;
  std::function<bool()> quiet_window;
  EmitEvent emit;
  // Starts the install with the core step's answer (the automatic install).
  std::function<Status(const nlohmann::json &prepared)> start_install;
};

// The real clock, a sleep that a stop request cuts short, the session's idle time and
// `start_update_install` with the state's update service; once the update helper has
// started, `request_exit` asks the application to end (the helper waits for that).
UpdateFlowHooks desktop_update_flow_hooks(core::SharedPilot &pilot, EmitEvent emit, std::stop_token stop,
                                          std::function<void()> request_exit);

// "resumeTracing" (its snapshot, or one with lastError, goes out as "pilot-state"),
// then the rounds below until `hooks.sleep` says stop.
void startup_update_task(core::SharedPilot &pilot, const UpdateFlowHooks &hooks);

// The rounds alone, for a process that restored tracing itself.
void run_update_rounds(core::SharedPilot &pilot, const UpdateFlowHooks &hooks);

// The rounds of a run without a window (nobody to send events to) on the desktop hooks,
// until `stop` is requested.
void run_windowless_update_rounds(core::SharedPilot &pilot, std::stop_token stop,
                                  const std::function<void()> &request_exit);
// The same rounds with every change of the update state sent to `emit` (a window run).
void run_window_update_rounds(core::SharedPilot &pilot, std::stop_token stop, const EmitEvent &emit,
                              const std::function<void()> &request_exit);

// While a download runs: every 200 ms the update state goes out as "pilot-update"; the
// first state other than "downloading" is the last one sent.
void update_download_progress_task(core::SharedPilot &pilot, const EmitEvent &emit,
                                   const std::function<bool(std::chrono::milliseconds)> &sleep);
// The same on the real clock; a stop request ends it at once, mid-wait, with nothing
// more sent.
void update_download_progress_task(core::SharedPilot &pilot, const EmitEvent &emit, std::stop_token stop);

}  // namespace tessary::maintenance
