#include "shell/headless_run.hpp"

#include <csignal>
#include <iostream>

#include "base/json_members.hpp"
#include "catalog/metadata_refresh.hpp"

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

void resume_tracing_at_start(core::SharedPilot &pilot) {
  std::lock_guard lock(pilot.mutex);
  if (!tracing_wanted(*pilot.state)) return;
  if (auto started = core::start_gateway(*pilot.state); !started)
    std::cerr << "tessary: the gateway was not started: " << started.error() << "\n";
}

int run_headless(const std::shared_ptr<core::SharedPilot> &pilot, accounts::NativeAuthListener *listener) {
  catalog::MetadataContext metadata;
  {
    std::lock_guard lock(pilot->mutex);
    metadata = pilot->state->metadata;
  }
  resume_tracing_at_start(*pilot);
  auto refresh_tasks = catalog::start_metadata_refresh(metadata, [](const nlohmann::json &) {});

  sigset_t set = stop_signals();
  int signal = 0;
  // Runs until the user or the session stops it; there is nothing else to wait for.
  sigwait(&set, &signal);
  std::cerr << "tessary: stopping\n";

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
