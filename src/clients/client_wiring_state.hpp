#pragma once
// The part of the application state that routing clients to the gateway and undoing it
// depend on. The caller holds the application lock while one of these is in use; the
// values that belong to the gateway and the command surface come in from there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clients/client_search.hpp"
#include "platform/environment.hpp"
#include "store/settings.hpp"

namespace tessary::clients {

struct ClientWiringState {
  std::filesystem::path data_dir;
  // Set in isolated runs: client homes live under it and no location variable is read.
  std::optional<std::filesystem::path> isolation_root;
  // The user's home directory (outside isolated runs the clients' files live under it).
  std::filesystem::path home;
  // The environment the clients' location variables are read from.
  platform::Environment env;
  // The directory relative location variables are taken against; empty when unknown.
  std::filesystem::path current_dir;
  store::Settings settings;
  // The settings load failure recorded at start-up, when there was one.
  std::optional<std::string> settings_load_failure;
  // Where installed clients are looked for.
  ClientSearchContext search;
  // The port the gateway listens on while it runs.
  std::optional<std::uint16_t> gateway_port;
  // The gateway's judgement of which ids name model clients.
  std::function<bool(std::string_view)> is_model_client_id;
  // The gateway's judgement of a connection that forwards the client's own credentials
  // to an official service; no such connection when it is not given.
  std::function<bool(const store::Provider &)> is_official_connection;
};

// <isolation root>/client-home in isolated runs, else the user's home directory.
std::filesystem::path client_home_dir(const ClientWiringState &state);

// The directory a client's location variable names: in isolated runs always
// `fallback`; else the variable's value when, after a leading "~" or "~/" is expanded
// against the client home, it is a non-empty absolute path; otherwise `fallback`.
std::filesystem::path env_dir_or_default(const ClientWiringState &state, std::string_view variable,
                                         const std::filesystem::path &fallback);

// The route stored for a client (`clientRoutes.<id>` of the settings), or nothing.
const nlohmann::json *stored_client_route(const store::Settings &settings, std::string_view client_id);

// The first connection of the settings with this id, or nothing.
const store::Provider *find_route_connection(const store::Settings &settings, std::string_view provider_id);

}  // namespace tessary::clients
