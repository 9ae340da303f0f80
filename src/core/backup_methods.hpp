#pragma once
// The methods that bring back what a user broke: the backup history and the restore of
// one backup, the repairs of a settings file or a Codex configuration that can no
// longer be read, and the result a finished reset leaves for the next start. Each runs
// with the application state locked by the dispatcher. Whatever they replace is first
// kept as a backup, and a file is replaced only while it still holds what was read.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// One entry per listed backup: {id, title, path, createdAt, canRestore, restoreState,
// sourceDigest, targetDigest}; `id` is the SHA-256 of the path text.
Result<nlohmann::json> get_backup_history(Dadod &state);
// `entry` as listed ("id", "sourceDigest", "targetDigest" are read); refused when either
// file changed since it was listed.
Result<nlohmann::json> restore_backup(Dadod &state, const nlohmann::json &entry);
// Keeps settings.json as a backup and puts the defaults in its place.
Result<nlohmann::json> repair_unreadable_settings(Dadod &state);
// Keeps Codex's unreadable config.toml as a backup, empties it and writes this
// application's entries for the current selection again.
Result<nlohmann::json> repair_invalid_codex_configuration(Dadod &state);

// The reset result file's object, or null when there is none.
Result<nlohmann::json> get_application_reset_result(Dadod &state);
// Marks the result whose "atMs" the argument names as seen; answers the updated result.
Result<nlohmann::json> ack_application_reset_result(Dadod &state, const nlohmann::json &params);

}  // namespace tessary::core
