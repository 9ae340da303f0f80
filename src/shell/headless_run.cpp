#include "shell/headless_run.hpp"

#include <csignal>
#include <iostream>
#include <thread>

#include "base/json_members.hpp"
#include "catalog/metadata_refresh.hpp"
#include "maintenance/automatic_updates.hpp"
#include "maintenance/health_client.hpp"

namespace tessary::shell {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool tracing_wanted(const core::Dadod &state) {
  auto desired = state.settings.settings.extras.find("traceDesiredEnabled");
  return desired != state.settings.settings.extras.end() && desired->second.is_boolean() &&
         desired->second.get<bool>();
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int run_headless(const std::shared_ptr<core::SharedPilot> &pilot, accounts::NativeAuthListener *listener) {
  catalog::MetadataContext metadata;
  {
    std::lock_guard lock(pilot->mutex);
    metadata = pilot->state->metadata;
    if (tracing_wanted(*pilot->state))
      if (auto started = core::start_gateway(*pilot->state); !started)
        std::cerr << "tessary: the gateway was not started: " << started.error() << "\n";
  }
  auto refresh_tasks = catalog::start_metadata_refresh(metadata, [](const nlohmann::json &) {});
  // Without a window this run is up once it serves; an update helper waiting for that
  // is told so now. A failure leaves the helper to decide; this run goes on.
  if (Status confirmed = maintenance::finish_update_health(); !confirmed)
    std::cerr << "tessary: the update helper did not accept this start: " << confirmed.error() << "\n";
  // Nobody to show update events to; the flow still checks, downloads and installs.
  std::jthread updates([pilot](std::stop_token stop) {
    maintenance::run_update_rounds(*pilot, maintenance::desktop_update_flow_hooks(
                                               *pilot, [](const std::string &, const nlohmann::json &) {}, stop));
  });

  sigset_t set = stop_signals();
  int signal = 0;
  // Runs until the user or the session stops it; there is nothing else to wait for.
  sigwait(&set, &signal);
  std::cerr << "tessary: stopping\n";

  updates.request_stop();
  updates.join();
  int code = 0;
  {
    std::lock_guard lock(pilot->mutex);
    if (auto stopped = core::stop_gateway(*pilot->state, true); !stopped) {
      std::cerr << stopped.error() << "\n";
      code = 1;
    }
    (void)core::release_pilot_for_exit(*pilot->state);
  }
  refresh_tasks.reset();
  if (listener != nullptr) {
    listener->stop();
    listener->remove_files(pilot->state->data_root);
  }
  return code;
}

}  // namespace tessary::shell
