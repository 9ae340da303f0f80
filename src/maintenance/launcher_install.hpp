#pragma once
// The launcher of an install, <install root>/tessary (install_layout.hpp says what it
// does), and the user's entries that start it: ~/.local/bin/tessary and the desktop entry
// app.tessary.desktop.desktop in the user's data folder. Each version folder carries the
// launcher it was released with as data/tessary-launcher.
//
// An install made before there was a launcher starts <install root>/current/bin/tessary
// from both entries, and an update's trial cut off there would leave every start on the
// version under trial. So before the update helper may switch `current`, it puts the new
// version's launcher in place and points those entries at it.
#include <filesystem>

#include "base/result.hpp"

namespace tessary::maintenance {

inline constexpr const char *kLauncherFile = "tessary";
inline constexpr const char *kDesktopEntryFile = "app.tessary.desktop.desktop";

// Puts `<version_dir>/data/tessary-launcher` at `<install_root>/tessary` (mode 0755, in
// one rename) unless that launcher is there already. A version folder without one (a
// release from before launchers) leaves the install as it is. Fails with
// "无法安装应用启动器，未替换：" and the reason.
Status install_launcher(const std::filesystem::path &install_root, const std::filesystem::path &version_dir);

// Points ~/.local/bin/tessary and the desktop entry at the launcher where they start
// <install_root>/current/bin/tessary; an entry that starts anything else is the user's and
// stays as it is, and so does everything when the install has no launcher. Answers the
// first failure; the other entry is still tried.
Status point_entries_at_launcher(const std::filesystem::path &install_root);

}  // namespace tessary::maintenance
