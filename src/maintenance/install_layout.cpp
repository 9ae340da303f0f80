/*
 * Finds and checks the installed version a program runs from, and does the file work an update
 * needs in the install root: locking, switching links and clearing leftovers. locate_installed_app
 * feeds locate_app_from, which needs validate_app_path's canonical folder so that its path
 * comparisons can be textual. The cleanup functions go by folder and file names and by which
 * processes are alive, and keep whatever may still be in use. Taking the lock is left to the
 * caller: point_link and the removals do not do it themselves.
 */
#include "maintenance/install_layout.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include "base/ascii_text.hpp"
#include "base/release_stamp.hpp"
#include "base/utf8_text.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "platform/child_process.hpp"
#include "platform/install_root.hpp"
#include "platform/paths.hpp"
#include "platform/process_liveness.hpp"

namespace tessary::maintenance {

namespace fs = std::filesystem;

namespace {

// Bounds the wait in read_app_version, so a program that hangs on "--version" cannot block an
// update.
constexpr auto kVersionQueryLimit = std::chrono::seconds(20);

bool is_plain_directory(const fs::path &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The process id in a work folder's name, ".tsy-update-<pid>-<nanos>".
std::optional<long> work_folder_pid(const std::string &name) {
  constexpr std::string_view prefix = ".tsy-update-";
  if (!name.starts_with(prefix)) return std::nullopt;
  const char *first = name.data() + prefix.size();
  const char *last = name.data() + name.size();
  long pid = 0;
  auto [end, error] = std::from_chars(first, last, pid);
  // ".tsy-update-4321-99" gives 4321: parsing stops at the second dash, which must be there, so a
  // name ending right after the number is refused. from_chars accepts a minus sign for a long,
  // hence the test for pid <= 0.
  if (error != std::errc() || end == first || end == last || *end != '-' || pid <= 0) return std::nullopt;
  return pid;
}

// The process id a temporary name ends in after `prefix`: digits only.
std::optional<long> temporary_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
  long pid = 0;
  auto [end, error] = std::from_chars(name.data() + prefix.size(), name.data() + name.size(), pid);
  // Unlike in work_folder_pid, the number must reach the end of the name: ".tessary-77" gives 77,
  // ".tessary-77x" nothing.
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

fs::path app_executable(const fs::path &version_dir) { return version_dir / "bin" / "tessary"; }

Status validate_app_path(const fs::path &path) {
  if (!path.is_absolute()) return fail(kBadAppPath);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  if (!S_ISDIR(info.st_mode)) return fail(kBadAppPath);
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  // lstat looked only at the last component; this comparison also catches links, ".." and the like
  // further up, since any of them makes the canonical form differ.
  if (canonical != path) return fail(kBadAppPath);
  return ok_status();
}

Status check_version_layout(const fs::path &version_dir) {
  struct stat info {};
  const fs::path program = app_executable(version_dir);
  // lstat does not follow links, so a link to a valid program fails too. `info` is read only after
  // lstat has succeeded; keep the order of these tests.
  if (!is_plain_directory(version_dir / "bin") || ::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_mode & S_IXUSR) == 0 || !is_plain_directory(version_dir / "data") ||
      !is_plain_directory(version_dir / "licences"))
    return fail(kBadAppExecutable);
  return ok_status();
}

Result<InstalledApp> locate_app_from(const fs::path &executable, const fs::path &install_root) {
  if (executable.empty() || !executable.has_parent_path() || !executable.parent_path().has_parent_path())
    return fail(kCannotLocateApp);
  // Two levels up: <root>/versions/1.4.0/bin/tessary gives <root>/versions/1.4.0. The test above
  // refuses paths too short for that.
  const fs::path version_dir = executable.parent_path().parent_path();
  TSY_TRY(validate_app_path(version_dir));
  std::error_code ec;
  const fs::path root = fs::canonical(install_root, ec);
  if (ec || version_dir.parent_path() != root / kVersionsDir || executable != app_executable(version_dir))
    return fail(kNotInstalledApp);
  // `current` is resolved, so a version that is installed but no longer the one in use is refused
  // as well.
  const fs::path current = fs::canonical(root / kCurrentLink, ec);
  if (ec || current != version_dir) return fail(kNotInstalledApp);
  return InstalledApp{root, version_dir, executable};
}

Result<InstalledApp> locate_installed_app() {
  return locate_app_from(platform::own_executable(), platform::install_root_dir());
}

Result<ReleaseVersion> parse_app_version(std::string_view text) {
  // Refuses "v1.4.0" here, before the general release parser sees it.
  if (text.empty() || text.front() == 'v') return fail(kBadAppVersion);
  auto version = parse_release_version(text);
  if (!version) return fail(kBadAppVersion);
  return *version;
}

Result<std::string> read_app_version(const fs::path &version_dir) {
  platform::ChildSpec spec;
  spec.argv = {app_executable(version_dir).string(), "--version"};
  spec.timeout = kVersionQueryLimit;
  spec.output_limit = 4096;
  TSY_ASSIGN_OR_RETURN(auto ran, platform::run_child(spec));
  if (ran.exit_code != 0 || ran.timed_out) {
    const std::string error(base::trim_ascii(ran.standard_error));
    return fail(kAppVersionQueryFailedPrefix + (error.empty() ? std::string(kBadAppVersion) : error));
  }
  // "tessary 1.4.0" with its newline gives "1.4.0". `line` only views the output held by `ran`, so
  // the result is returned as a string of its own. It is not parsed here; the caller compares or
  // checks it.
  const std::string_view line = base::trim_ascii(ran.standard_output);
  const std::string prefix = base::release_version_line("");
  if (!line.starts_with(prefix)) return fail(kBadAppVersion);
  return std::string(line.substr(prefix.size()));
}

Result<platform::UniqueFd> lock_install_root(const fs::path &install_root) {
  const fs::path path = install_root / kUpdateLockFile;
  // O_CLOEXEC keeps a program started later from inheriting the descriptor and with it the lock.
  // The file stays after use; only the open descriptor counts as holding the lock.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(kUpdateLockUnavailable);
  // A signal can interrupt the wait, which is then simply taken up again.
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(kUpdateLockUnavailable);
  return fd;
}

Status point_link(const fs::path &link, const fs::path &target) {
  fs::path fresh = link;
  // The temporary name lies beside `link`, so the rename stays within one folder. For `confirmed`
  // and process 812 it is "confirmed.new-812", a form remove_abandoned_temporaries recognises.
  fresh += ".new-" + std::to_string(::getpid());
  std::error_code ec;
  // A leftover from an earlier process with the same id would make creating the link fail.
  fs::remove(fresh, ec);
  fs::create_directory_symlink(target, fresh, ec);
  if (!ec) fs::rename(fresh, link, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return fail(kInstallLinkFailed);
  }
  return ok_status();
}

// Every entry of `versions` that `finished` picks, removed whole (links and files are
// passed over: only folders are ours to remove).
void remove_folders(const fs::path &versions, const std::function<bool(const fs::path &)> &finished) {
  std::error_code ec;
  std::vector<fs::path> picked;
  for (const auto &entry : fs::directory_iterator(versions, ec))
    if (is_plain_directory(entry.path()) && finished(entry.path())) picked.push_back(entry.path());
  // Deletion starts after the listing has ended, so it cannot disturb the iteration. An error on
  // one folder does not stop the others.
  for (const fs::path &path : picked) fs::remove_all(path, ec);
}

void remove_finished_work_folders(const fs::path &versions, const fs::path &own) {
  remove_folders(versions, [&](const fs::path &path) {
    auto pid = work_folder_pid(path.filename().string());
    // Paths are compared as text, so `own` must be spelled through the same `versions` path. If
    // the id now belongs to another process, the folder is kept until a later call.
    return path != own && pid && !platform::process_exists(*pid);
  });
}

void remove_unused_versions(const fs::path &versions, const std::vector<fs::path> &keep) {
  remove_folders(versions, [&](const fs::path &path) {
    // Work folders fall out here too, because their names do not parse as versions.
    if (std::find(keep.begin(), keep.end(), path) != keep.end() || !parse_app_version(path.filename().string()))
      return false;
    auto running = platform::processes_running(app_executable(path));
    // When the processes cannot be listed, the folder counts as in use and stays.
    return running && running->empty();
  });
}

void remove_abandoned_temporaries(const fs::path &install_root) {
  static constexpr std::string_view kTemporaryPrefixes[] = {"confirmed.new-", ".current-", ".confirmed-", ".tessary-"};
  std::error_code ec;
  std::vector<fs::path> abandoned;
  for (const auto &entry : fs::directory_iterator(install_root, ec)) {
    const std::string name = entry.path().filename().string();
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    for (std::string_view prefix : kTemporaryPrefixes) {
      auto pid = temporary_pid(name, prefix);
      if (pid && !platform::process_exists(*pid)) abandoned.push_back(entry.path());
    }
  }
  // unlink removes a link itself and leaves the version folder it leads to alone.
  for (const fs::path &path : abandoned) ::unlink(path.c_str());
}

}  // namespace tessary::maintenance
