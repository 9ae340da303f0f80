#pragma once
// How long the user has given the session no input, as the desktop knows it: the
// desktop's idle monitor over the session bus (org.gnome.Mutter.IdleMonitor, else
// org.freedesktop.ScreenSaver), else the X screen-saver extension. Nothing when none of
// them answers, which callers take as "not idle".
#include <optional>

namespace tessary::platform {

// Seconds since the last keyboard, pointer or other input event of the session.
std::optional<double> seconds_since_last_input();

}  // namespace tessary::platform
