#pragma once
// A gateway started on an application state by hand, as a start of tracing would start
// it, but with an empty route plan: it wires no client and records the takeover ledger.
// For tests that need a running gateway without the clients' routes.
#include <string_view>

#include "base/result.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_state.hpp"
#include "gateway/gateway_lifecycle.hpp"

namespace tessary::testing {

inline Status start_gateway_by_hand(core::Dadod &state) {
  gateway::GatewayStartContext context;
  context.port = gateway::gateway_listen_port(true);
  context.wiring = core::client_wiring_state(state);
  context.wiring.client_default_enabled = [](std::string_view) { return false; };
  context.log_root = state.data_root / "logs";
  context.trace_store = state.trace_store;
  context.io_threads = 1;
  context.check_client_route_ready = []() -> Result<gateway::GatewayRoutePlan> { return gateway::GatewayRoutePlan{}; };
  gateway::GatewayStopContext stop;
  stop.wiring = context.wiring;
  stop.trace_store = state.trace_store;
  return gateway::start_gateway(state.gateway, context, stop);
}

}  // namespace tessary::testing
