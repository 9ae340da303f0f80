#pragma once
// The tool-wait tracker of a forwarded model request: built from the request as
// prepared, with the client's own "model", "previous_response_id" and "input" for the
// settling by response id (preparation may remove a restored "previous_response_id").
#include <memory>

#include <nlohmann/json.hpp>

#include "gateway/gateway_message.hpp"
#include "gateway/request_preparation.hpp"
#include "gateway/tool_wait_tracker.hpp"

namespace tessary::gateway {

// The members of the client's body that the settling by response id reads; taken
// before preparation.
nlohmann::json tool_wait_request_fields(const nlohmann::json &client_body);

// Begins the exchange's tracking (settling what the request answers) and returns the
// tracker the answer's recording feeds; null without an activity registry.
std::unique_ptr<GatewayToolWaitTracker> forwarded_tool_wait(const ForwardValues &values,
                                                            const PreparedRequest &prepared, const Origin *origin,
                                                            const std::shared_ptr<RequestActivity> &activity,
                                                            const nlohmann::json &request_fields);

}  // namespace tessary::gateway
