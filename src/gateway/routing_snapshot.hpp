#pragma once
// The routing data of a running gateway and the state every request task shares.
// A request never works on the shared routing data: it copies the current snapshot
// under the routing lock and works on its copy, so the lock is held for a handful of
// reference-count increments and never across a wait. What the settings say sits
// behind shared immutable tables that the command surface replaces whole; what is
// fixed for the gateway's life (its port, paths, HTTP clients, registry) sits in one
// shared services record.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/gateway_message.hpp"
#include "gateway/request_activity.hpp"
#include "gateway/upstream_diagnostics.hpp"
#include "net/async_http_client.hpp"
#include "net/async_streams.hpp"
#include "store/settings.hpp"
#include "trace/trace_store.hpp"

namespace tessary::gateway {

// A connection a client's model route reaches, with the two switches the forwarding
// reads: `official` (the client's own credentials go upstream) and `oauth` (an
// account-login backend with the Codex path layout).
struct RouteTarget {
  store::Provider provider;
  bool official = false;
  bool oauth = false;
};
using RouteTargetPtr = std::shared_ptr<const RouteTarget>;

// The service a client talked to before the gateway stood in front of it, for paths
// that are not model APIs.
struct OriginalUpstream {
  std::string base_url;
  std::string credential;        // the key or token the client used there; may be empty
  bool header_style = false;     // the credential travels in "x-api-key", not as a bearer token
  bool strip_prefix = false;     // one client-side API prefix is removed from the path
  bool v1_carried = false;       // the base URL already ends in the API version
  bool backend_carried = false;  // the base URL already ends in "/backend-api"
};
// An upstream, or the text that explains why none is known (answered as it is).
using OriginalUpstreamEntry = std::variant<OriginalUpstream, std::string>;

// What the settings say about routes.
struct RoutingTables {
  // Model-client id -> the connection serving it.
  std::map<std::string, RouteTargetPtr, std::less<>> model_clients;
  // Client id -> {"enabled", "provider", "model"}.
  nlohmann::json client_routes = nlohmann::json::object();
  // "codex", "claude", catalogued ids and "@account" (Codex's account backend).
  std::map<std::string, OriginalUpstreamEntry, std::less<>> original_upstreams;
  // Credentials of the services the gateway routes to.
  std::vector<std::string> managed_credentials;
  // Configurable client id -> why its files were left as the user has them when the
  // gateway started (its route stays in the tables).
  std::map<std::string, std::string, std::less<>> skipped_clients;
};

class ServiceSwitching;

// What stays fixed for the life of one gateway.
struct GatewayServices {
  std::uint16_t port = 0;
  std::filesystem::path data_root;
  std::filesystem::path codex_home;
  std::filesystem::path log_root;
  std::shared_ptr<net::AsyncHttpClient> pass_through_client;
  std::shared_ptr<net::AsyncHttpClient> model_client;
  std::shared_ptr<RequestActivity> activity;
  trace::TraceStoreHandle trace_store;
  std::shared_ptr<UpstreamDiagnostics> diagnostics;
  // Backup services and their runtime (gateway/service_switching.hpp); null: no switching.
  std::shared_ptr<ServiceSwitching> switching;
};

// One request's own copy of the routing data.
struct RoutingSnapshot {
  RouteTargetPtr codex;   // the connection serving Codex's route; null when none
  RouteTargetPtr claude;  // the connection serving Claude's route; null when none
  std::shared_ptr<const RoutingTables> tables;
  std::shared_ptr<const GatewayServices> services;

  // The connection serving a model client; null when it has none.
  RouteTargetPtr model_client_route(std::string_view id) const;
};

// The stages a request goes on to after intake. Each answers, never fails.
using GatewayStage = std::function<boost::asio::awaitable<GatewayResponse>(GatewayRequest, RoutingSnapshot)>;
struct GatewayStages {
  // Model requests once handled here (WebSocket upgrades on model paths included):
  // service switching, then the forwarding pipeline.
  GatewayStage dispatch_model;
  // Requests on every other path: to the client's original upstream.
  GatewayStage forward_pass_through;
};

// Shared by every request task of one gateway and by the command surface.
class GatewayState {
 public:
  // Both stages must be set.
  GatewayState(RoutingSnapshot initial, GatewayStages stages);

  // The routing data as it is now.
  RoutingSnapshot clone_snapshot() const;
  // Puts new routes in place for the requests that start from now on.
  void replace_routes(RouteTargetPtr codex, RouteTargetPtr claude, std::shared_ptr<const RoutingTables> tables);

  const GatewayServices &services() const { return *services_; }
  const GatewayStages &stages() const { return stages_; }

  // The gateway's stop signal, raised once when the server shuts down; every wait on a
  // socket or an upstream races it.
  net::WatchReceiver<bool> stop_signal() const { return stop_.subscribe(); }
  void signal_stop() { stop_.send(true); }

 private:
  mutable std::mutex routing_lock_;
  RoutingSnapshot snapshot_;
  const std::shared_ptr<const GatewayServices> services_;
  const GatewayStages stages_;
  net::WatchSender<bool> stop_{false};
};

// The two HTTP clients of a gateway; neither follows redirects, both use the proxy
// settings of the environment. Pass-through: 8 s to connect, no other limit. Model
// requests: 3 s to connect and at most 90 s between two received pieces.
std::shared_ptr<net::AsyncHttpClient> make_pass_through_client();
// `read_timeout` is the gap allowed between two received pieces.
std::shared_ptr<net::AsyncHttpClient> make_model_client(
    std::chrono::milliseconds read_timeout = std::chrono::milliseconds(90000));

}  // namespace tessary::gateway
