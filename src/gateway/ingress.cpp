#include "gateway/ingress.hpp"

#include <cassert>
#include <optional>

#include "base/ascii_text.hpp"
#include "gateway/client_entry.hpp"
#include "gateway/forward_trace.hpp"
#include "gateway/model_api.hpp"
#include "net/loopback_http.hpp"
#include "net/request_target.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/writer/response_recording.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;

namespace {

// Yields the inner body's pieces and holds the lease until the end.
class LeasedBody final : public net::BodyStream {
 public:
  LeasedBody(net::BodyStreamPtr inner, Lease lease, std::optional<std::uint64_t> length)
      : inner_(std::move(inner)), lease_(std::move(lease)), length_(length) {}

  asio::awaitable<std::optional<net::BodyChunk>> next() override {
    if (!inner_ || (length_ && passed_ >= *length_)) {
      release();
      co_return std::nullopt;
    }
    std::optional<net::BodyChunk> piece = co_await inner_->next();
    if (!piece || !piece->ok()) {
      release();
      co_return piece;
    }
    passed_ += (*piece)->size();
    if (length_ && passed_ >= *length_) release();
    co_return piece;
  }

 private:
  void release() {
    inner_.reset();
    lease_ = Lease();
  }

  net::BodyStreamPtr inner_;
  Lease lease_;
  std::optional<std::uint64_t> length_;
  std::uint64_t passed_ = 0;
};

// A web page can reach the loopback port too (a rebound DNS name, a cross-site
// request); the gateway answers only requests addressed to itself and not sent by a
// page of another origin.
std::optional<std::string_view> foreign_request(const GatewayRequest &request, std::uint16_t port) {
  if (!net::is_loopback_host(net::visible_header(request.head, http::field::host), port)) return kForeignHostText;
  if (request.head.find(http::field::origin) != request.head.end() &&
      !net::is_loopback_origin(net::visible_header(request.head, http::field::origin)))
    return kForeignOriginText;
  return std::nullopt;
}

// Claude Code reaches the Messages handling with its prefix removed.
void strip_claude_code_prefix(GatewayRequest &request) {
  std::string_view path = request.path();
  if (!path.starts_with(kClaudeCodePrefix)) return;
  std::string_view rest = path.substr(kClaudeCodePrefix.size());
  if (!rest.ends_with("/messages") && !rest.ends_with("/messages/count_tokens") && rest != "messages") return;
  std::string target = "/" + std::string(rest);
  if (std::string_view query = request.query();
      !query.empty() || request.head.target().find('?') != std::string_view::npos)
    target += "?" + std::string(query);
  if (net::is_origin_form_target(target)) request.head.target(target);
}

// Writes the answer the client gets into the request's trace record, when the
// forwarding stages opened one, and records its body as it passes.
void record_client_answer(ClientEvidence &evidence, GatewayResponse &answer) {
  std::shared_ptr<trace::ResponseCapture> capture;
  {
    std::lock_guard lock(evidence.mutex);
    capture = evidence.capture;
  }
  if (!capture) return;
  std::vector<net::HttpHeader> fields;
  for (const auto &field : answer.headers)
    fields.push_back({base::lower_ascii(field.name_string()), std::string(field.value())});
  // A passed-through answer carries the upstream's head: its credential headers stay
  // out of the record here as they do on the upstream side.
  json headers = trace::trace_headers_object(trace::trace_header_pairs(upstream_header_pairs(fields)));
  {
    std::lock_guard lock(capture->mutex);
    capture->status = static_cast<std::uint16_t>(answer.status);
    capture->headers = std::move(headers);
  }
  net::BodyStreamPtr body =
      answer.body ? std::move(answer.body) : std::make_unique<net::MemoryBody>(std::vector<net::BodyChunk>{});
  answer.body = trace::record_response_stream(std::move(body), declared_content_length(answer.headers), capture);
}

}  // namespace

GatewayResponse wrap_forwarded_response(GatewayResponse response, Lease lease) {
  response.body = std::make_unique<LeasedBody>(std::move(response.body), std::move(lease),
                                               declared_content_length(response.headers));
  return response;
}

namespace {

// Where an admitted request goes: to the model API (an upgrade or not) or passed through.
struct EntryRoute {
  bool model_api = false;
  bool upgrade = false;
};

// The answer refusing the request at the door (a foreign origin, or the gateway not
// taking requests); nothing once the request holds its activity lease and `route` says
// where it goes.
std::optional<GatewayResponse> refused_at_entry(GatewayState &state, GatewayRequest &request, EntryRoute &route) {
  const std::string path(request.path());
  const std::string api_path = "/" + parse_client_entry(path).rest;
  if (auto refusal = foreign_request(request, state.services().port))
    return error_answer(403, path_dialect_label(api_path), *refusal);
  Result<Lease> admitted = request_status_gate(state.services().activity);
  if (!admitted.ok()) return error_answer(503, "responses", admitted.error());
  request.extensions.lease = *admitted;
  const std::string_view method(request.head.method_string().data(), request.head.method_string().size());
  route.upgrade = request.head.find(http::field::upgrade) != request.head.end();
  route.model_api = is_model_api_call(method, api_path, route.upgrade);
  return std::nullopt;
}

// The next stage's answer. Not a coroutine: the request and the snapshot passed by value
// stay on this stack until the stage's frame holds them, not in the caller's frame.
asio::awaitable<GatewayResponse> pass_through_answer(GatewayState &state, GatewayRequest &request) {
  return state.stages().forward_pass_through(std::move(request), state.clone_snapshot());
}
asio::awaitable<GatewayResponse> model_api_answer(const std::shared_ptr<GatewayState> &state, GatewayRequest &request) {
  return handle_api_request(state, std::move(request));
}

}  // namespace

// What needs no waiting runs in plain functions: a coroutine keeps every local and
// temporary in its frame, and a frame above 1 KB is a fresh heap block per request.
asio::awaitable<GatewayResponse> handle_gateway_request(std::shared_ptr<GatewayState> state, GatewayRequest request) {
  assert(state != nullptr && request.body != nullptr);
  EntryRoute route;
  if (std::optional<GatewayResponse> refused = refused_at_entry(*state, request, route)) co_return std::move(*refused);
  Lease lease = request.extensions.lease;

  std::shared_ptr<ClientEvidence> evidence;
  if (route.model_api) {
    strip_claude_code_prefix(request);
    if (!route.upgrade) {
      evidence = std::make_shared<ClientEvidence>();
      request.extensions.evidence = evidence;
    }
  }
  GatewayResponse answer;
  if (route.model_api)
    answer = co_await model_api_answer(state, request);
  else
    answer = co_await pass_through_answer(*state, request);
  if (route.model_api && route.upgrade) co_return answer;  // the upgrade's own answer, as it came
  if (evidence) record_client_answer(*evidence, answer);
  co_return wrap_forwarded_response(std::move(answer), std::move(lease));
}

}  // namespace tessary::gateway
