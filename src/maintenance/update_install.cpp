/*
 * Starts an install in two phases, so that slow preparation does not hold the application state's
 * lock. The `installing` flag, guarded by the update state's own mutex, admits one start at a
 * time. The new version is then prepared with neither mutex held by this code. Afterwards the
 * pilot lock is taken and kept while the conditions are checked again, the job is written and the
 * helper is started. A refusal by those checks discards the prepared version.
 */
#include "maintenance/update_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/json_members.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/update_methods.hpp"
#include "maintenance/install_preparation.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/update_job.hpp"
#include "platform/detached_child.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"

namespace tessary::maintenance {

namespace fs = std::filesystem;

namespace {

// Clears the installing flag when the start ends, whichever way.
class InstallGuard {
 public:
  // Shares ownership of the update state, so the mutex and flag outlive the guard. Build it only
  // after this call has set the flag; otherwise its destructor would clear another call's claim.
  explicit InstallGuard(std::shared_ptr<core::UpdateState> state) : state_(std::move(state)) {}
  ~InstallGuard() {
    std::lock_guard lock(state_->mutex);
    state_->installing = false;
  }

 private:
  std::shared_ptr<core::UpdateState> state_;
};

// Writes the job before starting the helper, which receives only the job's path. The job and log
// names come from the helper's: `update-helper` gives `update-helper.json` and
// `update-helper.log`.
Status hand_over(const PreparedUpdate &prepared) {
  UpdateJob job{prepared.target,
                prepared.staged,
                prepared.helper,
                prepared.root,
                prepared.version,
                prepared.old_version,
                static_cast<std::uint32_t>(::getpid()),
                prepared.restart_args};
  fs::path job_path = prepared.helper;
  job_path.replace_extension("json");
  fs::path log_path = prepared.helper;
  log_path.replace_extension("log");
  Status written = platform::write_private_file(job_path, render_update_job(job));
  if (!written) return fail(kHelperStartFailed + written.error());
  // O_NOFOLLOW makes the open fail if the log's name is a symbolic link, and O_TRUNC drops an
  // earlier run's text.
  platform::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log) return fail(kHelperStartFailed + platform::os_error_text(errno));
  auto started =
      platform::spawn_detached({prepared.helper.string(), "--apply-linux-update", job_path.string()}, log.get());
  if (!started) return fail(kHelperStartFailed + started.error());
  return ok_status();
}

}  // namespace

Status start_update_install(core::SharedPilot &pilot, const nlohmann::json &prepared, bool automatic,
                            const UpdateContext &context, const std::function<bool()> &quiet_window) {
  std::shared_ptr<core::UpdateState> updates;
  fs::path data_root;
  {
    std::lock_guard lock(pilot.mutex);
    updates = pilot.state->update_state;
    data_root = pilot.state->data_root;
  }
  {
    std::lock_guard lock(updates->mutex);
    // Returning here is correct without clearing the flag, because it belongs to the start already
    // running.
    if (updates->installing) return fail(kInstallRunning);
    updates->installing = true;
  }
  InstallGuard guard(updates);
  const nlohmann::json &path = base::json_member_or_null(prepared, "path");
  const nlohmann::json &version = base::json_member_or_null(prepared, "targetVersion");
  if (!path.is_string()) return fail(core::kBadInstallPackage);
  if (!version.is_string()) return fail(kBadUpdateVersion);
  auto ready =
      prepare_update_install(path.get<std::string>(), version.get<std::string>(), data_root, context.arguments);
  if (!ready) return fail(ready.error());

  // The state may have changed during preparation, so what follows decides on its present values.
  // This lock is declared after the guard and so is released before the guard takes the update
  // mutex.
  std::lock_guard lock(pilot.mutex);
  core::Dadod &state = *pilot.state;
  if (automatic && (state.gateway || !core::automatic_update_allowed(state) || !quiet_window())) {
    discard_prepared_update(*ready);
    return fail(kAutomaticInstallDeferred);
  }
  // Only success matters here; the answer's value is not used, and the install continues with what
  // was prepared above.
  auto checked = core::dispatch_pilot_method(state, "restartAndInstall", nlohmann::json::array());
  if (!checked) {
    discard_prepared_update(*ready);
    return fail(checked.error());
  }
  return hand_over(*ready);
}

}  // namespace tessary::maintenance
