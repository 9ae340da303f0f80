#pragma once
// The status snapshot: the one document the front end draws its main view from,
// answered by "getState" and "refresh" and carried by the "pilot-state" event. Pure
// reporting: it changes nothing but the revision counter, and missing data show as
// null, 0 or an absent member, never as an error.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/pilot_state.hpp"

namespace tessary::core {

// The caller holds the state's lock.
nlohmann::json build_state_snapshot(Dadod &state);

// Bytes in words: "0 B", "1.5 KB", "10 KB", "5.0 GB", "1024 TB". One decimal only below
// ten of a unit above bytes, decided before rounding.
std::string storage_text(std::uint64_t bytes);

}  // namespace tessary::core
