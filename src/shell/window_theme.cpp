/*
 * Turns the theme setting into GTK's dark preference and a matching web view background.
 * apply_window_theme maps the text on the calling thread and posts the GTK work. Its ok status
 * therefore means that the change was handed over, not that it has taken effect.
 */
#include "shell/window_theme.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/self_test_windows.hpp"

namespace tessary::shell {

namespace {

constexpr const char *kDarkPreference = "gtk-application-prefer-dark-theme";

// Main thread.
void apply_on_main_thread(const std::optional<bool> &night) {
  GtkSettings *settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  if (night)
    g_object_set(settings, kDarkPreference, *night ? TRUE : FALSE, nullptr);
  else
    gtk_settings_reset_property(settings, kDarkPreference);  // the desktop's own value again
  // Read back after the change: without a theme of its own, the application has to colour the
  // views by whatever the desktop prefers.
  gboolean dark = FALSE;
  g_object_get(settings, kDarkPreference, &dark, nullptr);
  GdkRGBA background;
  if (!gdk_rgba_parse(&background, dark ? kNightBackground : kDayBackground)) return;
  GList *toplevels = gtk_window_list_toplevels();
  for (GList *item = toplevels; item != nullptr; item = item->next) {
    // Toplevels without this key are skipped, so their background stays as it was.
    if (g_object_get_data(G_OBJECT(item->data), kNativeWindowLabelKey) == nullptr) continue;
    GtkWidget *child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child))
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(child), &background);
  }
  // Frees the list cells only; the windows still belong to GTK.
  g_list_free(toplevels);
}

}  // namespace

std::optional<bool> is_night_theme(std::string_view theme) {
  if (theme == "night") return true;
  if (theme == "day") return false;
  return std::nullopt;
}

Status apply_window_theme(ShellApp &app, const std::string &theme) {
  app.post([night = is_night_theme(theme)] { apply_on_main_thread(night); });
  return ok_status();
}

std::string theme_setting(const core::Dadod &state) { return state.settings.settings.theme; }

}  // namespace tessary::shell
