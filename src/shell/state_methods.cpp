/*
 * Answers the window's status requests by adding the shell's own fields to the core's snapshot.
 * The pilot mutex guards the core's state, and the handlers share the WebCrypto store through a
 * shared_ptr that their lambdas keep alive. The migration hands the key to the store before it
 * builds its snapshot, so the status it reports already reflects that key.
 */
#include "shell/state_methods.hpp"

#include "core/pilot_dispatch.hpp"
#include "core/state_snapshot.hpp"
#include "platform/process_args.hpp"
#include "shell/startup_item.hpp"
#include "store/webcrypto_key.hpp"

namespace tessary::shell {

using nlohmann::json;

void add_state_methods(MainLayer &layer, std::shared_ptr<webcrypto_store::Store> webcrypto) {
  // Captured as a bare pointer, so the layer must still exist whenever the handler runs.
  MainLayer *owner = &layer;
  auto get_state = [owner, webcrypto](const MainLayerCall &call) -> Result<json> {
    std::lock_guard lock(call.pilot.mutex);
    auto answer = core::dispatch_pilot_method(*call.pilot.state, call.method, call.args);
    if (!answer) return answer;
    json snapshot = std::move(*answer);
    snapshot["webCryptoStorage"] = webcrypto->status();
    owner->rebuild_tray(snapshot);
    if (!platform::has_argument(call.arguments, "--pilot-root")) apply_login_item_state(snapshot);
    call.app.emit("pilot-state", snapshot);
    return snapshot;
  };
  // Both names share one handler; call.method tells the core which was called.
  layer.add_method("getState", get_state);
  layer.add_method("refresh", get_state);

  layer.add_method("migrateWebCryptoKey", [webcrypto](const MainLayerCall &call) -> Result<json> {
    Result<std::string> key = fail("");
    {
      // Released before the store takes the key and locked again for the snapshot, so the state
      // may change in between.
      std::lock_guard lock(call.pilot.mutex);
      key = store::load_webcrypto_key(call.pilot.state->data_root);
    }
    if (!key) return fail(key.error());
    // The web views need nothing more: WebKitGTK keeps its own master key.
    webcrypto->replace(std::move(*key));
    std::lock_guard lock(call.pilot.mutex);
    json snapshot = core::build_state_snapshot(*call.pilot.state);
    snapshot["webCryptoStorage"] = webcrypto->status();
    return snapshot;
  });
}

}  // namespace tessary::shell
