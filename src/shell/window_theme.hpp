#pragma once
// The windows' light or dark appearance, from the theme setting: "night" is dark, "day"
// light, and any other value ("system") gives the windows no appearance of the
// application's own, so that they follow the desktop. On GTK the appearance is the
// toolkit's dark preference (gtk-application-prefer-dark-theme), from which WebKit also
// takes the pages' colour scheme (prefers-color-scheme), and each web view's background,
// which shows before a page has painted, in the page's own colour for that appearance.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/pilot_state.hpp"
#include "shell/shell_app.hpp"

namespace tessary::shell {

// The page's background colours of the two appearances.
inline constexpr const char *kDayBackground = "#f4f7f7";
inline constexpr const char *kNightBackground = "#0f1618";

// True for "night", false for "day", nothing for any other value.
std::optional<bool> is_night_theme(std::string_view theme);

// Applies `theme` to every open window on the main thread, later: the caller may hold the
// application state, for which the main thread may be waiting.
Status apply_window_theme(ShellApp &app, const std::string &theme);

// The theme setting of `state`; the caller holds the state's lock.
std::string theme_setting(const core::Dadod &state);

}  // namespace tessary::shell
