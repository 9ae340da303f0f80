#pragma once
// Between the connection settings and the running gateway: which service Codex, Claude
// Code and the configurable clients reach through the gateway (the route plan), where
// their other traffic went before (the connection plan), putting Codex's and Claude
// Code's files back from the gateway's takeover record, and running a method with the
// takeover lifted. The caller holds the state's lock for every call.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/gateway_wiring.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"
#include "gateway/gateway_lifecycle.hpp"
#include "store/settings.hpp"

namespace tessary::core {

// A configurable client sent to a connection under one model.
struct ClientRoute {
  store::Provider connection;
  std::string model;
};
// Client id -> its route, ascending by id.
using ClientRouteTable = std::map<std::string, ClientRoute, std::less<>>;

// Steps `at` over `clientRoutes` members (an object's iterators) to the next one the
// route table takes and answers it, leaving `at` behind it; nothing at `end`. Taken: a
// model-client id whose route is an object with `enabled` not false and whose
// `providerId` names an existing connection.
std::optional<std::pair<std::string, ClientRoute>> next_enabled_client_route(const store::Settings &settings,
                                                                             nlohmann::json::const_iterator &at,
                                                                             nlohmann::json::const_iterator end);
ClientRouteTable client_routes_snapshot(const Dadod &state);

// The connections the clients reach through the gateway, with Codex and Claude Code
// pointed at them directly first (refused on outside changes). `strict` also asks a
// model for Codex and fresh credentials for every subscription connection.
Result<gateway::GatewayRoutePlan> check_client_route_ready(Dadod &state, bool strict);

// The original upstream of "codex", "@account", "claude" and every routed client; an
// entry that cannot be determined holds the text the gateway answers instead. Writes
// nothing.
gateway::OriginalUpstreams codex_connection_plan(const Dadod &state);

// Puts Codex's and Claude Code's files back from the takeover record, together with the
// Claude Desktop restore; a refusal writes none of the two files. Answers which of the
// two had its file deleted by the user (left deleted). With damaged files kept aside, a
// file of the two, or a Claude Desktop configuration, that cannot be read or parsed is
// left as it is and reported (Claude Desktop under `clients::kClaudeDesktopClientId`).
Result<clients::RestoreReport> apply_pending_config_restore(
    Dadod &state, const clients::GatewayTakeoverTexts &record,
    clients::DamagedFiles damaged = clients::DamagedFiles::refuse);
// The same from the running gateway's ledger; nothing without one.
Result<clients::RestoreReport> apply_recorded_config_restore(
    Dadod &state, clients::DamagedFiles damaged = clients::DamagedFiles::refuse);

// Gives the running gateway the current client route table and, for the clients it
// already tracks, their connections' origins. Nothing while no gateway runs.
Status refresh_gateway_client_routes(Dadod &state);

// Runs `body` as if no gateway ran: while one runs, it is taken out of `state`, the
// clients' files are restored first and wired to it again afterwards, whatever the
// body answered; the gateway always goes back into `state`. The body's failure wins
// over a failed rewiring, which is answered behind kRewireFailed.
Result<nlohmann::json> with_gateway_lifted(Dadod &state, const std::function<Result<nlohmann::json>()> &body);

}  // namespace tessary::core
