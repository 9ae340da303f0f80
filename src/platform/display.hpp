#pragma once
// Whether this process can open windows: a display server is named by DISPLAY (X11) or
// WAYLAND_DISPLAY. Without one the application runs without a window. And what happens
// when the X display goes away under a running window (the end of a session).
#include <functional>

namespace tessary::platform {

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool display_named();

// Runs `handler` on the thread that finds the connection to the X server lost (the
// server ended, as it does when a session ends); the process then ends with code 1 if
// the handler returned. Set once the toolkit has opened the display: its own handler,
// which ends the process at once, is replaced.
void on_x_display_lost(std::function<void()> handler);

}  // namespace tessary::platform
