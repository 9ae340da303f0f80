#pragma once
// The method layer of the headless command runner: enters the operation gate, answers
// the network-bound methods without holding the state's lock while they wait, and hands
// every other method to the core dispatcher under the lock. No window, tray or events.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// The methods that wait on the network or on other processes, answered without holding
// the state's lock while they wait; nothing for any other method. `params` is the first
// argument (null without one). The window shell's main layer answers them the same way.
std::optional<Result<nlohmann::json>> answer_network_bound_method(SharedPilot &pilot, const std::string &method,
                                                                  const nlohmann::json &params);

// `request`: {"method": text, "args": array}; a missing or mistyped member counts as
// the empty text or an empty array.
// `install_started`, when given, is set when the request started the update helper
// ("restartAndInstall"): the process must then end.
Result<nlohmann::json> dispatch_rpc_method(SharedPilot &pilot, const nlohmann::json &request,
                                           bool *install_started = nullptr);

}  // namespace tessary::core
