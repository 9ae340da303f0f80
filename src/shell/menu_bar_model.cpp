/*
 * Refills a menu model from the application menu's entries, naming each action after its item's id
 * rather than its translated text.
 */
#include "shell/menu_bar_model.hpp"

#include <string>

#include <gio/gio.h>

#include "shell/app_menu.hpp"

namespace tessary::shell {

void fill_menu_bar(GMenu *bar, std::string_view language) {
  g_menu_remove_all(bar);
  for (const AppSubmenu &submenu : application_menu(language)) {
    GMenu *items = g_menu_new();
    for (const AppMenuItem &item : submenu.items) {
      const std::string action = "app." + item.id;
      g_menu_append(items, item.text.c_str(), action.c_str());
    }
    g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(items));
    // The submenu entry keeps its own reference, so the one from g_menu_new is dropped here.
    g_object_unref(items);
  }
}

}  // namespace tessary::shell
