#pragma once
// The window's own stages of the maintenance methods, around what the core does:
//
//   repairApplication   clears the main web view's caches (its failure is the answer),
//                       runs the quick repair, answers it with "chromiumCacheCleared"
//                       true and sends every page a fresh status snapshot
//   resetApplication    [{"resetClientConfigs": bool}]: holding the metadata refresh
//                       lock throughout, prepares the reset under the state's lock, turns
//                       launch at login off (not on isolated roots), clears all of the
//                       web view's website data, starts the reset worker, then stops the
//                       metadata service and asks the shell to exit with 0; null. A
//                       failure after the preparation drops the plan: the prepared backup
//                       directory stays on disk, but without a record nothing resumes it.
//   acknowledgeApplicationResetResult
//                       [atMs, openBackupFolder]: the reset result shown must still be
//                       the stored one; with the flag its backup folder is opened first;
//                       then the result is acknowledged and the core's answer returned
//
// What needs the window shell or the desktop is handed in, so the layer can be run with
// stand-ins; the defaults work on this platform's files.
#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "shell/main_layer.hpp"
#include "shell/native_window.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

struct MaintenanceSteps {
  // Clears the main web view's disk and memory caches.
  std::function<Status()> purge_webview_caches;
  // Clears every kind of website data of the main web view.
  std::function<Status()> purge_webview_data;
  // Turns launch at login off; empty where this build keeps no login item, so there is
  // nothing to turn off.
  std::function<Status()> disable_login_item;
  // Shows a folder with the system's file manager.
  std::function<Status(const std::filesystem::path &folder)> open_folder;
};

// The steps on this platform's own files: the main window's web view store folders
// (the isolated store of the root with "--pilot-root", else the user's default store),
// and the file manager.
MaintenanceSteps default_maintenance_steps(const std::filesystem::path &data_root,
                                           const std::vector<std::string> &arguments);

// The steps of the window run: the web engine clears the main web view's data itself
// (its memory cache included), and launch at login is turned off through the autostart
// entry (not on isolated roots, which never register one). `windows` outlives the layer.
MaintenanceSteps window_maintenance_steps(NativeWindows &windows, const std::filesystem::path &data_root,
                                          const std::vector<std::string> &arguments);

void add_maintenance_first_stages(MainLayer &layer, MaintenanceSteps steps);

}  // namespace tessary::shell
