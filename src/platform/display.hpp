#pragma once
// Whether this process can open windows: a display server is named by DISPLAY (X11) or
// WAYLAND_DISPLAY. Without one the application runs without a window.
namespace tessary::platform {

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool display_named();

}  // namespace tessary::platform
