#pragma once
// Bringing the gateway up with the clients pointed at it, and down again with the
// clients put back. The application state that remembers the running gateway lives in
// the layer above: it fills the contexts below under its own lock and keeps the
// `GatewayHandle` in a slot of its own; the gateway is running exactly while that slot
// holds a handle. Neither call overlaps another on the same slot (the caller's lock).
//
// Start, in order (a message ends it; nothing it did stays behind):
//   the start-up blocking notice; already running; the connection plan; the trace root
//   (write lease, index check); route readiness; the listener; the registry and the
//   pass-through client; the model stage behind service switching; the routing snapshot and
//   shared state; the server; Codex and Claude Code wired; the dashboard told; the
//   handle stored; the other clients' routes re-checked; Claude Desktop refreshed.
// Stop: refuses under running answers or waiting tool calls unless forced; otherwise
// the clients go back to their direct configuration before the handle is dropped, then
// the server gets at most 15 s to finish (the wind-down, which the caller may wait for
// without holding its state), and the trace write lease is released.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/gateway_wiring.hpp"
#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_server.hpp"
#include "gateway/routing_snapshot.hpp"
#include "trace/trace_store.hpp"

namespace tessary::gateway {

inline constexpr const char *kTraceIndexDamaged = "Trace 索引损坏，请先手动检查并修复";
inline constexpr const char *kTraceIndexInvalid = "Trace 索引无效，未开始写入";

// The longest gap the model client allows between two received pieces of an answer.
inline constexpr std::chrono::milliseconds kModelReadTimeout{90000};
// How long a stop lets running answers finish before it closes their connections.
inline constexpr std::chrono::milliseconds kStopGrace{15000};

// 45233, or 0 (a port the system picks) for an isolated data root.
std::uint16_t gateway_listen_port(bool isolated);

// What route readiness answers: how Codex is wired and the connections that serve the
// two built-in clients and the configurable ones.
struct GatewayRoutePlan {
  clients::CodexRoutePlan codex;
  RouteTargetPtr codex_target;   // null: Codex's route has no connection
  RouteTargetPtr claude_target;  // null: Claude's route has no connection
  // Model-client id -> the connection serving it.
  std::map<std::string, RouteTargetPtr, std::less<>> model_clients;
  // Client id -> {"enabled", "provider", "model"}.
  nlohmann::json client_routes = nlohmann::json::object();
  // Credentials of the services the gateway routes to.
  std::vector<std::string> managed_credentials;
  // Codex ("codex") or Claude Code ("claude") left out because its file was refused,
  // with the reason; the start wires the others and leaves these as they are.
  std::map<std::string, std::string, std::less<>> skipped_clients;
};

using OriginalUpstreams = std::map<std::string, OriginalUpstreamEntry, std::less<>>;

// Filled by the application state for one start.
struct GatewayStartContext {
  // Set by the state initialiser when start-up found something that must be dealt with
  // first; answered as it is.
  std::optional<std::string> blocking_notice;
  // `gateway_listen_port(isolated)` for the application.
  std::uint16_t port = kGatewayPort;
  // The clients' files, the settings and the data directory.
  clients::ClientWiringState wiring;
  std::filesystem::path log_root;
  trace::TraceStoreHandle trace_store;
  // Account stores; null while closed (their requests are then refused).
  std::shared_ptr<SubscriptionAccess> subscriptions;
  std::shared_ptr<SubscriptionRouter> router;
  std::shared_ptr<CursorAccess> cursor;
  std::shared_ptr<UpstreamDiagnostics> diagnostics;  // null: a new one

  // Where each client's own traffic went before the gateway (pass-through origins).
  std::function<OriginalUpstreams()> codex_connection_plan;
  // The route plan, or the message that the clients are not ready.
  std::function<Result<GatewayRoutePlan>()> check_client_route_ready;

