#pragma once
// The application menu, apart from the toolkit that shows it: three submenus in this
// order, their texts in the interface's language (menu_texts.hpp; the Chinese below).
//   "Tessary"  "关于 Tessary" (about), "开源许可证" (licenses), "退出 Tessary" (native-quit,
//              Ctrl+Q)
//   "编辑"     undo, redo, cut, copy, paste, select-all: the focused page's own editing
//   "窗口"     minimize, zoom (maximise or restore), fullscreen (toggle)
// The editing and window items act on the window they are chosen in; the about item
// shows the toolkit's about dialog. Every other choice goes to `on_menu_event`, as do the
// tray's choices.
//
// The licences window: label "licenses", the front end's "licenses.html", titled
// "Tessary 开源许可证", 850 × 650; one at a time, brought forward when asked for again.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_app.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

inline constexpr const char *kLicensesWindowLabel = "licenses";
inline constexpr const char *kLicensesPage = "licenses.html";
inline constexpr int kLicensesWidth = 850;
inline constexpr int kLicensesHeight = 650;

// Whom a menu item's choice goes to.
enum class MenuRole {
  handler,  // `on_menu_event`
  about,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  zoom,
  fullscreen,
};

struct AppMenuItem {
  std::string id;
  std::string text;
  // The toolkit's notation ("<Primary>q"); empty for none. The editing items have none:
  // their keys stay with the page, which edits by them itself.
  std::string accelerator;
  MenuRole role = MenuRole::handler;
};

struct AppSubmenu {
  std::string title;
  std::vector<AppMenuItem> items;
};

std::vector<AppSubmenu> application_menu(std::string_view language = "zh-CN");

// A menu choice: printed as "native-menu {id}" on `diagnostics` in "--smoke" runs;
// "native-quit" asks for the exit with 0, "licenses" opens the licences window in the
// menus' `language`.
void on_menu_event(ShellApp &app, std::string_view id, bool smoke, std::ostream &diagnostics,
                   std::string_view language);

// Shows the licences window, creating it on first use: its title in `language`, which its
// page is told as "?lang=" for its heading.
void open_licenses_window(ShellApp &app, std::string_view language);

}  // namespace tessary::shell
