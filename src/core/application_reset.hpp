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
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"
#include "store/reset_job.hpp"

namespace tessary::core {

// Refuses (changing nothing on disk) while a sign-in, an update or an earlier reset is
// unfinished, or when the trace or log root overlaps what must stay; then stops the
// gateway, puts the clients' files back and writes the job ("prepared").
Result<store::ResetJob> prepare_application_reset(Dadod &state, bool reset_client_configs);

// The time a started worker has to say that it owns the job. An instrumented
// (sanitizer) build takes several seconds just to load before it can say anything, so
// it gets longer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds kResetReadyWait{60'000};
#else
inline constexpr std::chrono::milliseconds kResetReadyWait{5'000};
#endif

// How the worker is started. The program is always this very executable
// (/proc/self/exe, never a path read from a file or the environment); only tests start
// a stand-in in its place.
struct ResetWorkerStart {
  std::filesystem::path program = "/proc/self/exe";
  std::chrono::milliseconds ready_wait = kResetReadyWait;
};

// Marks the job "waiting-for-exit", creates the reset record and starts the worker;
// answers {"backupPath", "restarting": true} once the worker says it owns the job. From
// then on every method is refused until the process ends. A worker that says anything
// else, ends, or says nothing in time is killed, and the record is removed again.
Result<nlohmann::json> launch_reset_worker(Dadod &state, const store::ResetJob &job,
                                           const ResetWorkerStart &start = {});

// The core branch of "resetApplication": only for isolated "--rpc" runs, with the
// argument {"resetClientConfigs": boolean}.
Result<nlohmann::json> reset_application(Dadod &state, const nlohmann::json &params);

}  // namespace tessary::core
