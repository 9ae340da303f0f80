/*
 * Answers the preference commands. A setter checks the JSON value, changes one field in a copy of
 * the settings, commits that copy and returns a fresh status snapshot; a refused value or a failed
 * commit returns before anything else happens. Language and theme go to the dashboard only after
 * the commit, so its pages are not told of a choice that was not saved. The setters read and
 * replace settings held in the shared state, so the caller must hold its lock.
 */
#include "core/preference_methods.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json_text.hpp"
#include "catalog/metadata_refresh.hpp"
#include "core/core_messages.hpp"
#include "core/state_snapshot.hpp"
#include "platform/running_programs.hpp"

namespace tessary::core {

using nlohmann::json;

namespace {

// Compared exactly, case included: "pt-BR" passes, while "pt" and "zh-cn" are refused.
constexpr std::array<std::string_view, 9> kLanguages = {"zh-CN", "zh-TW", "en", "ja", "ko", "fr", "de", "es", "pt-BR"};
constexpr std::array<std::string_view, 3> kThemes = {"day", "night", "system"};

template <std::size_t N>
bool one_of(const json &value, const std::array<std::string_view, N> &allowed) {
  // The type is checked first because get_ref throws on a value that is not a string.
  if (!value.is_string()) return false;
  const std::string &text = value.get_ref<const std::string &>();
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// Hands the dashboard its new look: the store keeps it for pages opened later, and the
// open pages get a "theme" event with the dashboard's theme and, when it changed, the
// language.
void tell_dashboard(Dadod &state, const std::optional<std::string> &theme, const std::optional<std::string> &language) {
  if (!state.trace_store) return;
  std::lock_guard lock(state.trace_store->mutex);
  trace::TraceStore &store = state.trace_store->store;
  if (theme) store.theme_text = *theme;
  // Read from the store, so a change of language alone still sends the theme in force.
  json data = {{"theme", store.theme_text}};
  if (language) {
    store.language_text = *language;
    data["language"] = *language;
  }
  // The empty line at the end is what completes a server-sent event.
  store.live_events->send("event: theme\ndata: " + base::wire_json(data) + "\n\n");
}

}  // namespace

Result<json> set_automatic_updates(Dadod &state, const json &enabled) {
  if (!enabled.is_boolean()) return fail(kInvalidUpdateSetting);
  store::Settings next = state.settings.settings;
  next.automatic_updates = enabled.get<bool>();
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));
  return build_state_snapshot(state);
}

Result<json> set_startup_enabled(Dadod &state, const json &enabled) {
  if (!enabled.is_boolean()) return fail(kInvalidStartupSetting);
  // Refused before the commit, so an isolated run leaves the saved choice unchanged.
  if (state.isolated) return fail(kIsolatedNoLoginItem);
  store::Settings next = state.settings.settings;
  next.startup_enabled = enabled.get<bool>();
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));
  return build_state_snapshot(state);
}

Result<json> set_language(Dadod &state, const json &language) {
  if (!one_of(language, kLanguages)) return fail(kInvalidLanguage);
  store::Settings next = state.settings.settings;
  next.language = language.get<std::string>();
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));
  // `next` has been moved from, so the value comes from the committed settings.
  tell_dashboard(state, std::nullopt, state.settings.settings.language);
  return build_state_snapshot(state);
}

Result<json> set_theme(Dadod &state, const json &theme) {
  if (!one_of(theme, kThemes)) return fail(kInvalidTheme);
  store::Settings next = state.settings.settings;
  next.theme = theme.get<std::string>();
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));
  tell_dashboard(state, state.settings.settings.theme, std::nullopt);
  return build_state_snapshot(state);
}

json get_metadata_state(const Dadod &state) { return catalog::read_metadata_refresh_state(state.data_root); }

Result<json> is_chatgpt_running(const Dadod &state) {
  if (state.isolated) return json(false);
  // A failed query is returned as an error, not as "not running".
  TSY_ASSIGN_OR_RETURN(auto running, platform::program_running({"Codex", "ChatGPT"}));
  return json(running);
}

}  // namespace tessary::core
