/*
 * Prepares a downloaded update for installation without switching anything.
 * verify_download_for_install confirms that the recorded download is still the announced and
 * unaltered one, then stops the gateway. prepare_update_install makes a work folder beside the
 * versions, and prepare_in fills it with the unpacked version and a helper copy of the running
 * program. Any failure after the folder is made goes through discard_prepared_update.
 * verify_update_archive runs the same preparation as a dry run and reports the outcome as JSON.
 */
#include "maintenance/install_preparation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/release_stamp.hpp"
#include "base/sha256_stream.hpp"
#include "core/tracing_methods.hpp"
#include "maintenance/archive_unpack.hpp"
#include "maintenance/install_layout.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/update_state.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/process_args.hpp"
#include "store/state_files.hpp"

namespace tessary::maintenance {

namespace fs = std::filesystem;

namespace {

// Copies the running program into the work directory, owner-only.
Status copy_program(const fs::path &from, const fs::path &to) {
  // The lambda gathers the failures of all steps, so the user-facing prefix is added in one place.
  // A partly written copy is left for prepare_update_install to remove with the work folder.
  auto copied = [&]() -> Status {
    TSY_ASSIGN_OR_RETURN(auto bytes, platform::read_bytes_nofollow(from));
    platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) return platform::os_error(errno);
    TSY_TRY(platform::write_all(out.get(), bytes));
    return platform::full_sync_fd(out.get());
  }();
  if (!copied) return fail(kHelperStartFailed + copied.error());
  return ok_status();
}

std::vector<std::string> restart_arguments(const std::vector<std::string> &arguments, const fs::path &data_root) {
  // A normal run restarts without arguments. Only a run with its own "--pilot-root" passes a root
  // on, as the resolved `data_root`, so that the new version opens the same data.
  if (!platform::has_argument(arguments, "--pilot-root")) return {};
  std::vector<std::string> restart = {"--pilot-root", data_root.string()};
  if (platform::has_argument(arguments, "--smoke-linux-update") ||
      platform::has_argument(arguments, "--smoke-nightly-update"))
    restart.push_back("--smoke-update-restarted");
  return restart;
}

Result<PreparedUpdate> prepare_in(const fs::path &archive, const std::string &version, const InstalledApp &installed,
                                  PreparedUpdate prepared) {
  const fs::path &work = prepared.work_dir;
  TSY_TRY(unpack_release_archive(archive, prepared.staged));
  // The layout is checked before read_app_version, because that call runs the unpacked program.
  TSY_TRY(check_version_layout(prepared.staged));
  TSY_ASSIGN_OR_RETURN(auto staged_version, read_app_version(prepared.staged));
  // Compares the printed text exactly with the requested version, not just its parsed numbers.
  if (staged_version != version) return fail(kPackageVersionMismatch);
  TSY_TRY(copy_program(installed.executable, work / "update-helper"));
  return prepared;
}

}  // namespace

// Size and digest come from the same bytes as they are read, so they describe one and the same
// content. Short reads are fine, as only `got` bytes are counted; an empty file gives size 0 and
// the digest of no input.
Result<FileDigest> sha256_file(const fs::path &path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return platform::os_error(errno);
  base::Sha256Stream digest;
  FileDigest result;
  std::string block(65536, '\0');
  for (;;) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    if (got == 0) break;
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    result.size += static_cast<std::uint64_t>(got);
  }
  result.sha256 = digest.finish_hex();
  return result;
}

