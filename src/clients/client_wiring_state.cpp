#include "clients/client_wiring_state.hpp"

#include "base/json_members.hpp"

namespace tessary::clients {

const store::Provider *selected_connection_for(const store::Settings &settings, std::string_view client) {
  const nlohmann::json *member = base::json_member(settings.selected, client);
  if (member == nullptr || !member->is_string()) return nullptr;
  return store::find_connection(settings, member->get_ref<const std::string &>());
}

bool client_enabled(const ClientWiringState &state, std::string_view client) {
  const nlohmann::json *entry = base::json_member(state.settings.client_enabled, client);
  if (entry != nullptr && entry->is_boolean()) return entry->get<bool>();
  return state.client_default_enabled && state.client_default_enabled(client);
}

}  // namespace tessary::clients
