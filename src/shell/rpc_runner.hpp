#pragma once
// The headless command runner of an "--rpc" run: one JSON request per line of standard
// input, one compact JSON reply per request on standard output.
//
// Request: {"method": text, "args": [...], "requestId": any (optional)}.
// Reply, members in ascending key order:
//   {"error": text (on failure), "ok": bool, "requestId": as given (when given),
//    "result": value (on success)}
// Requests with a "requestId" run concurrently and are answered in completion order;
// the others are answered before the next line is read. At the end of input the runner
// waits for every request, stops the gateway, releases the state and removes the
// native-auth files.
#include <filesystem>
#include <iosfwd>
#include <memory>

#include "accounts/native_auth.hpp"
#include "core/pilot_state.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

// Exit code: 0, or 1 when the gateway could not be stopped (its text on `err`).
int run_rpc_loop(const std::shared_ptr<core::SharedPilot> &pilot, accounts::NativeAuthListener *listener,
                 std::istream &in, std::ostream &out, std::ostream &err);

}  // namespace tessary::shell
