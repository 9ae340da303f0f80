#pragma once
// The application menu as the toolkit's menu model. One model serves the application for
// its whole life and is refilled in place when the interface's language changes, so the
// menu bar of every open window follows at once. Item ids are the actions "app.<id>".
#include <string_view>

typedef struct _GMenu GMenu;

namespace tessary::shell {

// Replaces the submenus of `bar` with the application menu in `language`. Main thread.
void fill_menu_bar(GMenu *bar, std::string_view language);

}  // namespace tessary::shell
