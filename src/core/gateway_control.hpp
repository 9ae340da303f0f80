#pragma once
// The local gateway as the application state runs it: the state fills the gateway's
// start and stop contexts from its own parts and keeps the running gateway's handle.
// The gateway runs exactly while `Dadod::gateway` holds a handle.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "gateway/gateway_lifecycle.hpp"

namespace tessary::core {

struct Dadod;

// What wiring clients needs to know of the state, as it is now.
clients::ClientWiringState client_wiring_state(const Dadod &state);

// Starts the gateway when none runs; a start-up recovery error is answered as it is.
Status start_gateway(Dadod &state);
// Stops a running gateway (nothing to do without one) unless answers run or tool calls
// wait, in which case it refuses and changes nothing.
Status stop_idle_gateway(Dadod &state);
// Stops a running gateway whatever it is serving: admission closes at once and the
// answers in flight get the stop's grace period before the server is ended.
Status force_stop_gateway(Dadod &state);
// The stop as the process ends (quit, end of input, a stop signal, the display gone):
// `force_stop_gateway`, except that a client whose file cannot be read or parsed is left
// as it is, its evidence kept aside, and reported instead of refusing, so that it never
// keeps the other clients on a gateway that is about to end.
Status stop_gateway_for_exit(Dadod &state);
// The first part of `force_stop_gateway` (or, without `force`, of `stop_idle_gateway`):
// when it succeeds the gateway is out of the state and the clients are back; the
// wind-down (null when no gateway ran) is kept in the state as well, and its caller
// finishes it without holding the state's lock.
Result<std::shared_ptr<gateway::GatewayWindDown>> begin_gateway_stop(Dadod &state, bool force);
// Ends the wait of a stop still winding down: its answers' grace is cut short, and
// its server ended and trace lease released before this returns.
void settle_gateway_wind_down(Dadod &state);

// The running gateway's takeover as its recovery ledger records it.
struct GatewayTakeover {
  bool codex_managed = false;
  bool claude_taken = false;
  // Configurable clients with an entry in the gateway's client route table.
  std::set<std::string> routed_clients;
  // Routed clients the gateway start left as they were, with the reason.
  std::map<std::string, std::string, std::less<>> skipped_clients;
};
std::optional<GatewayTakeover> gateway_takeover(const Dadod &state);

}  // namespace tessary::core
