/*
 * Installs a version's launcher in the install root and moves the user's own start entries over to
 * it. install_launcher copies the file through write_launcher, which swaps it in by a rename.
 * point_entries_at_launcher then rewrites the command link and the desktop entry, each only where
 * starts_current_program recognises the old command. Call install_launcher first: without a
 * launcher in place the entries are left alone.
 */
#include "maintenance/launcher_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "maintenance/install_layout.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/paths.hpp"
#include "store/state_files.hpp"

namespace tessary::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr const char *kVersionLauncher = "tessary-launcher";

// `command` runs <install_root>/current/bin/tessary, by whatever spelling of the root.
bool starts_current_program(const fs::path &command, const fs::path &install_root) {
  const fs::path bin = command.parent_path();
  const fs::path current = bin.parent_path();
  // The names are compared before anything is resolved. Resolving the whole path would follow
  // `current` into a version folder and lose the very name looked for.
  if (!command.is_absolute() || command.filename() != "tessary" || bin.filename() != "bin" ||
      current.filename() != kCurrentLink)
    return false;
  std::error_code ec;
  // Only the root is resolved, so a root reached through a link still matches. `install_root` must
  // already be canonical for the comparison to hold.
  const fs::path root = fs::canonical(current.parent_path(), ec);
  return !ec && root == install_root;
}

Status write_launcher(const fs::path &launcher, const std::string &text) {
  // For the launcher this gives ".tessary-<pid>", which remove_abandoned_temporaries clears if the
  // process dies before the rename. A leftover of that name is unlinked first, because O_EXCL
  // would refuse it.
  const fs::path fresh =
      launcher.parent_path() / ("." + launcher.filename().string() + "-" + std::to_string(::getpid()));
  ::unlink(fresh.c_str());
  auto written = [&]() -> Status {
    platform::UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!fd) return platform::os_error(errno);
    // The umask cuts down the mode given to open: with 077, 0755 becomes 0700. fchmod sets it
    // exactly, as install_launcher later compares it.
    if (::fchmod(fd.get(), 0755) != 0) return platform::os_error(errno);
    TSY_TRY(platform::write_all(fd.get(), text));
    // The content is synced before the rename, so that after a crash the launcher's name does not
    // lead to an incomplete file.
    TSY_TRY(platform::full_sync_fd(fd.get()));
    if (::rename(fresh.c_str(), launcher.c_str()) != 0) return platform::os_error(errno);
    return platform::sync_directory(launcher.parent_path());
  }();
  if (!written) {
    ::unlink(fresh.c_str());
    return fail(kLauncherInstallFailed + written.error());
  }
  return ok_status();
}

Status point_bin_link(const fs::path &link, const fs::path &install_root) {
  std::error_code ec;
  // A missing entry or a regular file is not a link and is left as it is, which counts as success.
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return ok_status();
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || !starts_current_program(target, install_root)) return ok_status();
  return point_link(link, install_root / kLauncherFile);
}

// Only the Exec line that starts the current program changes; the rest of the entry is
// kept byte for byte.
Status point_desktop_entry(const fs::path &entry, const fs::path &install_root) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(entry));
  if (!text) return ok_status();
  const std::string exec = "Exec=";
  std::string rewritten;
  bool changed = false;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    end = end == std::string::npos ? text->size() : end + 1;
    std::string line = text->substr(at, end - at);
    // `body` is the length without the newline, which line.substr(body) puts back below; a last
    // line without one stays without. All text after "Exec=" is taken as the path, so a command
    // with arguments does not match and is kept.
    const std::size_t body = line.ends_with('\n') ? line.size() - 1 : line.size();
    if (line.starts_with(exec) && starts_current_program(line.substr(exec.size(), body - exec.size()), install_root)) {
      line = exec + (install_root / kLauncherFile).string() + line.substr(body);
      changed = true;
    }
    rewritten += line;
    at = end;
  }
  // Without a match the file is not rewritten at all.
  if (!changed) return ok_status();
  return store::replace_file_atomically(entry, rewritten);
}

}  // namespace

Status install_launcher(const fs::path &install_root, const fs::path &version_dir) {
  const fs::path source = version_dir / "data" / kVersionLauncher;
  struct stat info {};
  // Only a file that does not exist means a release without a launcher. Other errors go on to the
  // read, which reports the reason.
  if (::lstat(source.c_str(), &info) != 0 && errno == ENOENT) return ok_status();
  auto text = platform::read_bytes_nofollow(source);
  if (!text) return fail(kLauncherInstallFailed + text.error());
  const fs::path launcher = install_root / kLauncherFile;
  auto present = platform::read_bytes_nofollow(launcher);
  // Content and mode must both match; the right text with mode 0700 is written again.
  if (present && *present == *text && ::lstat(launcher.c_str(), &info) == 0 && (info.st_mode & 07777) == 0755)
    return ok_status();
  return write_launcher(launcher, *text);
}

Status point_entries_at_launcher(const fs::path &install_root) {
  struct stat info {};
  const fs::path launcher = install_root / kLauncherFile;
  if (::lstat(launcher.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ok_status();
  Status linked = point_bin_link(platform::home_dir() / ".local" / "bin" / "tessary", install_root);
  // Runs even if the link failed; the link's error is answered first.
  Status entry = point_desktop_entry(platform::user_data_dir() / "applications" / kDesktopEntryFile, install_root);
  return linked ? entry : linked;
}

}  // namespace tessary::maintenance
