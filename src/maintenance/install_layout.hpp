#pragma once
// The installed application on this platform:
//   <install root>/versions/<version>/bin/tessary   the program of one version
//   <install root>/versions/<version>/data/         its data files (the desktop entry,
//                                                   the launcher it was released with)
//   <install root>/versions/<version>/licences/     its licence texts
//   <install root>/current -> <install root>/versions/<version>   the version in use
//   <install root>/confirmed -> <install root>/versions/<version> the last version that
//                                   confirmed a start (installed by hand, or updated to)
//   <install root>/.update-lock     held (flock) by the update helper while it may switch
//                                   `current`; the launcher takes it before it looks
//   <install root>/tessary          the launcher: puts `confirmed` back as `current` when
//                                   an update's trial never ended (only a version folder
//                                   directly in versions/), then runs current, or the
//                                   confirmed version itself when that switch fails
// The install root is platform::install_root_dir(); ~/.local/bin/tessary and the desktop
// entry start the launcher. A version folder is this platform's application bundle;
// an update's work directory lies beside the version folders as
// versions/.tsy-update-<pid>-<nanos>.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "maintenance/release_manifest.hpp"
#include "platform/file_io.hpp"

namespace tessary::maintenance {

inline constexpr const char *kCurrentLink = "current";
inline constexpr const char *kVersionsDir = "versions";
inline constexpr const char *kConfirmedLink = "confirmed";
inline constexpr const char *kUpdateLockFile = ".update-lock";

struct InstalledApp {
  std::filesystem::path install_root;  // canonical
  std::filesystem::path version_dir;   // canonical: <install root>/versions/<version>
  std::filesystem::path executable;    // <version_dir>/bin/tessary
};

// The program of a version folder.
std::filesystem::path app_executable(const std::filesystem::path &version_dir);

// Absolute, a directory reached without a link, and its own canonical form; else
// "应用路径无效或含符号链接" (the system's text when it cannot be examined).
Status validate_app_path(const std::filesystem::path &path);

// bin/tessary a regular, executable file that is not a link; data and licences
// directories that are not links. Else "无效应用可执行文件".
Status check_version_layout(const std::filesystem::path &version_dir);

// The installed version `executable` runs from: its version folder must lie in
// <install_root>/versions, `current` must lead to it and the executable must be its
// bin/tessary; else "需要从已安装应用运行更新".
Result<InstalledApp> locate_app_from(const std::filesystem::path &executable,
                                     const std::filesystem::path &install_root);

// locate_app_from(this program, the platform's install root).
Result<InstalledApp> locate_installed_app();

// Exactly three dot-separated unsigned numbers, no "v"; else "无效应用版本".
Result<ReleaseVersion> parse_app_version(std::string_view text);

// What `<version_dir>/bin/tessary --version` prints ("tessary <version>"), the version
// part; the program's error text, or "无效应用版本" for any other output.
Result<std::string> read_app_version(const std::filesystem::path &version_dir);

// Waits for and holds the install root's update lock for as long as the descriptor is open.
Result<platform::UniqueFd> lock_install_root(const std::filesystem::path &install_root);

// Makes `link` a link to `target` in one step (a fresh link renamed over the old one), so a
// reader finds either the old or the new target, never none.
Status point_link(const std::filesystem::path &link, const std::filesystem::path &target);

// Removes the update work folders in `versions` other than `own` whose preparing process
// has ended. What cannot be removed stays for the next time.
void remove_finished_work_folders(const std::filesystem::path &versions, const std::filesystem::path &own);

// Removes the version folders in `versions` outside `keep` that no process runs.
void remove_unused_versions(const std::filesystem::path &versions, const std::vector<std::filesystem::path> &keep);

// Removes what a run killed while it switched a link or the launcher leaves in the install
// root: "confirmed.new-<pid>" (point_link), ".current-<pid>" (the launcher), and
// ".confirmed-<pid>", ".current-<pid>", ".tessary-<pid>" (the installer, the launcher's
// own install), once no process <pid> runs. Folders are never touched.
void remove_abandoned_temporaries(const std::filesystem::path &install_root);

}  // namespace tessary::maintenance
