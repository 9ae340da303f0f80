/*
 * Serves the page's requests for a file, a folder or the clipboard with GTK calls made on the main
 * thread. Each chooser method fixes its title and filter, translates them, and shows the dialog
 * through run_on_window, which keeps the requesting thread waiting until the response signal
 * delivers a path or null. The state's mutex is held only while the language is read, so an open
 * dialog does not block other users of the state.
 */
#include "shell/native_dialogs.hpp"

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "base/json_members.hpp"
#include "platform/ui_language.hpp"
#include "shell/background_image.hpp"
#include "shell/menu_texts.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

namespace {

using nlohmann::json;

enum class ChooserKind { file, folder };

// What one chooser shows. Title and filter name start as Chinese lookup keys and are replaced by
// their translations in choose().
struct ChooserSpec {
  ChooserKind kind = ChooserKind::file;
  std::string title;
  std::string filter_name;  // none when empty
  std::vector<std::string> extensions;
};

// Both letter cases, since the chooser's patterns are case-sensitive.
std::string both_cases_pattern(const std::string &extension) {
  // Letters become a two-character set and the rest stays as it is: "db" gives "*.[dD][bB]", and
  // the "3" of "sqlite3" stays a plain 3.
  std::string pattern = "*.";
  for (char c : extension) {
    // The ASCII functions ignore the locale, so "i" pairs with "I" under Turkish settings too.
    const char lower = static_cast<char>(g_ascii_tolower(c));
    const char upper = static_cast<char>(g_ascii_toupper(c));
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

// Finishes a dialog: passes on the choice, then frees the heap-held answer and the dialog. It must
// therefore run once per dialog.
void on_response(GtkNativeDialog *dialog, gint response, gpointer data) {
  auto *answer = static_cast<NativeAnswer *>(data);
  // Stays null unless a file was accepted, so cancelling or closing the dialog is an answer and
  // not a failure.
  json chosen(nullptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    // A portal may hand over a URI; the file's local path is what the methods need.
    GFile *file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    // Null for a file without a local path; the answer is then null as well, the same as for a
    // cancelled dialog.
    char *path = file != nullptr ? g_file_get_path(file) : nullptr;
    if (path != nullptr) chosen = std::string(path);
    g_free(path);
    if (file != nullptr) g_object_unref(file);
  }
  (*answer)(std::move(chosen));
  delete answer;
  // Drops the reference from gtk_file_chooser_native_new, which kept the dialog alive after the
  // step that showed it had returned.
  g_object_unref(dialog);
}

// The interface's language: the user's choice, else the system's.
std::string dialog_language(core::SharedPilot &pilot) {
  // Released on return, before the dialog opens.
  std::lock_guard lock(pilot.mutex);
  // Without a state there are no settings to ask, so the system's language decides.
  if (pilot.state == nullptr) return platform::system_ui_language();
  return pilot.state->settings.settings.language.value_or(platform::system_ui_language());
}

// The chosen path, or null; the title and filter name are shown in `language`.
Result<json> choose(NativeWindows &windows, std::string_view language, ChooserSpec spec) {
  // Translated before the step is handed over, so the closure carries finished texts and no view
  // of the caller's language string.
  spec.title = menu_text(language, spec.title);
  if (!spec.filter_name.empty()) spec.filter_name = menu_text(language, spec.filter_name);
  return run_on_window(windows, kMainWindowLabel, [spec = std::move(spec)](void *window, void *, NativeAnswer answer) {
    const GtkFileChooserAction action =
        spec.kind == ChooserKind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative *dialog =
        gtk_file_chooser_native_new(spec.title.c_str(), GTK_WINDOW(window), action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!spec.filter_name.empty()) {
      GtkFileFilter *filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, spec.filter_name.c_str());
      for (const std::string &extension : spec.extensions)
        gtk_file_filter_add_pattern(filter, both_cases_pattern(extension).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
    }
    // The answer moves to the heap because this step returns as soon as the dialog is shown, while
    // the signal comes later. on_response deletes it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new NativeAnswer(std::move(answer)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace

void add_native_dialogs(MainLayer &layer, NativeWindows &windows) {
  NativeWindows *native = &windows;
  layer.add_method("chooseConfigurationImportFile", [native](const MainLayerCall &call) {
    return choose(*native, dialog_language(call.pilot),
                  {ChooserKind::file,
                   kChooseConfigurationTitle,
                   kConfigurationFilesFilter,
                   {"json", "toml", "db", "sqlite", "sqlite3"}});
  });
  layer.add_method("chooseDirectory", [native](const MainLayerCall &call) {
    const json &options = call_argument(call);
    // No options object, or a kind other than "client", leads to the general folder title.
    const bool client = options.is_object() && base::json_text_member(options, "kind") == "client";
    return choose(*native, dialog_language(call.pilot),
                  {ChooserKind::folder, client ? kChooseClientLocationTitle : kChooseDirectoryTitle, "", {}});
  });
  layer.add_method("chooseTraceBackground", [native](const MainLayerCall &call) -> Result<json> {
    auto chosen =
        choose(*native, dialog_language(call.pilot),
               {ChooserKind::file, kChooseTraceBackgroundTitle, kImagesFilter, {"png", "jpg", "jpeg", "webp"}});
    // Failures and the null of a cancelled dialog go back unchanged; only a chosen path reaches
    // the store step.
    if (!chosen.ok() || !chosen->is_string()) return chosen;
    return store_trace_background(call.pilot, chosen->get<std::string>());
  });
  layer.add_method("copyText", [native](const MainLayerCall &call) -> Result<json> {
    const json &text = call_argument(call);
    if (!text.is_string()) return fail(kClipboardUnavailable);
    return run_on_window(
        *native, kMainWindowLabel, [copied = text.get<std::string>()](void *window, void *, NativeAnswer answer) {
          GtkClipboard *clipboard = gtk_widget_get_clipboard(GTK_WIDGET(window), GDK_SELECTION_CLIPBOARD);
          // Both branches must answer, since the requesting thread waits for it without a time
          // limit.
          if (clipboard == nullptr) return answer(fail(kClipboardUnavailable));
          gtk_clipboard_set_text(clipboard, copied.data(), static_cast<gint>(copied.size()));
          // Hands the text to a clipboard manager, where one runs, so it
          // outlives this process.
          gtk_clipboard_store(clipboard);
          answer(json(nullptr));
        });
  });
}

}  // namespace tessary::shell
