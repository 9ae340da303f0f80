#pragma once
// Removing the files an older gateway helper left in the data root
// (gateway/runtime.json, gateway/bootstrap.json, gateway/control.token,
// gateway/client-fallbacks.json) once no client points at it any more.
//
// Before anything is removed the files are kept together in
//   legacy-recovery-helper-<sha256 of the backup's bytes>.json
//     {"files": {<name>: <text>, ...}, "version": 1}   (two-space JSON)
// and a file is removed only while it still holds the text that was backed up.
#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "core/core_messages.hpp"

namespace tessary::core {

// Nothing to do when none of the files exists. Every refusal leaves the files in place.
Status clean_up_legacy_gateway_helper(const clients::ClientWiringState &wiring);

}  // namespace tessary::core
