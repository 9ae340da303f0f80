/*
 * Answers lookups on the wiring state and the settings: where a client's files live, which route
 * or connection it has and whether it is on. Missing or mistyped entries count as absent rather
 * than as errors. Routes and connections come back as pointers, so the settings must outlive their
 * use.
 */
#include "clients/client_wiring_state.hpp"

#include "base/json_members.hpp"

namespace tessary::clients {

namespace fs = std::filesystem;

fs::path client_home_dir(const ClientWiringState &state) {
  if (state.isolation_root) return *state.isolation_root / "client-home";
  return state.home;
}

fs::path env_dir_or_default(const ClientWiringState &state, std::string_view variable, const fs::path &fallback) {
  if (state.isolation_root) return fallback;
  auto value = state.env.get(variable);
  if (!value) return fallback;
  std::string text = *value;
  // With home /home/u, "~/x" becomes /home/u/x. The slash is dropped with the tilde because
  // joining a path that starts with one would discard the home. A form such as "~bob/x" stays
  // unexpanded and fails the absolute check below.
  if (text == "~") {
    text = client_home_dir(state).string();
  } else if (text.starts_with("~/")) {
    text = (client_home_dir(state) / text.substr(2)).string();
  }
  if (text.empty() || text.front() != '/') return fallback;
  return fs::path(text);
}

const nlohmann::json *stored_client_route(const store::Settings &settings, std::string_view client_id) {
  auto routes = settings.extras.find("clientRoutes");
  if (routes == settings.extras.end()) return nullptr;
  const nlohmann::json *route = base::json_member(routes->second, client_id);
  return route && route->is_object() ? route : nullptr;
}

const store::Provider *selected_connection_for(const store::Settings &settings, std::string_view client) {
  const nlohmann::json *member = base::json_member(settings.selected, client);
  if (member == nullptr || !member->is_string()) return nullptr;
  return store::find_connection(settings, member->get_ref<const std::string &>());
}

bool client_enabled(const ClientWiringState &state, std::string_view client) {
  const nlohmann::json *entry = base::json_member(state.settings.client_enabled, client);
  if (entry != nullptr && entry->is_boolean()) return entry->get<bool>();
  // Without a default function the client counts as off.
  return state.client_default_enabled && state.client_default_enabled(client);
}

}  // namespace tessary::clients
