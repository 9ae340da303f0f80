/*
 * Turns status snapshots into tray menu items, and chosen items into shell actions. A snapshot is
 * reduced to tracing, busy and language, and the menu is set again only when these differ from
 * what it last showed. Choosing a trace item does not alter the menu: it sends an event to the
 * pages, and the item flips once a later snapshot reports the new tracing state.
 */
#include "shell/tray_menu.hpp"

#include "base/json_members.hpp"
#include "shell/app_menu.hpp"
#include "shell/menu_texts.hpp"

namespace tessary::shell {

TrayMenuInputs tray_menu_inputs(const nlohmann::json &snapshot, bool busy) {
  const nlohmann::json *tracing = base::json_member(snapshot, "tracingEnabled");
  const nlohmann::json *transition = base::json_member(snapshot, "traceTransition");
  // The type is checked before get<bool>(), which throws on other types; a missing or non-boolean
  // value counts as not tracing.
  return {tracing != nullptr && tracing->is_boolean() && tracing->get<bool>(),
          busy || (transition != nullptr && transition->is_string()), menu_language(snapshot)};
}

std::vector<MenuItem> initial_tray_menu(std::string_view language) {
  return {{"show", menu_text(language, kTrayShowText)},
          {"licenses", menu_text(language, kLicensesText)},
          {"quit", menu_text(language, kQuitText)}};
}

std::vector<MenuItem> tray_menu_items(TrayMenuInputs inputs) {
  const std::string_view language = inputs.language;
  MenuItem trace = inputs.tracing ? MenuItem{"trace-stop", menu_text(language, kTrayTraceStopText)}
                                  : MenuItem{"trace-start", menu_text(language, kTrayTraceStartText)};
  // Covers both variants, so neither start nor stop can be chosen during a transition.
  trace.enabled = !inputs.busy;
  return {{"show", menu_text(language, kTrayShowText)},
          std::move(trace),
          {"licenses", menu_text(language, kLicensesText)},
          {"quit", menu_text(language, kQuitText), !inputs.busy}};
}

void TrayMenu::attach(TrayIcon *icon) {
  std::lock_guard registry(registry_mutex_);
  icon_ = icon;
  std::lock_guard state(state_mutex_);
  shown_.reset();  // a new icon shows its own first menu
}

void TrayMenu::build_tray_menu(const nlohmann::json &snapshot, bool busy) {
  // Held through set_menu, so attach(nullptr) returns only once no build is using the old icon.
  std::lock_guard registry(registry_mutex_);
  if (icon_ == nullptr) return;
  const TrayMenuInputs inputs = tray_menu_inputs(snapshot, busy);
  std::lock_guard state(state_mutex_);
  // An empty `shown_` equals no inputs, so the first build after attach goes on to set the menu.
  if (shown_ == inputs) return;
  // A failure leaves the pair unremembered, so the next call tries again.
  if (icon_->set_menu(tray_menu_items(inputs)).ok()) shown_ = inputs;
}

TrayMenu &process_tray_menu() {
  // Built on first use; the language makes that initialisation safe across threads.
  static TrayMenu menu;
  return menu;
}

void emit_tray_trace_action(ShellApp &app, bool on) {
  app.show_main_window();
  app.emit(kTraceActionEvent, on);
}

// An id that matches none of the branches is ignored.
void on_tray_menu_event(ShellApp &app, std::string_view id, std::string_view language) {
  if (id == "show")
    app.show_main_window();
  else if (id == "trace-start")
    emit_tray_trace_action(app, true);
  else if (id == "trace-stop")
    emit_tray_trace_action(app, false);
  else if (id == "licenses")
    open_licenses_window(app, language);
  else if (id == "quit")
    app.request_exit(0);
}

}  // namespace tessary::shell
