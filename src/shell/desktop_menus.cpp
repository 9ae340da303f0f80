#include "shell/desktop_menus.hpp"

#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "core/state_snapshot.hpp"
#include "platform/process_args.hpp"
#include "shell/app_menu.hpp"
#include "shell/frontend_source.hpp"
#include "shell/menu_bar_model.hpp"
#include "shell/menu_texts.hpp"
#include "shell/shell_config.hpp"
#include "shell/tray_menu.hpp"

namespace tessary::shell {

namespace {

constexpr const char *kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char *kItemIdKey = "tessary-menu-id";

// What a menu action needs when it is chosen.
struct MenuChoice {
  ShellApp *app;
  bool smoke;
  std::string id;
  MenuRole role;
};

GtkWindow *active_window() {
  GApplication *application = g_application_get_default();
  return application != nullptr ? gtk_application_get_active_window(GTK_APPLICATION(application)) : nullptr;
}

// The web view of the window in front: the window's only child.
WebKitWebView *active_view() {
  GtkWindow *window = active_window();
  GtkWidget *child = window != nullptr ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

bool window_has_state(GtkWindow *window, GdkWindowState flag) {
  GdkWindow *surface = gtk_widget_get_window(GTK_WIDGET(window));
  return surface != nullptr && (gdk_window_get_state(surface) & flag) != 0;
}

void edit(const char *command) {
  if (WebKitWebView *view = active_view()) webkit_web_view_execute_editing_command(view, command);
}

std::string shown_menu_language();

void choose(const MenuChoice &choice) {
  GtkWindow *window = active_window();
  switch (choice.role) {
    case MenuRole::handler:
      on_menu_event(*choice.app, choice.id, choice.smoke, std::cerr, shown_menu_language());
      break;
    case MenuRole::about:
      if (GdkPixbuf *logo = about_logo()) {
        gtk_show_about_dialog(window, "program-name", kProductName, "version", kProductVersion, "logo", logo, nullptr);
        g_object_unref(logo);
      } else {
        gtk_show_about_dialog(window, "program-name", kProductName, "version", kProductVersion, "logo-icon-name",
                              kApplicationId, nullptr);
      }
      break;
    case MenuRole::undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case MenuRole::redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case MenuRole::cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case MenuRole::copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case MenuRole::paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case MenuRole::select_all:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case MenuRole::minimize:
      if (window != nullptr) gtk_window_iconify(window);
      break;
    case MenuRole::zoom:
      if (window == nullptr) break;
      if (window_has_state(window, GDK_WINDOW_STATE_MAXIMIZED))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
      break;
    case MenuRole::fullscreen:
      if (window == nullptr) break;
      if (window_has_state(window, GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(window);
      else
        gtk_window_fullscreen(window);
      break;
  }
}

void on_action(GSimpleAction *, GVariant *, gpointer data) { choose(*static_cast<const MenuChoice *>(data)); }

void free_choice(gpointer data, GClosure *) { delete static_cast<MenuChoice *>(data); }

struct MenuOwner {
  ShellApp *app;
  core::SharedPilot *pilot;
  bool smoke;
};

// The menu bar's model and the language it shows; the model lives as long as the process.
struct AppMenuBarState {
  std::mutex mutex;
  GMenu *model = nullptr;
  std::string language;
};

AppMenuBarState &app_menu_bar_state() {
  static AppMenuBarState bar;
  return bar;
}

// The language the menus show now (the tray follows the same snapshots as the menu bar).
std::string shown_menu_language() {
  AppMenuBarState &bar = app_menu_bar_state();
  std::lock_guard lock(bar.mutex);
  return bar.language;
}

// Refills the menu bar when `language` is not the one it shows. Any thread.
void follow_menu_language(ShellApp &app, const std::string &language) {
  AppMenuBarState &bar = app_menu_bar_state();
  {
    std::lock_guard lock(bar.mutex);
    if (bar.model == nullptr || bar.language == language) return;
    bar.language = language;
  }
  app.post([language] {
    AppMenuBarState &shown = app_menu_bar_state();
    GMenu *model = nullptr;
    {
      std::lock_guard lock(shown.mutex);
      // A later change has been posted after this one; the last one fills the model.
      if (shown.language != language) return;
      model = shown.model;
    }
    fill_menu_bar(model, language);
  });
}

void install_application_menu(GApplication *application, gpointer data) {
  const auto &owner = *static_cast<MenuOwner *>(data);
  ShellApp &app = *owner.app;
  for (const AppSubmenu &submenu : application_menu()) {
    for (const AppMenuItem &item : submenu.items) {
      GSimpleAction *action = g_simple_action_new(item.id.c_str(), nullptr);
      g_signal_connect_data(action, "activate", G_CALLBACK(on_action),
                            new MenuChoice{&app, owner.smoke, item.id, item.role}, free_choice, GConnectFlags(0));
      g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
      g_object_unref(action);
      if (!item.accelerator.empty()) {
        const std::string name = "app." + item.id;
        const char *accelerators[] = {item.accelerator.c_str(), nullptr};
        gtk_application_set_accels_for_action(GTK_APPLICATION(application), name.c_str(), accelerators);
      }
    }
  }
  std::string language;
  {
    std::lock_guard lock(owner.pilot->mutex);
    language = menu_language(core::build_state_snapshot(*owner.pilot->state));
  }
  AppMenuBarState &bar = app_menu_bar_state();
  GMenu *model = g_menu_new();
  fill_menu_bar(model, language);
  {
    std::lock_guard lock(bar.mutex);
    bar.model = model;
    bar.language = language;
  }
  gtk_application_set_menubar(GTK_APPLICATION(application), G_MENU_MODEL(model));
}

// The tray icon as a status notifier item; made and used on the main thread only (its
// `set_menu` posts there). The icon gets one menu, whose entries are changed in place
// afterwards: every new menu handed to the indicator registers the item with the panel's
// watcher again.
class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(ShellApp &app, bool smoke) : app_(app), smoke_(smoke) {
    indicator_ = app_indicator_new(kTrayIconId, kApplicationId, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, kProductName);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    show(initial_tray_menu());
  }
  ~IndicatorTray() override { g_object_unref(indicator_); }

  Status set_menu(std::vector<MenuItem> items) override {
    app_.post([this, items = std::move(items)] { show(items); });
    return ok_status();
  }

 private:
  void show(const std::vector<MenuItem> &items) {
    const bool first = menu_ == nullptr;
    if (first) menu_ = gtk_menu_new();
    GList *children = gtk_container_get_children(GTK_CONTAINER(menu_));
    std::vector<GtkWidget *> entries;
    for (GList *child = children; child != nullptr; child = child->next) entries.push_back(GTK_WIDGET(child->data));
    g_list_free(children);
    GtkWidget *show = nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const MenuItem &item = items[i];
      GtkWidget *entry = i < entries.size() ? entries[i] : nullptr;
      if (entry == nullptr) {
        entry = gtk_menu_item_new_with_label(item.text.c_str());
        g_signal_connect(entry, "activate", G_CALLBACK(on_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
        gtk_widget_show(entry);
      } else if (item.text != gtk_menu_item_get_label(GTK_MENU_ITEM(entry))) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(entry), item.text.c_str());
      }
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      if (item.id == "show") show = entry;
    }
    for (std::size_t i = items.size(); i < entries.size(); ++i) gtk_widget_destroy(entries[i]);
    if (first) app_indicator_set_menu(indicator_, GTK_MENU(menu_));  // takes the menu
    // The target is always an entry of the menu as it now stands.
    if (show != shown_target_) {
      app_indicator_set_secondary_activate_target(indicator_, show);
      shown_target_ = show;
    }
  }

  static void on_activate(GtkMenuItem *entry, gpointer data) {
    auto *self = static_cast<IndicatorTray *>(data);
    const auto *id = static_cast<const char *>(g_object_get_data(G_OBJECT(entry), kItemIdKey));
    if (id == nullptr) return;
    // The application-wide handler sees every menu's choices, the tray's among them.
    const std::string language = shown_menu_language();
    on_menu_event(self->app_, id, self->smoke_, std::cerr, language);
    on_tray_menu_event(self->app_, id, language);
  }

  ShellApp &app_;
  bool smoke_;
  AppIndicator *indicator_ = nullptr;
  GtkWidget *menu_ = nullptr;          // owned by the indicator once set
  GtkWidget *shown_target_ = nullptr;  // the entry a middle click chooses
};

void on_host_vanished(GDBusConnection *, const gchar *, gpointer) {
  static bool said = false;
  if (said) return;
  said = true;
  std::cerr << kNoTrayHost << "\n" << std::flush;
}

void install_tray(ShellApp &app, core::SharedPilot &pilot, bool smoke) {
  // The icon lives as long as the process.
  static std::unique_ptr<IndicatorTray> tray;
  tray = std::make_unique<IndicatorTray>(app, smoke);
  g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_host_vanished, nullptr,
                   nullptr);
  TrayMenu &menu = process_tray_menu();
  menu.attach(tray.get());
  nlohmann::json snapshot;
  {
    std::lock_guard lock(pilot.mutex);
    snapshot = core::build_state_snapshot(*pilot.state);
  }
  menu.build_tray_menu(snapshot, false);
}

}  // namespace

GdkPixbuf *about_logo() {
  constexpr int kLogoSize = 128;
  const std::optional<ServedAsset> icon = embedded_asset_source()("/icon-runtime.png");
  if (!icon) return nullptr;
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(icon->body.data()),
                                            icon->body.size(), nullptr) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf *full = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GdkPixbuf *logo =
      full != nullptr ? gdk_pixbuf_scale_simple(full, kLogoSize, kLogoSize, GDK_INTERP_BILINEAR) : nullptr;
  g_object_unref(loader);
  return logo;
}

void add_desktop_menus(MainLayer &layer) {
  TrayMenu &tray = process_tray_menu();
  CorePathHooks hooks;
  ShellApp &app = layer.app();
  // Every core method ends with a fresh snapshot here, "setLanguage" among them.
  hooks.rebuild_tray = [&tray, &app](const nlohmann::json &snapshot, bool busy) {
    tray.build_tray_menu(snapshot, busy);
    follow_menu_language(app, menu_language(snapshot));
  };
  layer.set_core_path_hooks(std::move(hooks));
  core::SharedPilot &pilot = layer.pilot();
  const bool smoke = platform::has_argument(layer.arguments(), "--smoke");
  // Windows take the menu bar when they are first shown, so it is set as soon as the
  // application is registered, before the first window exists.
  if (GApplication *application = g_application_get_default())
    g_signal_connect_data(
        application, "startup", G_CALLBACK(install_application_menu), new MenuOwner{&app, &pilot, smoke},
        [](gpointer data, GClosure *) { delete static_cast<MenuOwner *>(data); }, GConnectFlags(0));
  app.post([&app, &pilot, smoke] { install_tray(app, pilot, smoke); });
}

}  // namespace tessary::shell
