#pragma once
// The main-layer methods that belong to the window shell itself: the main window's
// state and close button, the trace dashboard window, the confirmed exit, and, in
// "--smoke" runs only, the self-test hooks that close the main window and request the
// exit the way the application menu's quit does.
//
//   getWindowState          {"fullscreen", "maximized", "nativeFrame": true} of "main"
//   closeWindow             hides the main window; null
//   openDashboard           starts (or reuses) the dashboard server and shows its window
//                           "dashboard", titled "Tessary Trace"; null
//   confirmApplicationExit  stops the gateway (its error is the answer), then asks the
//                           shell to exit with 0; null
//   smokeCloseWindow        asks the shell to close the main window; null
//   smokeRequestExit        asks the shell to exit with 0; null
#include "shell/main_layer.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

void add_window_methods(MainLayer &layer);

}  // namespace tessary::shell
