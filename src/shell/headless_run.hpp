#pragma once
// The application without a window: the gateway (when tracing was on), the native-auth
// listener and the metadata refresh run until SIGINT or SIGTERM arrives (caught since
// the start, platform/stop_signals.hpp).
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/native_auth.hpp"
#include "core/pilot_state.hpp"
#include "shell/update_roles.hpp"

namespace tessary::shell {

// The end of a run that nobody is asked about (a stop signal, the display gone): the
// gateway stops as the process ends (every client that can be is put back; one whose
// file cannot be read or parsed stays as it is and is reported at the next start) and
// the state is released. Answers the exit code: 1 when the gateway could not be
// stopped (its reason on `err`), else 0.
int end_run(core::SharedPilot &pilot, std::ostream &err);

// The start-up task of a desktop start: "resumeTracing" through the core dispatcher, so
// tracing comes back as the user left it (or, with no wish recorded, when some client
// has a connection). An isolated root (--pilot-root) runs no start-up task. Answers the
// status snapshot for the pages: the method's answer or, when it was refused, a fresh
// snapshot whose "lastError" is the refusal (also reported on `err`); nothing in an
// isolated root.
std::optional<nlohmann::json> run_startup_task(core::SharedPilot &pilot, std::ostream &err);

// A run that is up: tells an update helper waiting for it so (a refusal is reported on
// standard error; the run goes on) and starts the automatic update rounds, which end
// the run with SIGTERM, as a user's stop, once an install has handed over. The rounds
// stop when the answered thread is stopped or destroyed.
std::jthread start_update_roles(const std::shared_ptr<core::SharedPilot> &pilot, const UpdateRoles &roles);

// Answers the exit code.
int run_headless(const std::shared_ptr<core::SharedPilot> &pilot, accounts::NativeAuthListener *listener,
                 const UpdateRoles &roles);

}  // namespace tessary::shell
