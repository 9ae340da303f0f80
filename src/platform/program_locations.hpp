#pragma once
// Where coding clients and the package managers that install them put their programs
// on this platform. Every location is derived from the home and the environment handed
// in; nothing here reads the live process environment.
//
// No folder of application bundles is listed: this platform has none. Programs are
// looked for in the per-user tool folders, PATH, the npm/Volta/nvm/fnm prefixes,
// /usr/local/bin, /usr/bin, /snap/bin and the Flatpak exports; application folders
// under ~/.local/share, /opt and /usr/share (where distribution packages such as VS
// Code's put theirs).
#include <filesystem>
#include <span>
#include <vector>

#include "platform/environment.hpp"

namespace tessary::platform {

struct ProgramSearchDirs {
  std::vector<std::filesystem::path> exec_dirs;       // searched for executables
  std::vector<std::filesystem::path> app_roots;       // searched for application folders
  std::vector<std::filesystem::path> extension_dirs;  // editor extension folders
};

// The per-user folders of `home`, each list in search order. The Node version folders
// (nvm, fnm) are listed on the call, so a version installed since counts. Nothing when
// `home` is not absolute: joined to a relative home the folders would name places
// under the working directory.
ProgramSearchDirs user_program_dirs(const std::filesystem::path &home);

// The folders outside any home: PATH entries that are absolute (in PATH order, a
// duplicate kept), the system's program folders, then the npm and Volta prefixes and
// the nvm versions named by the environment.
ProgramSearchDirs system_program_dirs(const Environment &env);

// Names of the folders, directly under an application root, in which VS Code's Linux
// packages install it (deb and rpm, the Arch package, the tarball).
std::span<const char *const> vscode_folder_names();

}  // namespace tessary::platform
