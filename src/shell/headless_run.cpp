#include "shell/headless_run.hpp"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "base/json_members.hpp"
#include "catalog/metadata_refresh.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/state_snapshot.hpp"
#include "platform/stop_signals.hpp"

namespace tessary::shell {

int end_run(core::SharedPilot &pilot, std::ostream &err) {
  std::lock_guard lock(pilot.mutex);
  int code = 0;
  if (auto stopped = core::stop_gateway_for_exit(*pilot.state); !stopped) {
    err << stopped.error() << "\n";
    code = 1;
  }
  // An unlock failure changes nothing for a process that is about to end.
  (void)core::release_pilot_for_exit(*pilot.state);
  return code;
}

std::optional<nlohmann::json> run_startup_task(core::SharedPilot &pilot, std::ostream &err) {
  std::lock_guard lock(pilot.mutex);
  if (pilot.state->isolated) return std::nullopt;
  auto resumed = core::dispatch_pilot_method(*pilot.state, "resumeTracing", nlohmann::json::array());
  if (resumed) return std::move(*resumed);
  err << "tessary: tracing was not resumed: " << resumed.error() << "\n";
  nlohmann::json snapshot = core::build_state_snapshot(*pilot.state);
  snapshot["lastError"] = resumed.error();
  return snapshot;
}

std::jthread start_update_roles(const std::shared_ptr<core::SharedPilot> &pilot, const UpdateRoles &roles) {
  if (roles.confirm_startup)
    if (Status confirmed = roles.confirm_startup(); !confirmed)
      std::cerr << "tessary: the update helper did not accept this start: " << confirmed.error() << "\n";
  if (!roles.automatic_rounds) return {};
  return std::jthread([pilot, rounds = roles.automatic_rounds](std::stop_token stop) {
    rounds(*pilot, stop, [] { ::kill(::getpid(), SIGTERM); });
  });
}

int run_headless(const std::shared_ptr<core::SharedPilot> &pilot, accounts::NativeAuthListener *listener,
                 const UpdateRoles &roles) {
  catalog::MetadataContext metadata;
  {
    std::lock_guard lock(pilot->mutex);
    metadata = pilot->state->metadata;
  }
  run_startup_task(*pilot, std::cerr);
  auto refresh_tasks = catalog::start_metadata_refresh(metadata, [](const nlohmann::json &) {});
  // Without a window this run is up once it serves. Nobody to show update events to;
  // the flow still checks, downloads and installs.
  std::jthread updates = start_update_roles(pilot, roles);

  // Runs until the user or the session stops it; there is nothing else to wait for.
  platform::wait_for_stop_signal();
  std::cerr << "tessary: stopping\n";

  if (updates.joinable()) {
    updates.request_stop();
    updates.join();
  }
  const int code = end_run(*pilot, std::cerr);
  refresh_tasks.reset();
  if (listener != nullptr) {
    listener->stop();
    listener->remove_files(pilot->state->data_root);
  }
  return code;
}

}  // namespace tessary::shell
