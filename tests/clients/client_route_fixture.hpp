#pragma once
// A fixture home for client routes: an isolated root whose client home holds the
// clients' files, the clients installed as fake programs, and a settings document with
// one model service and the routes under test.
#include <filesystem>
#include <string>

#include "catalog/connection_cache.hpp"
#include "clients/client_detection.hpp"
#include "clients/client_fixture.hpp"
#include "clients/client_routes.hpp"
#include "clients/client_wiring_state.hpp"
#include "support/test_home.hpp"

namespace tessary::testing {

class ClientRouteHome : public TempHome {
 protected:
  static constexpr std::uint16_t kPort = 40123;

  void SetUp() override {
    TempHome::SetUp();
    state_.data_dir = home() / "data";
    std::filesystem::create_directories(state_.data_dir);
    state_.isolation_root = home() / "root";
    state_.home = home();
    state_.current_dir = home();
    state_.search = clients::client_tool_bin_dirs(client_home());
    state_.is_model_client_id = [](std::string_view id) { return !id.empty() && id != "not-a-client"; };
    store::Provider service;
    service.id = "svc";
    service.display_name = "Service";
    service.base_url = "https://models.invalid/v1";
    service.adapter = "chat-completions";
    state_.settings.connections.push_back(service);
    // The service's cached model directory, as the model list fetch leaves it.
    const nlohmann::json entries = nlohmann::json::array({{{"id", "glm-4.6"},
                                                           {"protocols", {"chat-completions"}},
                                                           {"protocolsDeclared", true},
                                                           {"contextWindow", 200000},
                                                           {"maxOutputTokens", 32000},
                                                           {"inputModalities", {"text", "image", "pdf"}},
                                                           {"reasoning", true},
                                                           {"reasoningLevels", {"low", " High", "high", ""}},
                                                           {"defaultReasoningLevel", "high"}}});
    write_file(catalog::connection_models_cache_path(state_.data_dir, "svc"),
               nlohmann::json{{"connectionId", catalog::connection_cache_key(store::write_provider(service))},
                              {"entries", entries}}
                   .dump());
  }

  std::filesystem::path client_home() const { return home() / "root" / "client-home"; }

  // The client found by detection (and recent enough where a version matters).
  void install_client(const std::string &id) {
    if (id == "vscode") {
      write_vscode_install(client_home() / ".local/share/code", "1.122.0");
      install_program(state_.search.exec_dirs.front() / "code");
      return;
    }
    const auto names = clients::client_program_names(id);
    ASSERT_FALSE(names.executables.empty()) << id;
    install_program(state_.search.exec_dirs.front() / std::string(names.executables.front()));
  }

  // A route to the service for `id`, accepting the client's files as they are now.
  void accept_route(const std::string &id, const std::string &model) {
    auto status = clients::inspect_client_route(state_, id);
    ASSERT_TRUE(status.ok()) << status.error();
    state_.settings.extras["clientRoutes"][id] = {
        {"enabled", true}, {"providerId", "svc"}, {"model", model}, {"acceptedDigest", (*status)["configDigest"]}};
  }

  clients::ClientWiringState state_;
};

}  // namespace tessary::testing
