/*
 * Shows a modal error box and then ends the process itself, coming back to the caller only when no
 * display is named or GTK cannot open one.
 */
#include "shell/startup_failure.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>

#include "platform/display.hpp"
#include "platform/ui_language.hpp"
#include "shell/menu_texts.hpp"
#include "shell/shell_config.hpp"

namespace tessary::shell {

void show_startup_failure(const std::string &message) {
  if (!platform::display_named()) return;
  if (!generate_shell_context_on_large_stack()) {
    std::fputs("failed to generate the Tessary window shell context\n", stderr);
    std::fflush(nullptr);
    std::_Exit(101);
  }
  g_set_prgname("tessary");
  g_set_application_name(kProductName);
  // gtk_init_check returns false without a usable display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return;
  // The message is an argument to "%s", so a percent sign in it is not read as a format.
  GtkWidget *dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), menu_text(platform::system_ui_language(), kStartupFailureTitle).c_str());
  gtk_window_set_icon_name(GTK_WINDOW(dialog), kApplicationId);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The window goes away only as the pending events are handled, hence the loop before the exit.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // _Exit does not flush the standard streams, so it is done here.
  std::fflush(nullptr);
  std::_Exit(2);
}

}  // namespace tessary::shell
