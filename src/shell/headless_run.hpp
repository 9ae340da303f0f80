#pragma once
// The application without a window: the gateway (when tracing was on), the native-auth
// listener and the metadata refresh run until SIGINT or SIGTERM arrives.
#include <memory>

#include "accounts/native_auth.hpp"
#include "core/pilot_state.hpp"

namespace tessary::shell {

// Blocks SIGINT and SIGTERM for this thread and every thread started after it, so the
// run can wait for them; call before the state starts its threads.
void block_stop_signals();
// Gives SIGINT and SIGTERM their default effect again (a start that ends early).
void unblock_stop_signals();

// Starts the gateway when the user left tracing on; a failure is written on standard error.
void resume_tracing_at_start(core::SharedPilot &pilot);

// Answers the exit code.
int run_headless(const std::shared_ptr<core::SharedPilot> &pilot, accounts::NativeAuthListener *listener);

}  // namespace tessary::shell
