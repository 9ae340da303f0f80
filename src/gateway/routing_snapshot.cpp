/*
 * Copies the routing data out for requests and swaps new routes in, both under routing_lock_.
 * Snapshots hold shared pointers, so replaced tables live on until the last snapshot using them is
 * gone.
 */
#include "gateway/routing_snapshot.hpp"

#include <cassert>

namespace tessary::gateway {

RouteTargetPtr RoutingSnapshot::model_client_route(std::string_view id) const {
  if (!tables) return nullptr;
  auto found = tables->model_clients.find(id);
  return found == tables->model_clients.end() ? nullptr : found->second;
}

// services_ is copied from snapshot_, so snapshot_ must stay declared first. replace_routes leaves
// the services alone, which is why services() can read this copy without the lock.
GatewayState::GatewayState(RoutingSnapshot initial, GatewayStages stages)
    : snapshot_(std::move(initial)), services_(snapshot_.services), stages_(std::move(stages)) {
  assert(stages_.dispatch_model && stages_.forward_pass_through && services_);
}

RoutingSnapshot GatewayState::clone_snapshot() const {
  std::lock_guard lock(routing_lock_);
  return snapshot_;
}

void GatewayState::replace_routes(RouteTargetPtr codex, RouteTargetPtr claude,
                                  std::shared_ptr<const RoutingTables> tables) {
  // One lock covers all three assignments, so no snapshot pairs old routes with new tables.
  std::lock_guard lock(routing_lock_);
  snapshot_.codex = std::move(codex);
  snapshot_.claude = std::move(claude);
  snapshot_.tables = std::move(tables);
}

std::shared_ptr<net::AsyncHttpClient> make_pass_through_client() {
  net::AsyncHttpOptions options;
  options.connect_timeout = std::chrono::milliseconds(8000);
  return std::make_shared<net::AsyncHttpClient>(options);
}

std::shared_ptr<net::AsyncHttpClient> make_model_client(std::chrono::milliseconds read_timeout) {
  net::AsyncHttpOptions options;
  options.connect_timeout = std::chrono::milliseconds(3000);
  options.read_timeout = read_timeout;
  return std::make_shared<net::AsyncHttpClient>(options);
}

}  // namespace tessary::gateway
