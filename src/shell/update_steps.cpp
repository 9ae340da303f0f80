/*
 * Registers the update methods on the main layer and starts the automatic update rounds. Check,
 * download and decline take the update service pointer under the state's lock and call it
 * unlocked; a good answer is emitted to the pages and also returned. The install path prepares
 * under the lock, hands over outside it and requests the exit only after the handover succeeded.
 * The steps given at registration become one shared constant object that the handlers hold.
 */
#include "shell/update_steps.hpp"

#include "base/json_members.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/update_methods.hpp"
#include "platform/reveal.hpp"

namespace tessary::shell {

namespace {

using nlohmann::json;

// The update service, taken under the state's lock and used without it.
std::shared_ptr<core::UpdateService> update_service_of(core::SharedPilot &pilot) {
  // The returned shared_ptr is a copy, so the service stays alive for the caller even if the state
  // drops its own pointer once the lock is released.
  std::lock_guard lock(pilot.mutex);
  return pilot.state->updates;
}

Result<json> run_update_choice(const MainLayerCall &call, const UpdateSteps &steps) {
  std::shared_ptr<core::UpdateService> updates = update_service_of(call.pilot);
  if (!updates) return fail(core::unsupported_method_text(call.method));
  // The last branch takes every remaining name, so another method registered with this function
  // would run decline().
  Result<json> answer = call.method == "checkForUpdates"  ? Result<json>(updates->check(false))
                        : call.method == "downloadUpdate" ? updates->start_download()
                                                          : updates->decline();
  // A failure returns before the event, so the pages hear only of successful answers.
  if (!answer) return answer;
  call.app.emit(kUpdateEvent, *answer);
  if (call.method == "downloadUpdate" && base::json_text_member(*answer, "status") == "downloading" &&
      steps.download_progress && steps.spawn) {
    ShellApp &app = call.app;
    core::SharedPilot &pilot = call.pilot;
    // The task can outlive this call, so it refers to the app and the pilot themselves and not to
    // `call`, and it copies the pump and the stop token. Both referenced objects must outlive the
    // task.
    steps.spawn([&app, &pilot, pump = steps.download_progress, stop = steps.stop] {
      pump(pilot, stop, [&app](const std::string &name, const json &payload) { app.emit(name, payload); });
    });
  }
  return answer;
}

Result<json> restart_and_install(const MainLayerCall &call, const UpdateSteps &steps) {
  json prepared;
  std::shared_ptr<core::UpdateService> updates;
  {
    // One locked block covers the checks and the service pointer, so both belong to the same
    // state. It closes before start_install, which receives the whole shared pilot, and before the
    // system opens the package.
    std::lock_guard lock(call.pilot.mutex);
    updates = call.pilot.state->updates;
    auto verified = core::dispatch_pilot_method(*call.pilot.state, "restartAndInstall", json::array());
    if (!verified) return verified;
    prepared = std::move(*verified);
  }
  const json *path = base::json_member(prepared, "path");
  if (path == nullptr || !path->is_string()) return fail(core::kBadInstallPackage);
  if (base::json_text_member(prepared, "installMode") == "automatic") {
    if (!updates) return fail(core::unsupported_method_text(call.method));
    // An error leaves here, before request_exit, so the application keeps running when the
    // handover fails.
    TSY_TRY(updates->start_install(call.pilot, prepared, false));
  } else {
    if (!steps.open_package) return fail(core::unsupported_method_text(call.method));
    TSY_TRY(steps.open_package(path->get<std::string>()));
  }
  // The update helper (or the user, with the package open) takes over from here.
  call.app.request_exit(0);
  return json(nullptr);
}

}  // namespace

void add_update_steps(MainLayer &layer, UpdateSteps steps) {
  auto shared = std::make_shared<const UpdateSteps>(std::move(steps));
  for (const char *name : {"checkForUpdates", "downloadUpdate", "cancelUpdate"})
    layer.add_method(name, [shared](const MainLayerCall &call) { return run_update_choice(call, *shared); });
  layer.add_method("restartAndInstall",
                   [shared](const MainLayerCall &call) { return restart_and_install(call, *shared); });
  layer.add_method("confirmUpdateStartup", [shared](const MainLayerCall &) -> Result<json> {
    if (shared->confirm_startup) TSY_TRY(shared->confirm_startup());
    return json(nullptr);
  });
}

UpdateSteps window_update_steps(const UpdateRoles *roles, std::function<void(std::function<void()>)> spawn,
                                std::stop_token stop) {
  UpdateSteps steps;
  if (roles != nullptr) {
    // Without roles both functions stay empty: confirmUpdateStartup then answers null and a
    // download starts no pump.
    steps.confirm_startup = roles->confirm_startup;
    steps.download_progress = roles->download_progress;
  }
  steps.open_package = [](const std::string &path) { return platform::open_with_system(path); };
  steps.spawn = std::move(spawn);
  steps.stop = std::move(stop);
  return steps;
}

std::jthread start_window_update_rounds(ShellApp &app, const std::shared_ptr<core::SharedPilot> &pilot,
                                        const UpdateRoles *roles) {
  if (roles == nullptr || !roles->window_rounds) return {};
  {
    std::lock_guard lock(pilot->mutex);
    if (pilot->state->isolated) return {};
  }
  // The thread shares ownership of the pilot but only refers to the app, which must outlive it.
  // Its stop token is the jthread's own, so destroying the returned object requests the stop and
  // joins.
  return std::jthread([&app, pilot, rounds = roles->window_rounds](std::stop_token stop) {
    rounds(
        *pilot, stop, [&app](const std::string &name, const json &payload) { app.emit(name, payload); },
        [&app] { app.request_exit(0); });
  });
}

}  // namespace tessary::shell
