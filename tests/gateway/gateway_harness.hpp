#pragma once
// A gateway on 127.0.0.1 (a system-chosen port) in front of fake model services, for
// tests that talk to it through real sockets. The forwarding stages the gateway hands
// requests to are the test's: by default a relay that sends the prepared request to the
// route's service with the gateway's model client and streams the answer back, and a
// pass-through relay to one original service.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway_server.hpp"
#include "gateway/routing_snapshot.hpp"
#include "support/fake_http_server.hpp"

namespace tessary::gateway::testing {

using nlohmann::json;

// A Responses answer whose one message says `text`.
json responses_answer(const std::string &text, const std::string &model = "up-model");
// The same answer as a Responses event stream (created, two text deltas, completed).
std::string responses_event_stream(const std::string &text, const std::string &model = "up-model");

// A fake model service speaking the OpenAI dialects (model list, Responses) and the
// Messages dialect (messages, token counts, model list), chosen by path.
class FakeModelService {
 public:
  FakeModelService();
  std::string base_url() const { return server.url(); }
  tessary::testing::FakeHttpServer server;
};

RouteTargetPtr route_to(const std::string &id, const std::string &base_url, const std::string &adapter,
                        const std::string &token = "upstream-key");

struct Routes {
  RouteTargetPtr codex;
  RouteTargetPtr claude;
  std::map<std::string, RouteTargetPtr, std::less<>> model_clients;
};

// What the test stages saw.
struct StageLog {
  std::mutex mutex;
  std::vector<std::string> model_targets;         // request targets the model stage got
  std::vector<std::string> pass_through_targets;  // request targets the pass-through stage got
  std::vector<std::shared_ptr<const Origin>> origins;
  std::vector<std::string> model_bodies;
};

// Relays the request to the route of its form (Messages paths to the Claude route,
// everything else to the Codex route) at `base URL + target`.
GatewayStage relay_to_route(std::shared_ptr<StageLog> log);
// Relays the request to `base_url` + its path after the client prefix.
GatewayStage relay_to_original(std::shared_ptr<StageLog> log, std::string base_url);

class GatewayHarness {
 public:
  // Empty stages are replaced by the two relays above (the pass-through one aimed at
  // `original_base_url`).
  // `adjust` may change the services (a trace store, say) before the gateway starts.
  GatewayHarness(const std::filesystem::path &data_root, Routes routes, std::string original_base_url = "",
                 GatewayStages stages = {}, const std::function<void(GatewayServices &)> &adjust = {},
                 unsigned io_threads = 2);
  ~GatewayHarness();

  std::uint16_t port() const { return server_->port(); }
  std::string url(const std::string &path = "") const;
  GatewayState &state() { return *state_; }
  RequestActivity &activity() { return *state_->services().activity; }
  GatewayServer &server() { return *server_; }
  StageLog &log() { return *log_; }

 private:
  std::shared_ptr<StageLog> log_ = std::make_shared<StageLog>();
  std::unique_ptr<GatewayServer> server_;
  std::shared_ptr<GatewayState> state_;
};

// One answer read off a raw connection.
struct RawAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool ok = false;  // a whole answer was read
};

// Sends `request` (the exact bytes of an HTTP/1.1 request) on a new connection to
// 127.0.0.1:`port` and reads one answer.
RawAnswer raw_exchange(std::uint16_t port, const std::string &request,
                       std::chrono::seconds time_limit = std::chrono::seconds(20));
// A request text with Host "127.0.0.1:<port>", the given extra header lines (each
// ending in "\r\n") and body.
std::string request_text(const std::string &method, const std::string &target, std::uint16_t port,
                         const std::string &extra_headers = "", const std::string &body = "");

}  // namespace tessary::gateway::testing
