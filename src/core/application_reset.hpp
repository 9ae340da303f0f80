#pragma once
// The application's side of a reset: the plan, written as the reset job beside the data
// root, and the start of the reset worker, which carries the plan out once this process
// has exited (the job and the worker: store/reset_job.hpp, shell/reset_worker.hpp).
//
// The plan moves every top-level entry of the data root (but the marker, the lock and
// the folders that belong to coding clients) into <parent>/tessary-reset-backup-<id>/data,
// the entries of a trace or log root outside the data root into an archive folder beside
// that root, and with `resetClientConfigs` removes the clients' configuration files,
// whose text is first kept in a repair record inside the data root.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"
#include "store/reset_job.hpp"

namespace tessary::core {

// Refuses (changing nothing on disk) while a sign-in, an update or an earlier reset is
// unfinished, or when the trace or log root overlaps what must stay; then stops the
// gateway, puts the clients' files back and writes the job ("prepared").
Result<store::ResetJob> prepare_application_reset(Dadod &state, bool reset_client_configs);

// Marks the job "waiting-for-exit", creates the reset record and starts this very
// executable (/proc/self/exe, never a path read from a file or the environment) as the
// worker; answers {"backupPath", "restarting": true} once the worker says it owns the
// job. From then on every method is refused until the process ends.
Result<nlohmann::json> launch_reset_worker(Dadod &state, const store::ResetJob &job);

// The core branch of "resetApplication": only for isolated "--rpc" runs, with the
// argument {"resetClientConfigs": boolean}.
Result<nlohmann::json> reset_application(Dadod &state, const nlohmann::json &params);

}  // namespace tessary::core