Result<PreparedUpdate> prepare_update_install(const fs::path &archive, const std::string &version,
                                              const fs::path &data_root, const std::vector<std::string> &arguments) {
  TSY_ASSIGN_OR_RETURN(auto target_version, parse_app_version(version));
  TSY_ASSIGN_OR_RETURN(auto installed, locate_installed_app());
  TSY_TRY(check_version_layout(installed.version_dir));
  const std::string &running = base::release_version();
  TSY_ASSIGN_OR_RETURN(auto running_version, parse_app_version(running));
  // Compares parsed versions, since as text "1.10.0" would sort before "1.9.0". An equal version
  // is refused too.
  if (!(target_version > running_version)) return fail(kVersionNotNewer);

  const fs::path versions = installed.version_dir.parent_path();
  if (versions.empty()) return fail(kBadAppDir);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  PreparedUpdate prepared;
  // The process id in the name lets remove_finished_work_folders tell whether the preparing
  // process is still alive.
  prepared.work_dir = versions / (".tsy-update-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
  // mkdir fails on an existing name, so the folder is new and belongs to this call. That is what
  // makes removing it whole on failure acceptable.
  if (::mkdir(prepared.work_dir.c_str(), 0700) != 0) return fail(kAppDirNotWritable);
  // The target is the link itself, not the version folder it leads to.
  prepared.target = installed.install_root / kCurrentLink;
  prepared.staged = prepared.work_dir / "replacement";
  prepared.helper = prepared.work_dir / "update-helper";
  prepared.root = data_root.string();
  prepared.version = version;
  prepared.old_version = running;
  prepared.restart_args = restart_arguments(arguments, data_root);
  prepared.parent_pid = ::getpid();
  // prepare_in gets a copy, so `prepared` still names the work folder when it has to be removed.
  auto done = prepare_in(archive, version, installed, prepared);
  if (!done) discard_prepared_update(prepared);
  return done;
}

void discard_prepared_update(const PreparedUpdate &prepared) {
  std::error_code ec;
  fs::remove_all(prepared.work_dir, ec);
}

Result<nlohmann::json> verify_download_for_install(core::Dadod &state, const UpdateContext &context) {
  core::UpdateState &updates = *state.update_state;
  std::string download;
  nlohmann::json manifest;
  nlohmann::json artifact;
  {
    // The lock ends with this block. Fetching the manifest and hashing the package can take long,
    // so they run on the copies without holding up other users of the state.
    std::lock_guard lock(updates.mutex);
    if (base::json_text_member(updates.document, "status") != "ready") return fail(kDownloadNotReady);
    download = std::string(base::json_text_member(updates.document, "downloadPath"));
    manifest = updates.manifest;
    artifact = updates.artifact;
  }
  TSY_ASSIGN_OR_RETURN(auto fresh, fetch_release_manifest(context));
  // Compares the whole manifest, so a changed field refuses the install even when the version is
  // the same.
  if (fresh != manifest) {
    (void)refresh_update_state(updates, context, false);
    return fail(kVersionChangedReconfirm);
  }
  const fs::path package(download);
  // Textual comparison of the direct parent: updates/a.tar.gz passes, updates/x/a.tar.gz does not.
  if (package.parent_path() != state.data_root / "updates") return fail(kPackagePathMismatch);
  struct stat info {};
  if (::lstat(package.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return fail(kPackageIsLink);
  auto digest = sha256_file(package);
  const nlohmann::json &size = base::json_member_or_null(artifact, "size");
  // A missing or unreadable package also ends here, as the lstat above lets it through. The type
  // test must come before size.get. The recorded digest is lowered because finish_hex writes
  // lowercase.
  if (!digest || digest->sha256 != base::lower_ascii(base::json_text_member(artifact, "sha256")) ||
      !size.is_number_unsigned() || digest->size != size.get<std::uint64_t>())
    return fail(kPackageAltered);
  // Stopping the gateway comes last, so a failed check leaves it running.
  TSY_TRY(core::shutdown_gateway(state, false));
  nlohmann::json answer = update_state_snapshot(updates);
  answer["path"] = download;
  return answer;
}

bool verify_update_archive(const std::vector<std::string> &arguments, nlohmann::json *report) {
  // An empty error text means verified. `report` must not be null, since every outcome is written
  // to it.
  auto verdict = [&](const std::string &error) {
    *report = {{"error", error.empty() ? nlohmann::json() : nlohmann::json(error)}, {"verified", error.empty()}};
    return error.empty();
  };
  auto root = platform::argument_value(arguments, "--pilot-root");
  if (!root) return verdict(kVerifyNeedsRoot);
  auto marker = store::read_state_file(fs::path(*root) / ".tsy-rust-pilot");
  // Two different cases: the marker could not be read, or it does not exist.
  if (!marker || !marker->has_value()) return verdict(kVerifyNeedsMarker);
  auto version = platform::argument_value(arguments, "--target-version");
  if (!version) return verdict(kVerifyNeedsVersion);
  auto archive = platform::argument_value(arguments, "--verify-linux-update");
  // All of the normal checks apply, so this works only from an installed program older than the
  // target version.
  auto prepared = prepare_update_install(archive.value_or(""), *version, *root, arguments);
  if (!prepared) return verdict(prepared.error());
  discard_prepared_update(*prepared);
  return verdict("");
}

}  // namespace tessary::maintenance
