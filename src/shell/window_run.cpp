#include "shell/window_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <thread>

#include "catalog/metadata_refresh.hpp"
#include "core/gateway_control.hpp"
#include "core/tracing_methods.hpp"
#include "platform/display.hpp"
#include "platform/stop_signals.hpp"
#include "shell/desktop_menus.hpp"
#include "shell/desktop_methods.hpp"
#include "shell/exit_sequence.hpp"
#include "shell/frontend_source.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/headless_run.hpp"
#include "shell/maintenance_first_stages.hpp"
#include "shell/self_test_commands.hpp"
#include "shell/self_test_hooks.hpp"
#include "shell/self_test_scenarios.hpp"
#include "shell/self_test_windows.hpp"
#include "shell/shell_flags.hpp"
#include "shell/shell_tasks.hpp"
#include "shell/update_steps.hpp"
#include "shell/window_methods.hpp"
#include "shell/window_theme.hpp"

namespace tessary::shell {

namespace {

[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Commands still running are abandoned with the process, as are the threads of the
  // gateway and the refresh, which were stopped or released before this.
  std::_Exit(code);
}

// SIGINT or SIGTERM (caught since the start): the end of a session. Nobody is asked.
void watch_stop_signals(GtkShell &shell, core::SharedPilot &pilot) {
  platform::wait_for_stop_signal();
  std::cerr << "tessary: stopping\n";
  shell.quit(end_run(pilot, std::cerr));
}

// The display went away (the X server ended with the session): the same end as a stop
// signal's, then the process ends here, since the shell can no longer run its loop.
void end_without_display(core::SharedPilot &pilot, accounts::NativeAuthListener *listener,
                         const std::filesystem::path &data_root) {
  std::cerr << "tessary: the display went away; stopping\n";
  const int code = end_run(pilot, std::cerr);
  if (listener != nullptr) {
    listener->stop();
    listener->remove_files(data_root);
  }
  end_process(code);
}

}  // namespace

void register_extensions(MainLayer &main_layer, CommandChannel &channel, PageLoadContext &page_load) {
  add_window_methods(main_layer);
  add_desktop_menus(main_layer);
  CorePathHooks hooks = main_layer.core_path_hooks();
  hooks.apply_window_theme = [&app = main_layer.app()](const std::string &theme) {
    return apply_window_theme(app, theme);
  };
  main_layer.set_core_path_hooks(std::move(hooks));
  // Lives as long as the run (register_extensions is called once per process).
  static const auto self_test_windows = make_gtk_self_test_windows(main_layer.app());
  add_self_test_hooks(main_layer, *self_test_windows);
  add_self_test_commands(channel, main_layer.app(), main_layer.pilot(), main_layer.arguments());
  if (serves_test_frontend(main_layer.arguments())) return;
  page_load.self_test_script = [script = self_test_script(select_self_test_scenario(main_layer.arguments()))] {
    return std::optional<std::string>(script);
  };
}

void run_window_shell(WindowRunInput input) {
  const SelfTestFlags flags = read_self_test_flags(input.arguments);
  GtkShellSetup setup;
  setup.boot_script = build_boot_script(input.preference_migration, flags);
  setup.data_root = input.data_root;
  setup.assets = asset_source_for_run(input.arguments);
  setup.fonts = embedded_font_lookup();
  {
    std::lock_guard lock(input.pilot->mutex);
    setup.theme = input.pilot->state->settings.settings.theme;
  }

  auto context = generate_shell_context_on_large_stack();
  if (!context) {
    std::cerr << "failed to generate the Tessary window shell context\n";
    end_process(101);
  }
  setup.context = std::move(*context);
  auto store = adjust_main_window(*find_window_config(setup.context, kMainWindowLabel), input.arguments, flags);
  if (!store) {
    std::cerr << store.error() << "\n";
    end_process(2);
  }
  setup.main_store = *store;

  auto built = GtkShell::build(std::move(setup));
  if (!built) {
    std::cerr << "failed to build Tessary native host: " << built.error() << "\n";
    end_process(101);
  }
  GtkShell &shell = **built;
  core::SharedPilot &pilot = *input.pilot;
  // The toolkit opened the display in the build and set its own handler, which would end
  // the process with the clients still wired.
  platform::on_x_display_lost([&pilot, &input] { end_without_display(pilot, input.listener, input.data_root); });

  ShellTasks tasks;
  auto spawn = [&tasks](std::function<void()> task) { tasks.spawn(std::move(task)); };
  MainLayer main_layer(shell, input.pilot, input.arguments);
  CommandChannel channel(main_layer, spawn);
  PageLoadContext page_load;
  page_load.started = input.started;
  page_load.backend_open_ms = input.timings.backend_open_ms;
  page_load.backend_ready_ms = input.timings.backend_ready_ms;
  page_load.data_root = input.data_root;
  page_load.smoke = flags.smoke;
  register_extensions(main_layer, channel, page_load);
  add_desktop_methods(main_layer, shell);
  add_maintenance_first_stages(main_layer, window_maintenance_steps(shell, input.data_root, main_layer.arguments()));
  std::stop_source stopping;  // ends a progress pump still waiting when the run ends
  // The page confirms an update's start once it has loaded (confirmUpdateStartup).
  add_update_steps(main_layer, window_update_steps(input.roles, spawn, stopping.get_token()));
  ExitSequence exit_sequence(shell, exit_state_access(pilot), flags.smoke, std::cerr, spawn);

  StartupStateDelivery startup_state(shell);
  GtkShellHandlers handlers;
  handlers.page_load = [&](std::string_view label, bool finished) {
    on_page_load(page_load, shell, label, finished);
    startup_state.page_loaded(label, finished);
  };
  handlers.resized = [&](std::string_view label) { on_window_resized(shell, label); };
  handlers.close_requested = [&](std::string_view label) { return on_close_requested(shell, label); };
  handlers.invoke = [&](Invocation invocation) { return channel.handle_invoke(std::move(invocation)); };
  handlers.exit_requested = [&] { return exit_sequence.on_exit_requested(); };
  handlers.exit = [&] { exit_sequence.on_exit(); };
  shell.set_handlers(std::move(handlers));

  catalog::MetadataContext metadata;
  std::string theme;
  {
    std::lock_guard lock(pilot.mutex);
    metadata = pilot.state->metadata;
    theme = theme_setting(*pilot.state);
  }
  // Runs once the loop runs, after the main window was created.
  (void)apply_window_theme(shell, theme);
  // A task, as every command is: its answer (or refusal) goes to the page once it listens.
  tasks.spawn([&pilot, &startup_state] { startup_state.run_task(pilot, std::cerr); });
  std::jthread updates = start_window_update_rounds(shell, input.pilot, input.roles);
  auto refresh_tasks = catalog::start_metadata_refresh(metadata, metadata_ui_callback(shell, pilot));
  std::thread pump([&] { run_state_event_pump(shell, pilot); });
  std::thread stop_signals([&] { watch_stop_signals(shell, pilot); });
  if (input.activation != nullptr) input.activation->attach(shell);

  shell.post([&input] { on_ready(input.arguments); });  // runs once the loop runs
  const int code = shell.run();
  stopping.request_stop();

  if (input.listener != nullptr) {
    input.listener->stop();
    input.listener->remove_files(input.data_root);
  }
  end_process(code);
}

}  // namespace tessary::shell