  // Tuning for tests; the defaults are the application's.
  std::chrono::milliseconds model_read_timeout = kModelReadTimeout;
  unsigned io_threads = 0;
};

// Filled by the application state for one stop.
struct GatewayStopContext {
  clients::ClientWiringState wiring;
  trace::TraceStoreHandle trace_store;
  // Puts Codex and Claude Code back from the takeover record after the configurable
  // clients were restored; when not given, `clients::restore_gateway_wiring`.
  std::function<Result<clients::RestoreReport>()> restore_takeover;
  // Told, once the clients are back, which of them had a file deleted by the user (kept
  // deleted, its evidence kept aside) or, kept aside, damaged; an empty report when none.
  std::function<void(const clients::RestoreReport &)> report_restore;
  // What the restore does with a client file it cannot read or parse: refuse the stop
  // (the gateway keeps running), or, for a stop as the process ends, leave that client
  // as it is and report it (Claude Desktop's resynchronisation then waits as well).
  clients::DamagedFiles damaged_files = clients::DamagedFiles::refuse;
  std::chrono::milliseconds grace = kStopGrace;
};

// The running gateway. Dropping it without `stop_gateway` closes the server at once
// and releases nothing else.
class GatewayHandle {
 public:
  GatewayHandle(std::unique_ptr<GatewayServer> server, std::shared_ptr<GatewayState> state);
  GatewayHandle(GatewayHandle &&) noexcept;
  GatewayHandle &operator=(GatewayHandle &&) noexcept;
  ~GatewayHandle();

  std::uint16_t port() const;
  const std::shared_ptr<GatewayState> &state() const { return state_; }
  RequestActivity &activity() const { return *state_->services().activity; }
  GatewayServer &server() const { return *server_; }
  // Lets the server go once it was shut down: what its connections still held (their
  // captures) ends now, not whenever the handle goes.
  void end_server() { server_.reset(); }

 private:
  std::unique_ptr<GatewayServer> server_;
  std::shared_ptr<GatewayState> state_;
};

// Starts the gateway into `running`; success at once when it already holds one. Blocks
// until the gateway serves and the clients are wired. `stop` is what the start stops the
// gateway again with when the other clients' routes cannot follow the new port.
Status start_gateway(std::optional<GatewayHandle> &running, const GatewayStartContext &context,
                     const GatewayStopContext &stop);

// A gateway taken out of service whose answers still have their grace period: the part
// of a stop that waits, and needs nothing of the application state, so that its caller
// can let go of that state meanwhile.
class GatewayWindDown {
 public:
  GatewayWindDown(GatewayHandle handle, trace::TraceStoreHandle trace_store, std::chrono::milliseconds grace,
                  Status outcome);
  GatewayWindDown(const GatewayWindDown &) = delete;
  GatewayWindDown &operator=(const GatewayWindDown &) = delete;

  // Lets running answers finish for the grace period at most, ends the server, writes
  // their trace records and releases the trace write lease; answers the stop's
  // outcome. The work runs once: a second caller waits for the first to end.
  Status finish();
  // Ends the grace period now: every connection is closed (a new start cannot wait).
  void hurry();

 private:
  GatewayHandle handle_;
  trace::TraceStoreHandle trace_store_;
  std::chrono::milliseconds grace_;
  Status outcome_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool started_ = false;
  bool finished_ = false;
  // The server was let go (hurry has nothing to end).
  bool server_ended_ = false;
};

// The first part of a stop of the gateway in `running` (nothing, a null wind-down, when
// empty). Without `force` it refuses while answers run or tool calls wait, and changes
// nothing then. A failed restore of the clients leaves the gateway running; otherwise
// the gateway is out of `running` and the clients are put back, and any failure of the
// latter is the wind-down's outcome. A client file the user deleted while the gateway
// ran never holds the stop up: it stays deleted and is reported.
Result<std::shared_ptr<GatewayWindDown>> begin_stop_gateway(std::optional<GatewayHandle> &running,
                                                            const GatewayStopContext &context, bool force);
// The whole stop: `begin_stop_gateway`, then its wind-down finished.
Status stop_gateway(std::optional<GatewayHandle> &running, const GatewayStopContext &context, bool force);

}  // namespace tessary::gateway
