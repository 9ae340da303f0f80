/*
 * Connects the update methods to one shared update state and one fixed context, and runs downloads
 * on threads owned by the manager. Most calls pass straight through to the functions that do the
 * work. Setup records the install mode first and then places the manager on the application state.
 */
#include "maintenance/update_service.hpp"

#include "base/release_stamp.hpp"
#include "maintenance/automatic_updates.hpp"
#include "maintenance/install_layout.hpp"
#include "maintenance/install_preparation.hpp"
#include "maintenance/update_download.hpp"
#include "maintenance/update_install.hpp"
#include "maintenance/update_state.hpp"

namespace tessary::maintenance {

UpdateManager::UpdateManager(std::shared_ptr<core::UpdateState> state, UpdateContext context)
    : state_(std::move(state)), context_(std::move(context)) {}

UpdateManager::~UpdateManager() {
  // Every thread is asked to stop before the first join, so they wind down together. Clearing the
  // vector alone would stop and join them one after another.
  std::lock_guard lock(downloads_mutex_);
  for (auto &download : downloads_) download.request_stop();
  downloads_.clear();  // joins
}

nlohmann::json UpdateManager::snapshot() { return update_state_snapshot(*state_); }

nlohmann::json UpdateManager::check(bool automatic) { return refresh_update_state(*state_, context_, automatic); }

Result<nlohmann::json> UpdateManager::decline() { return decline_available_update(*state_, context_.data_root); }

Result<nlohmann::json> UpdateManager::start_download() {
  return start_update_download(*state_, [this](DownloadJob job) {
    std::lock_guard lock(downloads_mutex_);
    // The task copies the state pointer and the context and does not capture the manager. It also
    // does not take `downloads_mutex_` here, which the destructor holds while joining. Entries
    // stay in the vector until destruction.
    downloads_.emplace_back([state = state_, context = context_, job = std::move(job)](std::stop_token stop) {
      run_update_download(*state, context, job, std::move(stop));
    });
  });
}

Result<nlohmann::json> UpdateManager::verify_download_for_install(core::Dadod &state) {
  // The namespace is required: the member of the same name hides the free function.
  return maintenance::verify_download_for_install(state, context_);
}

Status UpdateManager::start_install(core::SharedPilot &pilot, const nlohmann::json &prepared, bool automatic) {
  // The window test is passed as a function so that it is evaluated after preparation, at the
  // moment of decision, rather than now.
  return start_update_install(pilot, prepared, automatic, context_, [] { return is_quiet_install_window(); });
}

void install_update_service(core::Dadod &state, const std::vector<std::string> &arguments) {
  // Both conditions must hold; otherwise the document keeps the mode and version it already had.
  if (auto installed = locate_installed_app(); installed && check_version_layout(installed->version_dir)) {
    std::lock_guard lock(state.update_state->mutex);
    state.update_state->document["installMode"] = "automatic";
    state.update_state->document["currentVersion"] = base::release_version();
  }
  state.updates = std::make_shared<UpdateManager>(
      state.update_state, UpdateContext{arguments, state.data_root, base::trusted_release_keys()});
}

}  // namespace tessary::maintenance
