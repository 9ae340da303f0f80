#pragma once
// Codex reaching a subscription service on its own needs the connection's native-auth
// binding: the address and headers it is given and the command that fetches its token.
// The binding is renewed from the account before Codex's configuration is written, so
// Codex is never pointed at an account that no longer gives what was recorded.
#include "base/result.hpp"

namespace tessary::core {

struct Dadod;

// For the connection selected for Codex: its binding is brought in step with Codex's
// login (removed while Codex is signed in to that account, else rebuilt from the
// account; saved only when it changed), and when Codex will reach the connection on
// its own the stored binding must then be usable. A failure is the message to answer;
// nothing is done without a selected subscription connection.
Status read_codex_native_auth_binding(Dadod &state);

}  // namespace tessary::core
