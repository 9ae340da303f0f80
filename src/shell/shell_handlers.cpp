/*
 * Reacts to window, page and state events by sending events and scripts to the pages through
 * ShellApp. Fresh snapshots come from the pump, which waits on the change channel, and from the
 * metadata callback; both build them under the pilot's lock and emit after releasing it. A
 * start-up snapshot or an activation request can arrive before its receiver is ready, so two small
 * classes keep it under their own mutex until the page has loaded or the shell is attached.
 */
#include "shell/shell_handlers.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json_text.hpp"
#include "core/state_snapshot.hpp"
#include "shell/desktop_startup.hpp"
#include "shell/headless_run.hpp"
#include "shell/shell_config.hpp"
#include "store/state_files.hpp"

namespace tessary::shell {

namespace asio = boost::asio;

namespace {

void write_startup_timings(const PageLoadContext &context) {
  const nlohmann::json timings =
      startup_timings(context, std::chrono::steady_clock::now() - context.started, static_cast<long>(::getpid()),
                      catalog::metadata_timestamp(std::chrono::system_clock::now()));
  // A failed write is not retried: the timings are written once per process.
  (void)store::replace_file_atomically(context.data_root / kStartupTimingsFile, base::wire_json(timings));
}

// The lock ends with this function, so callers emit without holding the application state.
nlohmann::json locked_snapshot(core::SharedPilot &pilot) {
  std::lock_guard lock(pilot.mutex);
  return core::build_state_snapshot(*pilot.state);
}

// `changes` is taken by value so that the receiver lives in the coroutine's frame across each
// wait.
asio::awaitable<void> state_event_pump(ShellApp &app, core::SharedPilot &pilot, StateChangeReceiver changes) {
  using Kind = net::BroadcastReceived<std::optional<std::string>>::Kind;
  for (;;) {
    auto first = co_await changes.receive();
    if (first.kind == Kind::closed) co_return;
    // A burst gives one snapshot: what is already waiting is taken along, up to a lag, the
    // end, or an announcement without a reason.
    for (;;) {
      // With three reasons queued, the outer receive takes the first, this loop the other two, and
      // a further try finds nothing and stops: one snapshot for three changes. The item that stops
      // the loop is consumed too, and the snapshot is built after it.
      auto next = changes.try_receive();
      if (next.kind != Kind::message || !next.value || !next.value->has_value()) break;
    }
    app.emit("pilot-state", locked_snapshot(pilot));
  }
}

}  // namespace

nlohmann::json startup_timings(const PageLoadContext &context, std::chrono::steady_clock::duration page_load, long pid,
                               std::string opened_at) {
  return {{"backendOpenMs", context.backend_open_ms},
          {"backendReadyMs", context.backend_ready_ms},
          {"openedAt", std::move(opened_at)},
          {"pageLoadMs", startup_elapsed_ms(page_load)},
          {"pid", pid}};
}

void on_page_load(PageLoadContext &context, ShellApp &app, std::string_view label, bool finished) {
  if (label != kMainWindowLabel || !finished) return;
  // exchange returns the previous value, so only the first finished load sees false and writes the
  // file; reloads skip it.
  if (!context.first_load_done.exchange(true)) write_startup_timings(context);
  if (!context.smoke) return;
  app.show_main_window();
  if (!context.self_test_script) return;
  if (auto script = context.self_test_script()) app.evaluate_script(kMainWindowLabel, std::move(*script));
}

void on_window_resized(ShellApp &app, std::string_view label) {
  app.emit("pilot-window", window_state_object(app.window_state(label)));
}

void StartupStateDelivery::run_task(core::SharedPilot &pilot, std::ostream &err) {
  if (auto snapshot = run_startup_task(pilot, err)) deliver(std::move(*snapshot));
}

// Testing `loaded_` and storing the snapshot happen under one lock; otherwise the load could
// finish between them and leave the snapshot held. A second snapshot before the load replaces the
// first.
void StartupStateDelivery::deliver(nlohmann::json snapshot) {
  {
    std::lock_guard lock(mutex_);
    if (!loaded_) {
      held_ = std::move(snapshot);
      return;
    }
  }
  app_.emit("pilot-state", snapshot);
}

void StartupStateDelivery::page_loaded(std::string_view label, bool finished) {
  if (label != kMainWindowLabel || !finished) return;
  std::optional<nlohmann::json> held;
  {
    std::lock_guard lock(mutex_);
    loaded_ = true;
    // The swap empties `held_`, so a later reload does not send the same snapshot again.
    held.swap(held_);
  }
  if (held) app_.emit("pilot-state", *held);
}

// The dispose script is only queued here; the answer does not wait for it to run. Labels other
// than these two may close at once.
bool on_close_requested(ShellApp &app, std::string_view label) {
  if (label == kDashboardWindowLabel) {
    app.evaluate_script(kDashboardWindowLabel, kDashboardDisposeScript);
    return true;
  }
  if (label == kMainWindowLabel) {
    app.hide_window(kMainWindowLabel);
    return false;
  }
  return true;
}

void run_state_event_pump(ShellApp &app, core::SharedPilot &pilot) {
  // The optional lets the receiver be created under the lock and outlive that scope. The lock must
  // be released before pumping, since every snapshot takes it again.
  std::optional<StateChangeReceiver> changes;
  {
    std::lock_guard lock(pilot.mutex);
    changes.emplace(pilot.state->state_changes->subscribe());
  }
  pump_state_events(app, pilot, std::move(*changes));
}

// Blocks the calling thread: run() returns once the coroutine, the context's only work, has ended.
void pump_state_events(ShellApp &app, core::SharedPilot &pilot, StateChangeReceiver changes) {
  asio::io_context context;
  asio::co_spawn(context, state_event_pump(app, pilot, std::move(changes)), asio::detached);
  context.run();
}

// The callback captures both references, so `app` and `pilot` must outlive it. Its argument is
// ignored; the state is read afresh.
catalog::MetadataUiCallback metadata_ui_callback(ShellApp &app, core::SharedPilot &pilot) {
  return [&app, &pilot](const nlohmann::json &) {
    app.emit("pilot-state", locked_snapshot(pilot));
    app.emit("pilot-metadata", nullptr);
  };
}

accounts::ActivationSignal ActivationRelay::signal() {
  return [this] { raise(); };
}

// Requests before attach collapse into one flag, so three early ones show the window once. Sharing
// the mutex with attach means a request either finds `app_` set or is noticed there.
void ActivationRelay::raise() {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) {
    waiting_ = true;
    return;
  }
  app_->show_main_window();
}

void ActivationRelay::attach(ShellApp &app) {
  std::lock_guard lock(mutex_);
  app_ = &app;
  if (waiting_) app.show_main_window();
  waiting_ = false;
}

}  // namespace tessary::shell
