#pragma once
// The preferences of the command surface (automatic updates, start at login, interface
// language, theme) and two read-only questions: the model metadata's refresh state and
// whether the ChatGPT or Codex desktop application runs. Each preference is saved in
// the settings; the language and the theme also go to the trace dashboard, whose open
// pages follow them live.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// Each answers the status snapshot.
Result<nlohmann::json> set_automatic_updates(Dadod &state, const nlohmann::json &enabled);
Result<nlohmann::json> set_startup_enabled(Dadod &state, const nlohmann::json &enabled);
// "zh-CN", "zh-TW", "en", "ja", "ko", "fr", "de", "es" or "pt-BR".
Result<nlohmann::json> set_language(Dadod &state, const nlohmann::json &language);
// "day", "night" or "system".
Result<nlohmann::json> set_theme(Dadod &state, const nlohmann::json &theme);

nlohmann::json get_metadata_state(const Dadod &state);
// Always false on an isolated root, which must not depend on what else runs.
Result<nlohmann::json> is_chatgpt_running(const Dadod &state);

}  // namespace tessary::core
