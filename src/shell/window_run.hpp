#pragma once
// The desktop application with its window: what the start-up hands over once the state,
// the native-auth listener and the carried-over preferences exist. In order:
//   1. the self-test flags and the boot script;
//   2. the shell's context, built on an 8 MiB stack (exit 101 when it cannot be);
//   3. the main window's configuration adjusted for the run (exit 2 when an isolated
//      persistent store is asked for and cannot be kept);
//   4. the GTK application built (exit 101, "failed to build Tessary native host");
//   5. the main layer, the command channel, the handlers and the exit sequence
//      registered, the metadata refresh, the state pump and the activation relay started;
//   6. the event loop run until an exit goes ahead.
// SIGINT and SIGTERM, and the X display going away at the end of a session, end the run
// without asking, as a stop signal ends a run without a window (`end_run`): the gateway
// is stopped (the clients' files put back), the state released.
//
// Seams for the parts built on top of this one, all set up in `register_extensions`:
// main-layer methods (`MainLayer::add_method`), the core path's tray and theme hooks
// (`MainLayer::set_core_path_hooks`), the tray and self-test commands
// (`CommandChannel::add_command`), the self-test script of the main page
// (`PageLoadContext::self_test_script`), and windows opened in code
// (`ShellApp::open_window`).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/native_auth.hpp"
#include "core/pilot_state.hpp"
#include "shell/command_channel.hpp"
#include "shell/desktop_startup.hpp"
#include "shell/main_layer.hpp"
#include "shell/shell_handlers.hpp"
#include "shell/update_roles.hpp"

namespace tessary::shell {

struct WindowRunInput {
  std::vector<std::string> arguments;  // argv, the program first
  std::filesystem::path data_root;
  std::shared_ptr<core::SharedPilot> pilot;
  accounts::NativeAuthListener *listener = nullptr;
  ActivationRelay *activation = nullptr;
  std::chrono::steady_clock::time_point started;
  StartupTimings timings;
  // The outcome of carrying over the older front end's preferences.
  nlohmann::json preference_migration;
  // The self-update roles main hands the shell; none when absent.
  const UpdateRoles *roles = nullptr;
};

// Runs the application with its window; never returns (the process ends with the exit
// code of the exit sequence).
[[noreturn]] void run_window_shell(WindowRunInput input);

// Where the methods, commands and hooks of the parts above the window shell are added.
void register_extensions(MainLayer &main_layer, CommandChannel &channel, PageLoadContext &page_load);

}  // namespace tessary::shell
