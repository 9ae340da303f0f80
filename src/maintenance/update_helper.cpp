#include "maintenance/update_helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/json_text.hpp"
#include "core/update_methods.hpp"
#include "maintenance/fault_points.hpp"
#include "maintenance/health_channel.hpp"
#include "maintenance/install_layout.hpp"
#include "maintenance/install_preparation.hpp"
#include "maintenance/launcher_install.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/update_job.hpp"
#include "maintenance/update_state.hpp"
#include "platform/detached_child.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/path_exchange.hpp"
#include "platform/paths.hpp"
#include "platform/process_liveness.hpp"
#include "store/state_files.hpp"

namespace tessary::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr auto kParentExitLimit = std::chrono::seconds(60);
constexpr auto kConfirmationLimit = std::chrono::seconds(60);

struct Outcome {
  bool swapped = false;
  bool rolled_back = false;
  bool restart_requested = false;
  bool startup_verified = false;
  bool data_access_granted = false;
  std::optional<pid_t> startup_pid;
  fs::path previous_version;  // the folder `current` led to before the swap
  std::string error;
};

bool exists_no_follow(const fs::path &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// `current` must be a link, in a canonical folder, to a version folder of that folder's
// versions/; answers the version folder.
Result<fs::path> resolve_install_link(const fs::path &target) {
  struct stat info {};
  if (!target.is_absolute() || ::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return fail(kBadAppPath);
  std::error_code ec;
  const fs::path root = target.parent_path();
  if (fs::canonical(root, ec) != root || ec) return fail(kBadAppPath);
  const fs::path version_dir = fs::canonical(target, ec);
  if (ec) return fail(ec.message());
  if (version_dir.parent_path() != root / kVersionsDir) return fail(kBadAppPath);
  TSY_TRY(validate_app_path(version_dir));
  return version_dir;
}

Status check_restart_args(const UpdateJob &job) {
  const auto &args = job.restart_args;
  if (args.empty()) return ok_status();
  const bool shape = (args.size() == 2 || args.size() == 3) && args[0] == "--pilot-root" &&
                     args[1] == job.root.string() && (args.size() == 2 || args[2] == "--smoke-update-restarted");
  struct stat info {};
  const fs::path marker = job.root / ".tsy-rust-pilot";
  if (!shape || ::lstat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(kBadRestartArgs);
  return ok_status();
}

std::vector<std::string> launch_argv(const UpdateJob &job, const std::optional<fs::path> &socket) {
  std::vector<std::string> argv = {(job.target / "bin" / "tessary").string()};
  argv.insert(argv.end(), job.restart_args.begin(), job.restart_args.end());
  if (socket)
    argv.insert(argv.end(),
                {"--update-health-socket", socket->string(), "--update-health-helper", job.helper.string()});
  return argv;
}

class Helper {
 public:
  Helper(UpdateJob job, fs::path self) : job_(std::move(job)), self_(std::move(self)) {}

  Status run() {
    Status checked = install();
    if (!checked) outcome_.error = checked.error();
    bool installed = false;
    if (auto resolved = resolve_install_link(job_.target)) {
      auto version = read_app_version(*resolved);
      installed = version && *version == job_.version;
    }
    // Before the result: whoever waits for it finds the disk as the update leaves it.
    if (lock_) remove_leftovers();
    Status written = write_result(installed);
    // The result is a report: when it cannot be written, a version must still run.
    if (!checked && !installed && !platform::process_exists(job_.parent_pid)) start_old_version();
    if (!written) {
      if (!checked) std::fprintf(stderr, "%s\n", checked.error().c_str());
      return written;
    }
    return checked;
  }

 private:
  Status install() {
    auto old_dir = resolve_install_link(job_.target);
    if (!old_dir) return fail(old_dir.error());
    const fs::path work = job_.helper.parent_path();
    if (work.empty()) return fail(kBadWorkDir);
    if (self_ != job_.helper || work.parent_path() != job_.target.parent_path() / kVersionsDir ||
        job_.staged != work / "replacement" || job_.parent_pid == 0 ||
        job_.parent_pid == static_cast<std::uint32_t>(::getpid()))
      return fail(kJobPathsMismatch);
    TSY_TRY(check_restart_args(job_));
    remove_abandoned_health_channels();
    if (!platform::wait_for_process_exit(job_.parent_pid, kParentExitLimit)) return fail(kOldAppStillRunning);

    // From here to the end `current` may change: the launcher waits rather than judge a
    // trial that is still running.
    TSY_ASSIGN_OR_RETURN(lock_, lock_install_root(install_root()));
    // The application has ended: look again, it may have changed meanwhile.
    old_dir = resolve_install_link(job_.target);
    if (!old_dir) return fail(old_dir.error());
    TSY_TRY(record_confirmed_if_missing(*old_dir));
    TSY_TRY(check_version_layout(*old_dir));
    TSY_ASSIGN_OR_RETURN(auto old_version, read_app_version(*old_dir));
    auto from = parse_app_version(job_.old_version);
    auto to = parse_app_version(job_.version);
    if (old_version != job_.old_version) return fail(kInstalledAppChanged);
    if (!from || !to) return fail(kBadAppVersion);
    if (!(*to > *from)) return fail(kInstalledAppChanged);
    TSY_TRY(validate_app_path(job_.staged));
    TSY_TRY(check_version_layout(job_.staged));
    TSY_ASSIGN_OR_RETURN(auto staged_version, read_app_version(job_.staged));
    if (staged_version != job_.version) return fail(kStagedVersionChanged);

    auto running = platform::processes_running(app_executable(*old_dir));
    if (!running) return fail(kCannotListProcesses);
    if (!running->empty()) return fail(kTargetInUse);
    TSY_ASSIGN_OR_RETURN(auto digest, sha256_file(app_executable(job_.staged)));
    // Whatever becomes of the trial, what the user starts goes through the launcher,
    // which puts the confirmed version back.
    TSY_TRY(install_launcher(install_root(), job_.staged));
    if (Status pointed = point_entries_at_launcher(install_root()); !pointed)
      std::fprintf(stderr, "%s\n", pointed.error().c_str());

    const fs::path destination = job_.target.parent_path() / kVersionsDir / job_.version;
    auto channel = open_health_channel(job_.version, app_executable(destination), digest.sha256);
    if (!channel) return fail(kHealthChannelOpenFailed + channel.error());
    outcome_.previous_version = *old_dir;
    Status done = swap_and_confirm(*channel, destination);
    close_health_channel(*channel);
    outcome_.data_access_granted = channel->data_access_granted;
    return done;
  }

  Status swap_and_confirm(HealthChannel &channel, const fs::path &destination) {
    const fs::path link = job_.helper.parent_path() / kCurrentLink;
    TSY_TRY(swap_in(destination, link));
    outcome_.swapped = true;
    std::string error;
    auto started = platform::spawn_detached(launch_argv(job_, channel.socket_path));
    if (!started) {
      error = kRelaunchFailed + job_.target.string() + "：" + started.error();
    } else {
      outcome_.restart_requested = true;
      platform::UniqueFd process = platform::open_process_handle(*started);
      bool recorded = false;
      // From now on the launcher keeps this version; the previous one stays as backup. It
      // is recorded before the new version hears that it is confirmed, so that no kill in
      // between leaves a confirmed version that the launcher would take back.
      auto record = [&] {
        Status pointed = point_link(install_root() / kConfirmedLink, destination);
        if (!pointed) std::fprintf(stderr, "%s\n", pointed.error().c_str());
        recorded = pointed.ok();
      };
      Status confirmed =
          await_startup_confirmation(channel, HealthClock::now() + kConfirmationLimit, process.get(), record);
      if (confirmed) {
        fault_point(kFaultStartConfirmed);
        outcome_.startup_verified = true;
        outcome_.startup_pid = channel.startup_pid;
        return ok_status();
      }
      error = confirmed.error();
      // Not confirmed after all: the launcher must not keep it.
      if (recorded) (void)point_link(install_root() / kConfirmedLink, outcome_.previous_version);
    }
    // The old version is still whole: take it back unless the new one still runs.
    auto running = platform::processes_running(app_executable(destination));
    if (running && running->empty()) fault_point(kFaultBeforeSwapBack);
    if (running && running->empty() && platform::exchange_paths(job_.target, link) &&
        platform::rename_no_replace(destination, job_.staged)) {
      outcome_.rolled_back = true;
      return fail(kStartNotConfirmedSwappedBack + error);
    }
    return fail(kStartNotConfirmed + error);
  }

  // versions/<version> ← replacement, then `current` exchanged with a link to it.
  Status swap_in(const fs::path &destination, const fs::path &link) {
    TSY_TRY(clear_leftover_version(destination));
    Status moved = platform::rename_no_replace(job_.staged, destination);
    if (!moved) return fail(kSwapFailed + moved.error());
    fault_point(kFaultVersionMoved);
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_directory_symlink(destination, link, ec);
    Status exchanged = ec ? Status(fail(ec.message())) : platform::exchange_paths(job_.target, link);
    if (!exchanged) {
      fs::remove(link, ec);
      (void)platform::rename_no_replace(destination, job_.staged);
      return fail(kSwapFailed + exchanged.error());
    }
    fault_point(kFaultCurrentExchanged);
    return ok_status();
  }

  fs::path install_root() const { return job_.target.parent_path(); }

  // An install from before `confirmed` existed: the version in use is the confirmed one.
  Status record_confirmed_if_missing(const fs::path &in_use) {
    if (exists_no_follow(install_root() / kConfirmedLink)) return ok_status();
    return point_link(install_root() / kConfirmedLink, in_use);
  }

  // A folder already at versions/<version> that is neither `current` nor confirmed is what
  // an earlier attempt of this helper left when it ended between its move and the switch
  // of `current`, or after the launcher put the confirmed version back: it is replaced.
  Status clear_leftover_version(const fs::path &destination) {
    if (!exists_no_follow(destination)) return ok_status();
    std::error_code ec;
    for (const char *link : {kCurrentLink, kConfirmedLink}) {
      const fs::path in_use = fs::canonical(install_root() / link, ec);
      if (!ec && in_use == destination) return fail(kSwapFailed + std::string(kVersionFolderInUse));
    }
    auto running = platform::processes_running(app_executable(destination));
    if (!running) return fail(kCannotListProcesses);
    if (!running->empty()) return fail(kTargetInUse);
    fs::remove_all(destination, ec);
    if (ec) return fail(kSwapFailed + std::string(kLeftoverVersionStuck));
    return ok_status();
  }

  // Once the outcome is known: earlier attempts' work folders go. Once a version is
  // confirmed, so do version folders that are neither it nor the one it replaced, and
  // this attempt's own work folder (by then only the helper copy, the job and the log).
  // A failed attempt keeps every version, and its work folder stays beside the result
  // until the next update.
  void remove_leftovers() {
    const fs::path work = job_.helper.parent_path();
    const fs::path versions = install_root() / kVersionsDir;
    remove_finished_work_folders(versions, work);
    remove_abandoned_temporaries(install_root());
    // The application that downloaded the archive has ended, and what it held is unpacked:
    // no later update can install this version or an older one from it.
    const auto installing = parse_app_version(job_.version);
    remove_downloaded_packages(job_.root, [&](const std::string &version) {
      auto packaged = parse_app_version(version);
      return installing && packaged && !(*packaged > *installing);
    });
    if (!outcome_.startup_verified) return;
    std::vector<fs::path> keep = {outcome_.previous_version};
    std::error_code ec;
    for (const char *link : {kCurrentLink, kConfirmedLink}) {
      fs::path in_use = fs::canonical(install_root() / link, ec);
      if (!ec) keep.push_back(std::move(in_use));
    }
    remove_unused_versions(versions, keep);
    fs::remove_all(work, ec);
  }

  Status write_result(bool installed) {
    const bool kept_swap = outcome_.swapped && !outcome_.rolled_back;
    const fs::path backup = kept_swap ? outcome_.previous_version : job_.staged;
    nlohmann::json result = {
        {"application", job_.target.string()},
        {"backupApplication", backup.string()},
        {"backupRetained", exists_no_follow(backup)},
        {"backupRole", kept_swap ? "previous-application" : "staged-candidate"},
        {"dataAccessGranted", outcome_.data_access_granted},
        {"error", outcome_.error.empty() ? nlohmann::json() : nlohmann::json(outcome_.error)},
        {"installed", installed},
        {"manualRecoveryRequired", kept_swap && !outcome_.startup_verified},
        {"restartRequested", outcome_.restart_requested},
        {"rollbackPerformed", outcome_.rolled_back},
        {"startupPid", outcome_.startup_pid ? nlohmann::json(*outcome_.startup_pid) : nlohmann::json()},
        {"startupVerified", outcome_.startup_verified},
        {"status", outcome_.startup_verified ? "completed" : "error"},
        {"version", job_.version}};
    std::error_code ec;
    fs::create_directories(job_.root / "updates", ec);
    if (ec) return fail(ec.message());
    // Written whole through a temporary file: the restarted version and anyone watching
    // the folder may read it the moment its name appears.
    const fs::path path = job_.root / core::kInstallResultFile;
    fault_point_before_rename(path, kFaultResultRename);
    return store::replace_file_atomically(path, base::stored_json(result));
  }

  // The update did not take: the old version, when it is whole and in place, runs again.
  void start_old_version() {
    auto old_dir = resolve_install_link(job_.target);
    if (!old_dir || !check_version_layout(*old_dir)) return;
    auto version = read_app_version(*old_dir);
    if (!version || *version != job_.old_version) return;
    (void)platform::spawn_detached(launch_argv(job_, std::nullopt));
  }

  UpdateJob job_;
  fs::path self_;
  Outcome outcome_;
  platform::UniqueFd lock_;
};

Result<UpdateJob> read_job(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto bytes, platform::read_bytes_nofollow(path));
  if (bytes.size() > kMaxJobBytes) return fail(kJobTooLong);
  return parse_update_job(bytes);
}

}  // namespace

Status run_update_helper(const std::vector<std::string> &arguments, std::size_t index) {
  if (index + 1 >= arguments.size()) return fail(kMissingJob);
  const fs::path job_path(arguments[index + 1]);
  const fs::path self = platform::own_executable();
  if (self.empty()) return fail(std::error_code(errno, std::generic_category()).message());
  fs::path expected = self;
  expected.replace_extension("json");
  if (job_path != expected) return fail(kBadJobPath);
  TSY_ASSIGN_OR_RETURN(auto job, read_job(job_path));
  Helper helper(std::move(job), self);
  return helper.run();
}

}  // namespace tessary::maintenance
