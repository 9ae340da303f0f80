#pragma once
// The running local gateway as the application state holds it. The record exists
// exactly while the gateway runs, which is what "tracing" means to the command surface.
// The gateway layer fills it in when it starts; the state only reads it and asks it to
// stop.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "gateway/request_activity.hpp"

namespace tessary::core {

struct Dadod;

struct GatewayRuntime {
  std::uint16_t port = 0;
  std::shared_ptr<gateway::RequestActivity> activity;
  // The gateway wrote Codex's configuration.
  bool codex_managed = false;
  // What the takeover of Claude Code recorded; none when Claude Code was not taken over.
  std::optional<nlohmann::json> claude_takeover;
  // Configurable clients that have an entry in the gateway's client route table.
  std::set<std::string> routed_clients;
  // Stops serving and puts the clients' configuration back.
  std::function<Status()> shutdown;
};

// Starts the gateway for the state when none runs; the gateway layer's start is wired
// in here.
Status start_gateway(Dadod &state);
// Stops a running gateway and removes its record; nothing to do without one. A failed
// stop leaves the record in place.
Status stop_gateway(Dadod &state);

}  // namespace tessary::core
