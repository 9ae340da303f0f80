#pragma once
// The status snapshot as the window reads it, and the WebCrypto key migration:
//
//   getState, refresh     the core's snapshot with "webCryptoStorage" (the key store's
//                         status) and, outside isolated roots, the autostart entry's
//                         state in "startup"; the tray is rebuilt from it and the
//                         snapshot is sent as "pilot-state"
//   migrateWebCryptoKey   loads (or creates) the local key of the data root and makes the
//                         store ready with it; the snapshot with "webCryptoStorage"
#include <memory>

#include "shell/main_layer.hpp"
#include "shell/webcrypto_store.hpp"

namespace tessary::shell {

void add_state_methods(MainLayer &layer, std::shared_ptr<webcrypto_store::Store> webcrypto);

}  // namespace tessary::shell
