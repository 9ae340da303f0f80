#include "core/gateway_control.hpp"

#include "core/pilot_state.hpp"

namespace tessary::core {

Status start_gateway(Dadod &state) {
  if (state.startup_recovery_error) return fail(*state.startup_recovery_error);
  if (state.gateway) return ok_status();
  return fail("本地网关尚未接入此版本");
}

Status stop_gateway(Dadod &state) {
  if (!state.gateway) return ok_status();
  if (state.gateway->activity) state.gateway->activity->set_stopping();
  if (state.gateway->shutdown) TSY_TRY(state.gateway->shutdown());
  state.gateway.reset();
  return ok_status();
}

}  // namespace tessary::core
