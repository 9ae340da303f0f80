#pragma once
// Carrying the older front end's preferences (theme, language, sidebar, expanded
// settings sections, onboarding) over into the current front end's local storage.
//
// The old database is never opened here: a worker process of this same executable
// (`--legacy-renderer-worker DIR --renderer-keys KEYS`) reads it and answers one JSON
// line (renderer_preference_rules.hpp). A result with status "read" is kept as
// renderer-preferences-legacy-v1.json in the data root and used from then on instead of
// the old database. The front end receives the values through a boot script that sets
// only keys that have no value yet, and marks the web view as done once sealed.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

inline constexpr const char *kRendererPreferenceBackup = "renderer-preferences-legacy-v1.json";
inline constexpr const char *kRendererPreferenceBackupTemp = "renderer-preferences-legacy-v1.tmp";
// The local-storage key whose value "done" means the web view applied a sealed result.
inline constexpr const char *kRendererMigrationMarker = "tessary.rendererMigration.v1";

// How the worker is run: this program's own executable in production, killed when it
// has not answered within the time limit.
struct PreferenceWorker {
  std::filesystem::path executable;
  std::chrono::milliseconds time_limit = std::chrono::seconds(5);
};

// The keys to carry over for this state (its Codex configuration decides one of them).
std::vector<std::string> renderer_preference_keys(const Dadod &state);

// The backup when one exists, else the answer of the worker started on
// <data root>/Local Storage/leveldb ("absent" without starting it when that folder does
// not exist). Every failure leaves the old database and an existing backup as they are.
Result<nlohmann::json> migrate_legacy_renderer_preferences(const std::filesystem::path &data_root,
                                                           const std::vector<std::string> &keys,
                                                           const PreferenceWorker &worker);

// Runs the migration once at start and records the outcome in the state; a failure is
// also written to standard error as one line and recorded with the result
// {"status": "failed", "values": {}, "version": 1}. Answers the recorded result.
nlohmann::json migrate_renderer_preferences_at_start(SharedPilot &pilot, const PreferenceWorker &worker);

// The script the main page runs before its own scripts (see the header comment).
std::string renderer_preferences_boot_script(const nlohmann::json &result);

// The runner's answer to "getLegacyRendererPreferences": the stored preferences read
// again for the current key list, with "initializationScript" added.
Result<nlohmann::json> legacy_renderer_preferences_answer(SharedPilot &pilot, const PreferenceWorker &worker);

}  // namespace tessary::core
