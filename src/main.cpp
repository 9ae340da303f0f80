// The program's entry: picks the role from the command line and runs it. The shell and
// the self-update layer stand side by side; here, above both, the shell is handed the
// update roles and the update service.
#include <string>
#include <vector>

#include "maintenance/automatic_updates.hpp"
#include "maintenance/health_client.hpp"
#include "maintenance/install_preparation.hpp"
#include "maintenance/update_helper.hpp"
#include "maintenance/update_service.hpp"
#include "platform/free_memory.hpp"
#include "shell/process_entry.hpp"

int main(int argc, char **argv) {
  using namespace tessary;
  platform::tune_allocator();
  std::vector<std::string> arguments(argv, argv + argc);
  shell::UpdateRoles roles;
  roles.health_handshake = maintenance::run_update_health_handshake;
  roles.apply_update = maintenance::run_update_helper;
  roles.verify_update = maintenance::verify_update_archive;
  roles.attach_service = maintenance::install_update_service;
  roles.confirm_startup = maintenance::finish_update_health;
  roles.automatic_rounds = maintenance::run_windowless_update_rounds;
  roles.window_rounds = maintenance::run_window_update_rounds;
  roles.download_progress = [](core::SharedPilot &pilot, std::stop_token stop,
                               const shell::UpdateRoles::EventSink &emit) {
    maintenance::update_download_progress_task(pilot, emit, std::move(stop));
  };
  return shell::run_process(arguments, roles);
}
