/*
 * Registers the methods by which the page works on the shell's windows and ends the application.
 * Where the core is involved, its work runs under the pilot's lock, and the shell is asked to act
 * only after the lock is released. A core failure is returned before the shell is asked for
 * anything.
 */
#include "shell/window_methods.hpp"

#include "core/gateway_control.hpp"
#include "core/tracing_methods.hpp"
#include "platform/process_args.hpp"
#include "shell/shell_config.hpp"
#include "shell/window_theme.hpp"

namespace tessary::shell {

namespace {

Result<nlohmann::json> open_dashboard(const MainLayerCall &call) {
  // Declared outside the locked block so that the address and the theme survive it and the window
  // is opened without the lock.
  std::string url;
  std::string theme;
  {
    std::lock_guard lock(call.pilot.mutex);
    // A server that fails to start returns its error here, and no window is opened.
    TSY_ASSIGN_OR_RETURN(auto started, core::start_dashboard_server(*call.pilot.state));
    url = std::move(started);
    theme = theme_setting(*call.pilot.state);
  }
  WebWindowSpec spec;
  spec.label = kDashboardWindowLabel;
  spec.title = kDashboardTitle;
  spec.url = std::move(url);
  spec.width = 1280;
  spec.height = 820;
  spec.min_width = 900;
  spec.min_height = 600;
  spec.fit_to_main_monitor = true;
  // An existing dashboard window is brought forward instead.
  call.app.open_window(std::move(spec));
  // After the window is made (tasks on the main thread run in order).
  TSY_TRY(apply_window_theme(call.app, theme));
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> confirm_application_exit(const MainLayerCall &call) {
  {
    std::lock_guard lock(call.pilot.mutex);
    // A gateway that cannot be stopped returns before request_exit, so the application stays open
    // and the page can show the error.
    TSY_TRY(core::stop_gateway_for_exit(*call.pilot.state));
  }
  call.app.request_exit(0);
  return nlohmann::json(nullptr);
}

}  // namespace

// The arguments are read once, at registration, so the self-test names are either present for the
// layer's whole life or not registered here at all.
void add_window_methods(MainLayer &layer) {
  layer.add_method("getWindowState", [](const MainLayerCall &call) -> Result<nlohmann::json> {
    return window_state_object(call.app.window_state(kMainWindowLabel));
  });
  layer.add_method("closeWindow", [](const MainLayerCall &call) -> Result<nlohmann::json> {
    // Hiding keeps the window and its page alive, whereas smokeCloseWindow goes through
    // close_window.
    call.app.hide_window(kMainWindowLabel);
    return nlohmann::json(nullptr);
  });
  layer.add_method("openDashboard", open_dashboard);
  layer.add_method("confirmApplicationExit", confirm_application_exit);
  // Self-test hooks exist only in self-test runs; elsewhere the names are unknown.
  if (!platform::has_argument(layer.arguments(), "--smoke")) return;
  layer.add_method("smokeCloseWindow", [](const MainLayerCall &call) -> Result<nlohmann::json> {
    call.app.close_window(kMainWindowLabel);
    return nlohmann::json(nullptr);
  });
  layer.add_method("smokeRequestExit", [](const MainLayerCall &call) -> Result<nlohmann::json> {
    call.app.request_exit(0);
    return nlohmann::json(nullptr);
  });
}

}  // namespace tessary::shell
