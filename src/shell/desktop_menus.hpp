#pragma once
// The menus on the desktop. The application menu becomes the menu bar of every window
// (set when the application starts up, before the first window exists), in the language
// of the status snapshot, and follows it when a core method changes it. Once the event
// loop runs:
//   - the tray icon "tessary" is put up as a status notifier item with its first menu,
//     then its menu is built from a fresh snapshot. Its item "show" is also the icon's
//     secondary activation (the middle click): the library passes no left click on;
//   - where no status notifier host is on the session bus (or there is no session bus),
//     one line on standard error says so; the application goes on with its windows.
// The core path rebuilds the tray menu after every core method (busy while
// "toggleTracing" runs). Registered on the main thread, before the event loop runs.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/main_layer.hpp"

namespace tessary::shell {

inline constexpr const char *kNoTrayHost =
    "tessary: no status notifier host on the session bus; the tray icon is not shown, the window stays available";

void add_desktop_menus(MainLayer &layer);

// The About dialog's logo: the embedded window icon at 128 × 128, so that the dialog shows
// it without an installed icon; null when the front end carries none. The caller owns it.
GdkPixbuf *about_logo();

}  // namespace tessary::shell
