// The menu bar in the interface's language: the texts of a few languages, the language
// read from a status snapshot, and the one menu model refilled in place.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/app_menu.hpp"
#include "shell/desktop_menus.hpp"
#include "shell/menu_bar_model.hpp"
#include "shell/menu_texts.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {
namespace {

using nlohmann::json;

// Keeps the order of the menu, so one comparison with a literal list checks both the texts and
// their positions.
std::vector<std::string> menu_titles(const std::vector<AppSubmenu> &menu) {
  std::vector<std::string> titles;
  for (const AppSubmenu &submenu : menu) titles.push_back(submenu.title);
  return titles;
}

// With the format "s" GLib hands out a newly allocated string, so it is copied into a std::string
// and freed here. A missing attribute, or one of another type, gives "", which makes the caller's
// comparison fail instead of reading a null pointer.
std::string model_label(GMenuModel *model, int index) {
  gchar *label = nullptr;
  if (!g_menu_model_get_item_attribute(model, index, G_MENU_ATTRIBUTE_LABEL, "s", &label)) return "";
  std::string text(label);
  g_free(label);
  return text;
}

// Works as model_label does, for the detailed action name: the group before the dot and the action
// after it.
std::string model_action(GMenuModel *model, int index) {
  gchar *action = nullptr;
  if (!g_menu_model_get_item_attribute(model, index, G_MENU_ATTRIBUTE_ACTION, "s", &action)) return "";
  std::string text(action);
  g_free(action);
  return text;
}

TEST(MenuLanguage, MenuBarTextsFollowTheLanguage) {
  struct Case {
    const char *language;
    std::vector<std::string> titles;
    const char *quit;
    const char *paste;
    const char *fullscreen;
  };
  const Case cases[] = {
      {"zh-CN", {"Tessary", "编辑", "窗口"}, "退出 Tessary", "粘贴", "切换全屏"},
      {"en", {"Tessary", "Edit", "Window"}, "Quit Tessary", "Paste", "Toggle Full Screen"},
      {"ja", {"Tessary", "編集", "ウインドウ"}, "Tessary を終了", "貼り付け", "フルスクリーン切り替え"},
      {"de", {"Tessary", "Bearbeiten", "Fenster"}, "Tessary beenden", "Einfügen", "Vollbild umschalten"},
      // Not one of the interface's languages: the interface's own texts.
      {"xx", {"Tessary", "编辑", "窗口"}, "退出 Tessary", "粘贴", "切换全屏"},
  };
  for (const Case &c : cases) {
    const auto menu = application_menu(c.language);
    EXPECT_EQ(menu_titles(menu), c.titles) << c.language;
    // The fixed indexes below need three submenus, so a wrong count ends the test here.
    ASSERT_EQ(menu.size(), 3u);
    // The positions belong to the expectation: quit is the third item of the first submenu, paste
    // the fifth of the second and full screen the third of the last.
    EXPECT_EQ(menu[0].items[2].text, c.quit) << c.language;
    EXPECT_EQ(menu[1].items[4].text, c.paste) << c.language;
    EXPECT_EQ(menu[2].items[2].text, c.fullscreen) << c.language;
    // Ids, roles and keys do not change with the language.
    EXPECT_EQ(menu[0].items[2].id, "native-quit") << c.language;
    // <Primary> is GTK's name for the platform's main modifier, Control on Linux.
    EXPECT_EQ(menu[0].items[2].accelerator, "<Primary>q") << c.language;
    EXPECT_EQ(menu[2].items[2].role, MenuRole::fullscreen) << c.language;
  }
}

// The Chinese menu is the reference: an item whose text equals the Chinese one at the same
// position counts as not translated, unless the pair of language and text is listed in shared.
TEST(MenuLanguage, EveryLanguageTranslatesEveryItem) {
  // Words these languages write as the Simplified Chinese does.
  const std::set<std::pair<std::string, std::string>> shared = {
      {"zh-TW", "退出 Tessary"}, {"zh-TW", "重做"}, {"zh-TW", "最小化"}, {"ja", "最小化"}};
  const auto chinese = application_menu("zh-CN");
  for (const char *language : {"en", "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR"}) {
    const auto menu = application_menu(language);
    // The same count makes chinese[s] valid for each s below.
    ASSERT_EQ(menu.size(), chinese.size());
    // Starts at 1 because the first title is the application's name, which stays the same in each
    // language.
    for (std::size_t s = 1; s < menu.size(); ++s)
      EXPECT_NE(menu[s].title, chinese[s].title) << language << " " << chinese[s].title;
    for (std::size_t s = 0; s < menu.size(); ++s)
      for (std::size_t i = 0; i < menu[s].items.size(); ++i) {
        const std::string &original = chinese[s].items[i].text;
        // The exception holds for one language only: "最小化" may stay in zh-TW and ja, but in ko it
        // would still fail.
        if (shared.count({language, original}) != 0) continue;
        EXPECT_NE(menu[s].items[i].text, original) << language << " " << original;
      }
  }
}

TEST(MenuLanguage, FileChooserTextsAreTranslatedInEveryLanguage) {
  for (const char *chinese : {kChooseConfigurationTitle, kConfigurationFilesFilter, kChooseClientLocationTitle,
                              kChooseDirectoryTitle, kChooseTraceBackgroundTitle, kImagesFilter, kStartupFailureTitle,
                              kTrayShowText, kTrayTraceStartText, kTrayTraceStopText}) {
    // The Chinese text is itself the key of the lookup, so asking for zh-CN gives the key back.
    EXPECT_EQ(menu_text("zh-CN", chinese), chinese);
    for (const char *language : {"en", "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR"})
      EXPECT_NE(menu_text(language, chinese), chinese) << language << " " << chinese;
  }
  // Being different from the Chinese does not show that a text is right, so two are compared word
  // for word.
  EXPECT_EQ(menu_text("en", kChooseTraceBackgroundTitle), "Choose a Trace background");
  EXPECT_EQ(menu_text("en", kImagesFilter), "Images");
}

TEST(AboutDialog, TheLogoIsTheEmbeddedIconWithoutAnInstalledTheme) {
  GdkPixbuf *logo = about_logo();
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(logo), 128);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(logo));
  // The caller owns a reference to the picture and gives it back here.
  g_object_unref(logo);
}

