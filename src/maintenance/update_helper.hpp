#pragma once
// The update helper: a copy of the program, started with "--apply-linux-update <job>"
// by the application, which then exits. It waits for the application to end, checks the
// job, both versions and the running processes once more, moves the new version folder
// into versions/<version> and exchanges the `current` link in one step (renameat2 with
// RENAME_EXCHANGE), so the old version stays whole. Before that switch it puts the new
// version's launcher in the install and points the user's entries at it
// (launcher_install.hpp). It starts the new version through `current` with the health
// options and waits for its confirmation; a confirmed version becomes `confirmed` before
// the new version is told it is confirmed. When the new version does not confirm and no
// longer runs, the link is exchanged back, the new folder goes back to the work directory
// and the old version is started again, whether or not the result could be written. From
// the switch to that decision the helper holds the install root's update lock, and a
// helper killed in between leaves `current` and `confirmed` apart: the launcher then puts
// `confirmed` back (install_layout.hpp).
//
// The outcome goes to <root>/updates/linux-install-result.json (core::kInstallResultFile)
// (two-space JSON, keys ascending): application, backupApplication, backupRetained, backupRole
// ("previous-application" after a kept swap, else "staged-candidate"),
// dataAccessGranted, error, installed, manualRecoveryRequired, restartRequested,
// rollbackPerformed, startupPid, startupVerified, status ("completed" | "error"),
// version. Before writing it the helper removes the work folders of earlier runs, the
// temporaries of killed link switches, and the downloaded archives of its version and
// older ones; once its version is confirmed, also the version folders other than that one
// and the one it replaced, and its own work folder.
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessary::maintenance {

// The whole helper process; `index` is the position of "--apply-linux-update".
Status run_update_helper(const std::vector<std::string> &arguments, std::size_t index);

}  // namespace tessary::maintenance
