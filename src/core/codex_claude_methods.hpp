#pragma once
// The methods with which the user chooses what Codex and Claude Code use: Codex's model
// and context window, the Codex enhancements (keeping Codex's own login, one session
// history for every provider), Claude's model aliases, the Claude Desktop sync and the
// process variables that override Claude Code. Every function runs with the application
// state locked by its caller and, for the methods that rewrite the clients, with a
// running gateway's takeover already lifted by the dispatcher.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// What Codex is configured with now, from config.toml, auth.json, the settings and the
// connection selected for Codex: {configPath, authPath, exists, mode, authMode,
// activeProvider, activeBaseUrl, officialModel, modelCatalogSource, configOwnership,
// modelContextWindow, compatible}.
Result<nlohmann::json> codex_config_state(Dadod &state);

// "updateCodexConfig" with {expectedProviderId, compatibleModel, officialModel,
// modelContextWindow}: the model and window of the selected connection, or of Codex's
// own login when none is selected; answers the configuration state.
Result<nlohmann::json> update_codex_config(Dadod &state, const nlohmann::json &params);

// "getCodexEnhancements": {preserveOfficialLogin, authMode, unifySessionHistory,
// historyRestorePending, hasHistoryBackup}.
nlohmann::json codex_enhancements(Dadod &state);
// "updateCodexEnhancements" with {preserveOfficialLogin, unifySessionHistory,
// migrateExisting, restoreExisting}.
Result<nlohmann::json> update_codex_enhancements(Dadod &state, const nlohmann::json &params);

// "disableBreaksCodex": switching Codex's route off would cut it from its selected
// connection, which only the gateway reaches.
bool disable_breaks_codex(Dadod &state);

// "getClaudeModels": the alias mapping in effect.
nlohmann::json claude_models(Dadod &state);
// "updateClaudeModels" with {expectedProviderId, fable, opus, sonnet, haiku}.
Result<nlohmann::json> update_claude_models(Dadod &state, const nlohmann::json &params);

// "getClaudeDesktopSync" and "updateClaudeDesktopSync" with the enabled flag. A failed
// sync or undo is reported in the answer, not as the method's failure.
nlohmann::json claude_desktop_sync(Dadod &state);
Result<nlohmann::json> update_claude_desktop_sync(Dadod &state, const nlohmann::json &enabled);

// "getClaudeEnvironmentOverrides": the overriding variables set in this process.
nlohmann::json claude_environment_overrides();

}  // namespace tessary::core
