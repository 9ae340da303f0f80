#pragma once
// The core dispatcher: runs with the application state locked by its caller for the
// whole call, applies its gates in a fixed order (reset in progress, settings changed
// on disk) and answers the methods of its table; any other name is refused.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// The refusal of a method outside the table, naming it.
std::string unsupported_method_text(std::string_view method);

// Whether the method first checks that `settings.json` was not changed on disk.
bool checks_settings_freshness(std::string_view method);

// Whether the method runs with a running gateway's client takeover lifted.
bool lifts_gateway(std::string_view method);

Result<nlohmann::json> dispatch_pilot_method(Dadod &state, std::string_view method, const nlohmann::json &args);

}  // namespace tessary::core
