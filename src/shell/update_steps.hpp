#pragma once
// The main layer's side of the update methods: the core (and the update service behind
// it) does the work, this layer tells the pages and ends the application when an install
// takes over.
//
//   checkForUpdates, downloadUpdate, cancelUpdate
//       the update service's check, download start or decline, run without the state's
//       lock; the answered update state also goes to the pages as "pilot-update". A
//       download that is running gets a progress pump: the state goes out every 200 ms
//       until it is no longer "downloading" (that last state included), or until the
//       run's stop request, which ends the pump's wait at once.
//   restartAndInstall
//       the core's checks under the state's lock; the prepared update must name its
//       package in a text "path", else "无效安装包". An installed version ("installMode"
//       "automatic") hands over to the update helper, which waits for this process to
//       end: the application exits with 0 and the answer is null. Any other run opens the
//       package with the system, then exits with 0; an opening error is the answer.
//   confirmUpdateStartup
//       the "ready" stage of a start the update helper made (nothing to do otherwise);
//       null, or the stage's error text.
// Registered before the shell runs; the methods run on the shell's task threads.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/main_layer.hpp"
#include "shell/update_roles.hpp"

namespace tessary::shell {

inline constexpr const char *kUpdateEvent = "pilot-update";

struct UpdateSteps {
  // The "ready" stage; empty in a build without self-update (nothing to confirm).
  std::function<Status()> confirm_startup;
  // The progress pump of a running download; empty: no pump.
  UpdateRoles::DownloadProgress download_progress;
  // Opens the package of a manual installation.
  std::function<Status(const std::string &path)> open_package;
  // Starts a task that may outlive the method (the progress pump).
  std::function<void(std::function<void()>)> spawn;
  // Asked when the run ends: a pump still waiting stops at once.
  std::stop_token stop;
};

void add_update_steps(MainLayer &layer, UpdateSteps steps);

// The steps of a window run: the roles' confirmation and progress pump, the package
// opened with xdg-open, the pump on `spawn`, stopped by `stop`.
UpdateSteps window_update_steps(const UpdateRoles *roles, std::function<void(std::function<void()>)> spawn,
                                std::stop_token stop);

// The automatic update rounds of a window run, every change of the update state sent to
// the pages; an install that has handed over asks the application to exit with 0. None
// in an isolated root, where nothing checks for updates by itself, nor without the role.
std::jthread start_window_update_rounds(ShellApp &app, const std::shared_ptr<core::SharedPilot> &pilot,
                                        const UpdateRoles *roles);

}  // namespace tessary::shell
