/*
 * Both answers are computed from the arguments alone, with no state kept between calls. A direct
 * id match settles the reference question before the settings or the account lookup are consulted.
 */
#include "clients/client_connections.hpp"

#include <algorithm>

#include "net/route_suffix.hpp"

namespace tessary::clients {

bool provider_is_referenced(std::span<const std::string> ids, std::span<const std::string> kinds,
                            const store::Settings &settings, std::string_view connection_id,
                            const AccountKindOf &account_kind) {
  if (std::find(ids.begin(), ids.end(), connection_id) != ids.end()) return true;
  const auto connection = std::find_if(settings.connections.begin(), settings.connections.end(),
                                       [&](const store::Provider &p) { return p.id == connection_id; });
  // Stops before account_kind is asked about an empty account id, so a connection without a
  // subscription never matches by kind.
  if (connection == settings.connections.end() || connection->subscription_account_id.empty()) return false;
  const std::string kind = account_kind(connection->subscription_account_id);
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string provider_base_url_for_client(std::string_view base_url) {
  std::string base = net::strip_api_route_suffix(base_url);
  // Cut at most once, after the route suffix: a base left ending in "/api/v1" becomes "/api".
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

}  // namespace tessary::clients
