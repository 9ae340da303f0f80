/*
 * Builds the application menu as plain data and carries out the choices that come back by id. The
 * table is written with Chinese texts, which `menu_text` then replaces with those of the requested
 * language. Ids are the link between the two halves: "native-quit" and "licenses" must be spelled
 * alike in the table and in `on_menu_event`.
 */
#include "shell/app_menu.hpp"

#include "shell/menu_texts.hpp"
#include "shell/shell_config.hpp"
#include "shell/tray_menu.hpp"

namespace tessary::shell {

std::vector<AppSubmenu> application_menu(std::string_view language) {
  // GTK offers no system texts for these roles; they are in the interface's own language.
  std::vector<AppSubmenu> menu = {
      {kProductName,
       {{"about", "关于 Tessary", "", MenuRole::about},
        {"licenses", kLicensesText},
        {"native-quit", kQuitText, "<Primary>q"}}},
      {"编辑",
       {{"undo", "撤销", "", MenuRole::undo},
        {"redo", "重做", "", MenuRole::redo},
        {"cut", "剪切", "", MenuRole::cut},
        {"copy", "复制", "", MenuRole::copy},
        {"paste", "粘贴", "", MenuRole::paste},
        {"select-all", "全选", "", MenuRole::select_all}}},
      {"窗口",
       {{"minimize", "最小化", "", MenuRole::minimize},
        {"zoom", "缩放", "", MenuRole::zoom},
        {"fullscreen", "切换全屏", "F11", MenuRole::fullscreen}}},
  };
  // Only titles and texts are replaced; ids, accelerators and roles stay, so handling a choice
  // does not depend on the language.
  for (AppSubmenu &submenu : menu) {
    submenu.title = menu_text(language, submenu.title);
    for (AppMenuItem &item : submenu.items) item.text = menu_text(language, item.text);
  }
  return menu;
}

void on_menu_event(ShellApp &app, std::string_view id, bool smoke, std::ostream &diagnostics,
                   std::string_view language) {
  // Written for any id, before the choice is acted on, and flushed so that the line is out even
  // when the choice ends the program.
  if (smoke) diagnostics << "native-menu " << id << "\n" << std::flush;
  // An id that matches neither branch does nothing more.
  if (id == "native-quit")
    app.request_exit(0);
  else if (id == "licenses")
    open_licenses_window(app, language);
}

void open_licenses_window(ShellApp &app, std::string_view language) {
  WebWindowSpec spec;
  spec.label = kLicensesWindowLabel;
  spec.title = menu_text(language, kLicensesTitle);
  spec.url = asset_url(kLicensesPage) + "?lang=" + std::string(known_menu_language(language));
  spec.width = kLicensesWidth;
  spec.height = kLicensesHeight;
  // An existing licences window is shown and focused instead.
  app.open_window(std::move(spec));
}

}  // namespace tessary::shell
