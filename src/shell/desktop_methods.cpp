/*
 * Builds the WebCrypto store first, then passes the layer through the registration functions in
 * turn; the windows go only to the window controls and the native dialogs.
 */
#include "shell/desktop_methods.hpp"

#include <memory>

#include "shell/native_dialogs.hpp"
#include "shell/open_methods.hpp"
#include "shell/startup_item.hpp"
#include "shell/state_methods.hpp"
#include "shell/storage_migration.hpp"
#include "shell/webcrypto_store.hpp"
#include "shell/window_controls.hpp"
#include "store/webcrypto_key.hpp"

namespace tessary::shell {

void add_desktop_methods(MainLayer &layer, NativeWindows &windows) {
  std::shared_ptr<webcrypto_store::Store> webcrypto;
  {
    // The pilot's lock covers only the read of the data root and the key load; it is released
    // before the registrations run.
    std::lock_guard lock(layer.pilot().mutex);
    webcrypto = std::make_shared<webcrypto_store::Store>(store::load_webcrypto_key(layer.pilot().state->data_root));
  }
  add_window_controls(layer, windows);
  add_native_dialogs(layer, windows);
  add_open_methods(layer);
  add_startup_item_method(layer);
  add_state_methods(layer, std::move(webcrypto));
  add_storage_migration_method(layer);
}

}  // namespace tessary::shell
