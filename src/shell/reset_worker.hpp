#pragma once
// The reset worker: the process role that carries out a prepared reset once the
// application that prepared it has exited. It owns the job (one worker per job, by the
// lock on <backup>/worker.lock), says so with one line on standard output, waits for the
// application's process to end, takes the data root's lock, clears the temporary CLI
// sign-in directories, moves the planned entries into the backup, removes the selected
// client files, writes the result the next start shows and starts the application again.
// A worker that stops anywhere is started again on the same job by the next start-up
// and goes on from what the job file records.
#include <chrono>
#include <filesystem>
#include <iosfwd>

#include "base/result.hpp"
#include "store/reset_archive.hpp"

namespace tessary::shell {

// Written and flushed on standard output once the worker owns the job.
inline constexpr const char *kResetReadyLine = "tessary-reset-ready\n";

struct ResetWorkerTimings {
  std::chrono::milliseconds exit_wait{30'000};  // for the application to be gone
  std::chrono::milliseconds exit_poll{100};
  std::chrono::milliseconds settle{750};  // after its exit, before anything moves
  store::ResetPauseTimings pause;
};

// Runs the job at `job_path`; the ready line goes to `out`. A failure is the message the
// process ends with; once the worker owned the job, the failure is also in the root's
// result file.
Status run_reset_worker(const std::filesystem::path &job_path, std::ostream &out,
                        const ResetWorkerTimings &timings = {});

}  // namespace tessary::shell
