#pragma once
// The self-update layer's side of the command surface's update methods: one service per
// process, set on the application state by the shell. It owns the download tasks; its
// destruction stops them and waits for them.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/update_methods.hpp"
#include "maintenance/update_source.hpp"

namespace tessary::maintenance {

class UpdateManager : public core::UpdateService {
 public:
  UpdateManager(std::shared_ptr<core::UpdateState> state, UpdateContext context);
  ~UpdateManager() override;

  nlohmann::json snapshot() override;
  nlohmann::json check(bool automatic) override;
  Result<nlohmann::json> decline() override;
  Result<nlohmann::json> start_download() override;
  Result<nlohmann::json> verify_download_for_install(core::Dadod &state) override;
  Status start_install(core::SharedPilot &pilot, const nlohmann::json &prepared, bool automatic) override;

 private:
  std::shared_ptr<core::UpdateState> state_;
  UpdateContext context_;
  std::mutex downloads_mutex_;
  std::vector<std::jthread> downloads_;
};

// Sets the update service on the state and records whether this run is an installed
// version that can replace itself (installMode "automatic", currentVersion its version).
void install_update_service(core::Dadod &state, const std::vector<std::string> &arguments);

}  // namespace tessary::maintenance