// Only a string under "language" is taken. A missing key, a number and a null snapshot all fall
// back to zh-CN instead of throwing.
TEST(MenuLanguage, LanguageComesFromTheSnapshot) {
  EXPECT_EQ(menu_language(json{{"language", "fr"}}), "fr");
  EXPECT_EQ(menu_language(json{{"language", "pt-BR"}, {"theme", "day"}}), "pt-BR");
  EXPECT_EQ(menu_language(json{{"theme", "day"}}), "zh-CN");
  EXPECT_EQ(menu_language(json{{"language", 3}}), "zh-CN");
  EXPECT_EQ(menu_language(json(nullptr)), "zh-CN");
}

TEST(MenuLanguage, OneModelIsRefilledInPlace) {
  GMenu *bar = g_menu_new();
  fill_menu_bar(bar, "en");
  // The cast gives the same object without a new reference, so bar and model together need one
  // unref at the end.
  GMenuModel *model = G_MENU_MODEL(bar);
  ASSERT_EQ(g_menu_model_get_n_items(model), 3);
  EXPECT_EQ(model_label(model, 1), "Edit");
  // The link comes back with a reference of its own, released once the submenu has been read.
  // After the refill the submenu is fetched again instead of being kept.
  GMenuModel *first = g_menu_model_get_item_link(model, 0, G_MENU_LINK_SUBMENU);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(g_menu_model_get_n_items(first), 3);
  EXPECT_EQ(model_label(first, 2), "Quit Tessary");
  // The model puts "app." before the item's id, so "native-quit" becomes "app.native-quit".
  EXPECT_EQ(model_action(first, 2), "app.native-quit");
  g_object_unref(first);

  fill_menu_bar(bar, "ko");
  // Still three after the second fill: the old entries were replaced. Appending would give six.
  ASSERT_EQ(g_menu_model_get_n_items(model), 3);
  EXPECT_EQ(model_label(model, 1), "편집");
  EXPECT_EQ(model_label(model, 2), "창");
  GMenuModel *window = g_menu_model_get_item_link(model, 2, G_MENU_LINK_SUBMENU);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(model_label(window, 0), "최소화");
  EXPECT_EQ(model_action(window, 0), "app.minimize");
  g_object_unref(window);
  g_object_unref(bar);
}

}  // namespace
}  // namespace tessary::shell
