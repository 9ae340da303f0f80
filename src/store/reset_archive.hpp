#pragma once
// The file work of a reset worker once it owns the job and holds the data root's lock:
// moving the planned entries into the backup, removing the selected client files, and
// the result the restarted application shows.
//
//   <root>/application-reset-result.json   compact, sorted keys:
//       {"archivedPaths":[{"backup":..,"source":..}],"atMs":..,"backupPath":..,
//        "skippedClientFiles":[{"path":..,"reason":..}],"status":"completed","version":1}
//       or {"atMs":..,"backupPath":..,"reason":..,"status":"failed","version":1}
//   <client dir>/.tessary-reset-<backup name>/<file>   a client file while it is
//       verified and deleted; the directory is removed again when empty
//   <backup>/pause-used, <backup>/continue   the isolated test pause (below)
//
// Nothing is ever deleted unless its stamp matches the plan, and no directory except an
// empty staging directory; a conflict leaves both versions where they are. The job file
// records every stage, so a worker killed anywhere can be started again on the same job.
#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "store/reset_job.hpp"

namespace tessary::store {

inline constexpr const char *kResetResultFile = "application-reset-result.json";

// Isolated test runs may pause after the first move until a harness creates
// <backup>/continue (or kills the worker); at most once per backup directory.
struct ResetPauseTimings {
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds limit{15'000};
};

// Clears the temporary CLI sign-in directories of the root's ledger before anything
// moves; fails while a tool still uses one of them or the ledger cannot be trusted.
Status release_cli_leases_for_reset(const std::filesystem::path &root);

// Moves every planned entry, removes the client files and records the completed result
// in the job (stage "finalizing"). When a move fails the moves made are undone and the
// job is left "rolled-back", or "recovery-required" when one could not be undone; the
// answer is then the failure's message.
Status archive_reset_job(ResetJob &job, const ResetPauseTimings &pause = {});

// Writes the recorded result into the root, marks the job "completed" and removes the
// reset record.
Status finish_reset_job(ResetJob &job);

// Writes the failed result; removes the record unless the job still needs it (a result
// recorded or a "recovery-required" stage). An error of either replaces the reason.
Status record_failed_reset(const ResetJob &job, const std::string &reason);

}  // namespace tessary::store
