#pragma once
// Codex's Responses-over-WebSocket conversations, relayed turn by turn. One session
// runs per client connection, between the client's WebSocket and the upstream's. Every
// "response.create" the client sends starts a turn that does what the HTTP path does
// for one request: restores the previous answer's context, checks that the route and
// the gateway still take work, opens a trace record, tracks tool calls and, when the
// turn's answer is complete, publishes its continuation. Everything else passes
// through unchanged in both directions.
//
// States: idle (no turn) <-> turn in progress -> closed. A turn ends at the upstream's
// "response.completed", "response.incomplete" or "response.failed", at the next
// "response.create" (its record is finalised as it stands), or with the session (its
// record is finalised as interrupted). The session ends on a close or an error of
// either side, on the gateway's stop, or when the route changed while no turn runs.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/routing_snapshot.hpp"
#include "gateway/upstream_headers.hpp"
#include "gateway/websocket_link.hpp"

namespace tessary::gateway {

// The error event the gateway itself sends a WebSocket client:
// {"type": "error", "error": {"type": code, "message": message}}.
std::string websocket_error_event(std::string_view code, std::string_view message);

// Whether the client's current route differs from `started` (the route the session
// began with): another connection, base URL, model, protocol or switch.
bool route_changed(const RouteTargetPtr &started, const RouteTargetPtr &current);

struct ResponsesWebSocketSession {
  RoutingSnapshot snapshot;  // taken when the session began; `codex` is its route
  std::shared_ptr<ForwardingShared> shared;
  std::string path;             // the client's request path
  http::fields client_headers;  // the client's upgrade request headers
  std::string upstream_url;
  UpstreamHeaders upstream_headers;  // the handshake headers the gateway sent
};

// Runs the session until it ends; `client` and `upstream` are both open.
boost::asio::awaitable<void> run_responses_websocket(ResponsesWebSocketSession session, WebSocketEnd &client,
                                                     WebSocketEnd &upstream);

}  // namespace tessary::gateway
