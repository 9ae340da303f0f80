#pragma once
// Fixed facts of this edition of the application.
#include <nlohmann/json_fwd.hpp>

namespace tessary::base {

// The clients this edition serves natively: ["codex", "claude"].
nlohmann::json edition_native_clients();

}  // namespace tessary::base
