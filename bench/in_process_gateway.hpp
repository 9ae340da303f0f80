// A gateway served in the benchmark's own process, forwarding Codex's requests (and
// those of any named model clients) to one upstream, with a trace store holding the
// write lease when tracing.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_server.hpp"
#include "gateway/request_activity.hpp"
#include "gateway/routing_snapshot.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"

namespace tessary::bench {

// Builds a complete gateway under a fresh temporary directory, starts it in the constructor and
// takes it down in the destructor, so one object spans one benchmark setup. The server is bound
// first because its port goes into the services. The services, route target and tables then form
// the snapshot that, with the forwarding stages, makes up the state; serving that state is the
// last step.
struct InProcessGateway {
  // `adapter` is the provider's dialect ("responses" or "chat-completions").
  InProcessGateway(const std::string &upstream_url, const std::string &adapter, bool tracing,
                   const std::vector<std::string> &model_clients = {}) {
    char pattern[] = "/tmp/tessary-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array rather than a
    // pointer to a literal.
    root = ::mkdtemp(pattern);
    // As many I/O threads as the application picks on this machine.
    server = gateway::GatewayServer::bind(0, 0).value();
    auto services = std::make_shared<gateway::GatewayServices>();
    services->port = server->port();
    services->data_root = root / "data";
    services->log_root = root / "logs";
    services->codex_home = root / "codex";
    services->model_client = gateway::make_model_client();
    services->pass_through_client = gateway::make_pass_through_client();
    services->activity = std::make_shared<gateway::RequestActivity>();
    services->diagnostics = std::make_shared<gateway::UpstreamDiagnostics>();
    std::filesystem::create_directories(services->data_root);
    if (tracing) {
      std::filesystem::create_directories(root / "traces");
      services->trace_store = *trace::load_trace_index(root / "traces", 1ull << 40, false, services->data_root);
      // The lease is stored while the store's own mutex is held, and it stays in the store so that
      // it lasts beyond this block.
      std::lock_guard lock(services->trace_store->mutex);
      services->trace_store->store.write_lease.emplace(trace::acquire_trace_write_lease(root / "traces").value());
    }
    // Codex and each named model client share this one target, so their requests go to the same
    // upstream in the same dialect.
    auto target = std::make_shared<gateway::RouteTarget>();
    target->provider.id = "bench";
    // The suffix is appended as is, so callers pass the URL without "/v1" or a trailing slash.
    target->provider.base_url = upstream_url + "/v1";
    target->provider.bearer_token = "bench-key";
    target->provider.adapter = adapter;
    gateway::RoutingSnapshot snapshot;
    snapshot.codex = target;
    auto tables = std::make_shared<gateway::RoutingTables>();
    for (const std::string &client : model_clients) tables->model_clients[client] = target;
    snapshot.tables = tables;
    snapshot.services = services;
    auto shared = std::make_shared<gateway::ForwardingShared>();
    gateway::GatewayStages stages;
    stages.dispatch_model = gateway::forwarding_stage(shared);
    stages.forward_pass_through = stages.dispatch_model;
    state = std::make_shared<gateway::GatewayState>(std::move(snapshot), std::move(stages));
    // Set once the state exists and before serving starts. The pointer is raw because the state
    // holds the stages built from `shared`; an owning pointer here could close a cycle and keep
    // the state alive.
    shared->stop_watch = [s = state.get()] { return s->stop_signal(); };
    server->serve(state);
  }
  ~InProcessGateway() {
    server->shutdown(std::chrono::milliseconds(2000));
    server.reset();
    state.reset();
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  InProcessGateway(const InProcessGateway &) = delete;
  InProcessGateway &operator=(const InProcessGateway &) = delete;

  std::uint16_t port() const { return server->port(); }

  std::filesystem::path root;
  std::unique_ptr<gateway::GatewayServer> server;
  std::shared_ptr<gateway::GatewayState> state;
};

}  // namespace tessary::bench
