#pragma once
// Registers the main-layer methods that need the desktop: window controls, native
// dialogs and the clipboard, folders and links opened with the system, start at login,
// the snapshot with the WebCrypto key state, and the window's steps around repair and
// reset results.
#include "shell/main_layer.hpp"
#include "shell/native_window.hpp"

namespace tessary::shell {

// `windows` outlives the layer. Loads the WebCrypto key of the state's data root.
void add_desktop_methods(MainLayer &layer, NativeWindows &windows);

}  // namespace tessary::shell
