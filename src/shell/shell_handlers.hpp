#pragma once
// The handlers through which the native side watches the windows and pushes state to
// the pages:
//   - the first finished load of the main page writes `startup-timings.json` (and, in
//     "--smoke" runs, every finished load of it gets the self-test script);
//   - a resized window emits "pilot-window"; the main window's close button hides it; a
//     closing dashboard window is asked to dispose of its trace view first;
//   - every burst of state-change announcements, and every finished metadata refresh,
//     emits one "pilot-state" (the latter followed by "pilot-metadata");
//   - an activation request (a second start) brings the main window forward.
// No handler reports an error to the user: writes, emits and script evaluations that
// fail are ignored.
//
// `startup-timings.json` in the data root: one compact JSON object, replaced whole,
//   {"backendOpenMs": n, "backendReadyMs": n, "openedAt": RFC 3339 with "+00:00",
//    "pageLoadMs": n, "pid": n}
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/native_auth.hpp"
#include "catalog/metadata_refresh.hpp"
#include "core/pilot_state.hpp"
#include "shell/shell_app.hpp"

namespace tessary::shell {

inline constexpr const char *kStartupTimingsFile = "startup-timings.json";
inline constexpr const char *kDashboardDisposeScript = "window.__tsyTraceDispose?.()";

// Built once by the start-up; the page-load handler keeps it for the whole run.
struct PageLoadContext {
  std::chrono::steady_clock::time_point started;  // just before the state was built
  std::uint64_t backend_open_ms = 0;
  std::uint64_t backend_ready_ms = 0;
  std::filesystem::path data_root;
  bool smoke = false;
  std::atomic<bool> first_load_done{false};
  // The self-test script for the main page in "--smoke" runs; nothing injects none.
  std::function<std::optional<std::string>()> self_test_script;
};

// The timings document for a first load `page_load` after the start.
nlohmann::json startup_timings(const PageLoadContext &context, std::chrono::steady_clock::duration page_load, long pid,
                               std::string opened_at);

// Main thread, for every page-load event of every web view.
void on_page_load(PageLoadContext &context, ShellApp &app, std::string_view label, bool finished);

// Main thread: the window changed its size.
void on_window_resized(ShellApp &app, std::string_view label);
// Main thread: the window is asked to close. True when it may close; the main window is
// hidden instead.
bool on_close_requested(ShellApp &app, std::string_view label);

using StateChangeReceiver = net::BroadcastReceiver<std::optional<std::string>>;

// Emits one "pilot-state" per burst of announcements on the state's channel until the
// channel closes: it subscribes (holding the state's lock only for that) and pumps.
// Runs on a thread of its own; both references outlive it.
void run_state_event_pump(ShellApp &app, core::SharedPilot &pilot);
// The pump on a receiver already subscribed. A burst is the announcement waited for and
// every one already waiting behind it, up to a lag report (a receiver that fell behind
// counts as a change), the channel's end, or an announcement without a reason; each
// burst gives one snapshot, built with the state locked.
void pump_state_events(ShellApp &app, core::SharedPilot &pilot, StateChangeReceiver changes);

// What the metadata refresh calls when it finished: "pilot-state" with a fresh snapshot,
// then "pilot-metadata".
catalog::MetadataUiCallback metadata_ui_callback(ShellApp &app, core::SharedPilot &pilot);

// Hands the start-up task's snapshot to the pages as "pilot-state", where a refused
// "resumeTracing" shows through its "lastError" as any tracing failure does. An event
// sent before the main page finished its first load reaches no page, so until then the
// snapshot is held and sent at that load.
class StartupStateDelivery {
 public:
  explicit StartupStateDelivery(ShellApp &app) : app_(app) {}
  // Runs the start-up task (headless_run.hpp) and delivers what it answers; on a task
  // thread, since it waits for the state.
  void run_task(core::SharedPilot &pilot, std::ostream &err);
  // Any thread.
  void deliver(nlohmann::json snapshot);
  // Main thread, for every page-load event.
  void page_loaded(std::string_view label, bool finished);

 private:
  ShellApp &app_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::optional<nlohmann::json> held_;
};

// Carries activation requests of the native-auth listener, which starts before the
// window shell exists, to the shell once it runs: a request that came earlier shows the
// main window as soon as the shell is attached.
class ActivationRelay {
 public:
  // The signal to give the listener; it lives as long as the relay.
  accounts::ActivationSignal signal();
  // From now on every request shows `app`'s main window.
  void attach(ShellApp &app);

 private:
  void raise();
  std::mutex mutex_;
  ShellApp *app_ = nullptr;
  bool waiting_ = false;
};

}  // namespace tessary::shell
