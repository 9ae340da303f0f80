#include "shell/reset_worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <thread>

#include "core/data_dir_lock.hpp"
#include "platform/detached_child.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/paths.hpp"
#include "platform/process_liveness.hpp"
#include "platform/webview_stores.hpp"
#include "shell/shell_messages.hpp"
#include "store/pending_reset.hpp"
#include "store/reset_job.hpp"
#include "store/state_files.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The job names the executable that launched this worker, which is the application
// itself; a job naming any other program is refused before anything moves, so a changed
// job file cannot make the reset start a program of its choosing.
Status check_own_executable(const std::string &executable) {
  struct stat named {};
  struct stat own {};
  if (::stat(executable.c_str(), &named) != 0 || ::stat("/proc/self/exe", &own) != 0)
    return fail(store::kResetJobInvalid);
  if (named.st_dev != own.st_dev || named.st_ino != own.st_ino) return fail(store::kResetJobInvalid);
  return ok_status();
}

// The job at `job_path`, when it is sound and it is the one the root's reset record
// names.
Result<store::ResetJob> read_own_job(const fs::path &job_path) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(job_path));
  if (!text.has_value()) return fail(kResetJobMissing);
  TSY_ASSIGN_OR_RETURN(auto job, store::read_reset_job(*text));
  TSY_TRY(store::validate_reset_job(job));
  TSY_TRY(check_own_executable(job.executable));
  if (store::reset_job_path(job.backup) != job_path) return fail(kResetJobMismatch);
  TSY_ASSIGN_OR_RETURN(auto pending, store::check_pending_reset(job.root));
  if (!pending.has_value() || *pending != job_path) return fail(kResetJobMismatch);
  return job;
}

// The lock that makes this process the job's only worker, held until the process ends.
Result<platform::UniqueFd> lock_worker_file(const fs::path &backup) {
  const fs::path path = backup / "worker.lock";
  TSY_TRY(store::read_state_file(path));  // refuses a link
  // Owner only, like the data-directory lock.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return platform::os_error(errno);
  TSY_ASSIGN_OR_RETURN(auto locked, core::try_data_dir_lock(fd.get()));
  if (!locked) return fail(kResetWorkerStillRunning);
  return fd;
}

// The application releases its lock before it exits, so its process id is what tells
// that it is gone.
Status wait_for_exit(std::uint32_t pid, const ResetWorkerTimings &timings) {
  const auto deadline = Clock::now() + timings.exit_wait;
  while (platform::process_exists(static_cast<long>(pid))) {
    if (Clock::now() >= deadline) return fail(kResetOldAppStillRunning);
    std::this_thread::sleep_for(timings.exit_poll);
  }
  return ok_status();
}

// The data root's own lock file; it must already be there, since every root the
// application used has one.
Result<platform::UniqueFd> lock_data_root(const fs::path &root) {
  platform::UniqueFd fd(::open((root / "pilot.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return platform::os_error(errno);
  TSY_ASSIGN_OR_RETURN(auto taken, core::try_data_dir_lock(fd.get()));
  if (!taken) return fail(kResetDataInUse);
  return fd;
}

Status relaunch(const store::ResetJob &job) {
  if (!job.relaunch || job.stage == "recovery-required") return ok_status();
  // This very program, as checked when the job was read; never a path the job could
  // have had changed since.
  const fs::path self = platform::own_executable();
  if (self.empty()) return fail(kResetRelaunchFailed);
  std::vector<std::string> argv = {self.string()};
  argv.insert(argv.end(), job.relaunch_args.begin(), job.relaunch_args.end());
  if (!platform::start_detached_child(argv).ok()) return fail(kResetRelaunchFailed);
  return ok_status();
}

// A job that asks for it clears the web view stores before anything moves: the only store
// of its own is the isolated persistent one of a self-test root that ran with it.
Status clear_browser_stores(const store::ResetJob &job) {
  if (!job.clear_browser_stores) return ok_status();
  TSY_TRY(platform::check_persistent_webview_support());
  std::vector<platform::WebviewStoreId> stores;
  const auto &args = job.relaunch_args;
  if (job.isolated && std::find(args.begin(), args.end(), "--pilot-webview-persistent") != args.end()) {
    TSY_ASSIGN_OR_RETURN(auto id, platform::check_isolated_store_dir(job.root));
    stores.push_back(id);
  }
  return platform::remove_isolated_webview_store(stores);
}

// Everything between owning the job and the relaunch. `root_lock` receives the data
// root's lock so the caller can drop it before the relaunch, whatever the outcome.
Status carry_out(store::ResetJob &job, platform::UniqueFd &root_lock, const ResetWorkerTimings &timings) {
  TSY_TRY(wait_for_exit(job.manager_pid, timings));
  TSY_ASSIGN_OR_RETURN(auto locked, lock_data_root(job.root));
  root_lock = std::move(locked);
  TSY_TRY(store::release_cli_leases_for_reset(job.root));
  if (job.result.is_null()) {
    // Let the file system settle after the application's exit before anything moves.
    std::this_thread::sleep_for(timings.settle);
    TSY_TRY(clear_browser_stores(job));
    TSY_TRY(store::archive_reset_job(job, timings.pause));
  }
  return store::finish_reset_job(job);
}

}  // namespace

Status run_reset_worker(const fs::path &job_path, std::ostream &out, const ResetWorkerTimings &timings) {
  TSY_ASSIGN_OR_RETURN(auto job, read_own_job(job_path));
  TSY_ASSIGN_OR_RETURN(auto worker_lock, lock_worker_file(job.backup));
  job.worker_pid = static_cast<std::uint32_t>(::getpid());
  TSY_TRY(store::write_reset_job(job));
  out << kResetReadyLine << std::flush;

  platform::UniqueFd root_lock;
  Status done = carry_out(job, root_lock, timings);
  if (!done) TSY_TRY(store::record_failed_reset(job, done.error()));
  root_lock.reset();
  if (done || job.result.is_null()) TSY_TRY(relaunch(job));
  return done;
}

}  // namespace tessary::shell
