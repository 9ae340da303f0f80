#include "shell/desktop_startup.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "accounts/native_auth.hpp"
#include "core/data_dir_lock.hpp"
#include "core/native_auth_service.hpp"
#include "core/pilot_state.hpp"
#include "core/renderer_preferences.hpp"
#include "platform/detached_child.hpp"
#include "platform/display.hpp"
#include "platform/paths.hpp"
#include "platform/process_args.hpp"
#include "platform/stop_signals.hpp"
#include "platform/webview_stores.hpp"
#include "platform/window_rendering.hpp"
#include "shell/headless_run.hpp"
#include "shell/rpc_runner.hpp"
#include "shell/shell_handlers.hpp"
#include "shell/shell_messages.hpp"
#include "shell/startup_failure.hpp"
#include "shell/window_run.hpp"
#include "store/pending_reset.hpp"
#include "store/reset_job.hpp"
#include "store/state_files.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Without a window there is nothing to bring forward; the request is still accepted so
// the second start ends instead of competing for the data root.
void note_activation() { std::cerr << "tessary: another start asked for this instance; it has no window to show\n"; }

Status start_reset_worker(const fs::path &job_file, const fs::path &executable) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(job_file));
  if (!text.has_value()) return fail(kResetJobMissing);
  TSY_ASSIGN_OR_RETURN(auto job, store::read_reset_job(*text));
  TSY_TRY(store::validate_reset_job(job));
  std::vector<std::string> argv = {executable.string(), "--application-reset-worker", job_file.string()};
  if (job.isolated) argv.insert(argv.end(), {"--pilot-root", job.root.string()});
  if (!platform::start_detached_child(argv).ok()) return fail(kResetWorkerResumeFailed);
  return ok_status();
}

// The isolated run's own web view store goes; the process then ends.
int remove_isolated_store(const fs::path &data_root) {
  Status removed = platform::check_persistent_webview_support();
  if (removed) {
    auto id = platform::check_isolated_store_dir(data_root);
    removed = id ? platform::remove_isolated_webview_store({*id}) : Status(fail(id.error()));
  }
  if (!removed) {
    std::cerr << removed.error() << "\n";
    return 2;
  }
  std::cout << "isolated WebView store removed\n" << std::flush;
  return 0;
}

}  // namespace

std::uint64_t startup_elapsed_ms(Clock::duration span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

int resume_pending_reset(const fs::path &job_file, const fs::path &executable, std::ostream &err) {
  if (Status started = start_reset_worker(job_file, executable); !started) {
    err << started.error() << "\n";
    return 2;
  }
  err << kResumingReset;
  return 0;
}

bool retry_activate_existing(const fs::path &data_root) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (accounts::request_running_instance(data_root, true)) return true;
    if (Clock::now() >= deadline) return false;
    // The running instance publishes its socket only after it finished starting; there
    // is no event to wait on from another process.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int start_desktop(const std::vector<std::string> &arguments, const fs::path &data_root, const UpdateRoles &roles) {
  const bool rpc = platform::has_argument(arguments, "--rpc");
  const bool pilot_root = platform::argument_value(arguments, "--pilot-root").has_value();

  const bool activate_existing = platform::has_argument(arguments, "--activate-existing");
  if (!rpc && (!pilot_root || activate_existing)) {
    const bool reveal = !platform::has_argument(arguments, "--launch-hidden");
    const bool accepted = accounts::request_running_instance(data_root, reveal);
    if (activate_existing) return accepted ? 0 : 2;
    if (accepted) return 0;
  }

  // A reset cut short is finished before anything opens the data root; the worker takes
  // the data-directory lock itself.
  auto pending = store::check_pending_reset(data_root);
  if (!pending) {
    std::cerr << pending.error() << "\n";
    if (!rpc) show_startup_failure(pending.error());
    return 2;
  }
  if (pending->has_value()) return resume_pending_reset(**pending, platform::own_executable(), std::cerr);

  // Read when the display opens and the web engine starts; set while this process has
  // no thread of its own yet.
  if (!rpc && platform::display_named()) platform::prefer_window_rendering();
  // From here a stop signal is kept until the run waits for it, whichever thread takes it.
  if (!rpc) {
    if (Status caught = platform::catch_stop_signals(); !caught)
      std::cerr << "tessary: stop signals are not caught: " << caught.error() << "\n";
  }
  StartupTimings timings;
  const auto started = Clock::now();
  auto pilot = core::init_pilot_state(data_root, core::PilotOptions{arguments});
  timings.backend_open_ms = startup_elapsed_ms(Clock::now() - started);
  if (!pilot) {
    std::cerr << pilot.error() << "\n";
    if (rpc) return 2;
    // The retries below may take seconds; an interrupt must still end them.
    platform::release_stop_signals();
    if (pilot.error() == core::kDataDirContention && retry_activate_existing(data_root)) return 0;
    show_startup_failure(pilot.error());
    return 2;
  }

  if (roles.attach_service) roles.attach_service(*(*pilot)->state, arguments);

  const bool window = !rpc && platform::display_named();
  ActivationRelay relay;
  accounts::ActivationSignal activation;
  if (window)
    activation = relay.signal();
  else if (!rpc)
    activation = note_activation;
  auto listener =
      accounts::start_native_auth_server(data_root, std::move(activation), core::native_auth_token_resolver(*pilot));
  if (!listener) {
    std::cerr << kAuthEntryStartFailedPrefix << listener.error() << "\n";
    return 2;
  }

  if (platform::has_argument(arguments, "--pilot-remove-webview-store")) return remove_isolated_store(data_root);

  // The state keeps the outcome for the main page's boot script; a failure is reported
  // there and does not stop the start.
  nlohmann::json preferences = core::migrate_renderer_preferences_at_start(**pilot, {platform::own_executable()});
  timings.backend_ready_ms = startup_elapsed_ms(Clock::now() - started);

  if (rpc) return run_rpc_loop(*pilot, listener->get(), std::cin, std::cout, std::cerr);

  if (window) {
    run_window_shell(WindowRunInput{arguments, data_root, *pilot, listener->get(), &relay, started, timings,
                                    std::move(preferences), &roles});
  }
  std::cerr << "tessary: no display; running without a window on " << data_root.string()
            << " until stopped (SIGINT or SIGTERM)\n";
  return run_headless(*pilot, listener->get(), roles);
}

}  // namespace tessary::shell
