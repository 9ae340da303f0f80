#pragma once
// Start-up migration of a directory whose credential files are sealed documents into
// private plain files.
//
// Files it keeps in the data directory:
//   credential-migration-backups/<rel>           the plain text of each document, taken
//                                                before it is rewritten
//   credential-private-migration-originals/<rel> the sealed text as it was stored
//   credential-migration.json                    {"documents": {<rel>: {"backup": path,
//       "backupSha256": hex, "beforeSha256": hex of the stored text, "completed": bool}},
//       "version": 1}
// and finally native-credential-storage.json (see credential_mode.hpp).
//
// Crash safety: each document is rewritten only after its backup and its original are on
// disk and read back, through the atomic writer, so a crash at any point leaves either
// the sealed original or a verified plain copy, and the next start resumes where this
// one stopped. Leftover temporary files of the writer stop the migration instead of
// being overwritten.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace tessary::store {

// Called after each step that changed a file ("backup", "record", "original",
// "rewrite", "completed", "storage-record"); tests stop the process there.
using MigrationStepHook = std::function<void(std::string_view step)>;

// Runs the CLI lease recovery, then, for a directory the mode decision marked, the
// migration. Call right after `open_credential_store`.
Status migrate_credentials(const std::filesystem::path &data_root, const MigrationStepHook &after_step = {});

}  // namespace tessary::store
