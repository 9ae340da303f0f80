#pragma once
// Two records an older generation left in the data directory about single switches it
// made in Codex's config.toml:
//   codex-local-proxy-suspension.json  {"version": 1 | 2 | 3, "configPath",
//       "restoreOriginal": bool, "originalBaseUrl" (its local proxy address),
//       "directBaseUrl" (the direct address it put in its place),
//       "preparedProvider" (versions 2 and 3),
//       "fieldLocation" (version 3: "provider-section", "openai-base-url",
//                        "chatgpt-base-url")}
//   compatible-image-gen.json  {"version": 1, "configPath", "writtenValue": false,
//       "previous": {"present": bool, "value": bool}} about features.image_gen
// Each is archived (legacy_codex_ledgers.hpp) and removed once handled; a dead local
// address is never written back.
#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"

namespace tessary::clients {

Status recover_codex_proxy_suspension(const ClientWiringState &state);
Status recover_codex_image_switch(const ClientWiringState &state);

}  // namespace tessary::clients
