/*
 * Forwards a request to the upstream recorded for its client and relays the answer.
 * forward_to_original_upstream finds route and upstream, checks path and address, builds the URL
 * and settles the credentials before anything is sent; an upgrade then goes to the WebSocket relay
 * and the rest to http_exchange. There the wait for the answer races the gateway's stop, and
 * StoppableBody continues that race for each piece of the body. Failures before the answer's head
 * become error answers, later ones an error piece in the body.
 */
#include "gateway/passthrough_forward.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/time_text.hpp"
#include "gateway/passthrough_rules.hpp"
#include "gateway/passthrough_websocket.hpp"
#include "gateway/upstream_diagnostics.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;

namespace {

using namespace asio::experimental::awaitable_operators;

// The answer body passed on piece by piece; each wait races the gateway's stop.
class StoppableBody final : public net::BodyStream {
 public:
  StoppableBody(net::BodyStreamPtr inner, net::WatchReceiver<bool> stop,
                std::function<void(const std::string &)> on_break)
      : inner_(std::move(inner)), stop_(std::move(stop)), on_break_(std::move(on_break)) {}

  // After a stop or a break the reader gets one error piece, then the end; the inner body is not
  // asked again.
  asio::awaitable<std::optional<net::BodyChunk>> next() override {
    if (ended_) co_return std::nullopt;
    // The first to finish cancels the other: index 0 is a piece or the end, index 1 the stop.
    auto first = co_await (inner_->next() || wait_for_gateway_stop(stop_));
    if (first.index() == 1) {
      ended_ = true;
      co_return net::BodyChunk(fail(std::string(kPassThroughBodyStoppedText)));
    }
    std::optional<net::BodyChunk> piece = std::move(std::get<0>(first));
    if (piece && !piece->ok()) {
      ended_ = true;
      // The real error goes to the diagnostics, while the client sees only a fixed text. A stop is
      // not reported this way.
      on_break_(piece->error());
      co_return net::BodyChunk(fail(std::string(kPassThroughBodyBrokenText)));
    }
    if (!piece) ended_ = true;
    co_return piece;
  }

 private:
  net::BodyStreamPtr inner_;
  net::WatchReceiver<bool> stop_;
  std::function<void(const std::string &)> on_break_;
  bool ended_ = false;
};

net::AsyncHttpRequest outgoing_request(GatewayRequest &request, const std::string &url) {
  net::AsyncHttpRequest out;
  out.method = std::string(request.head.method_string());
  out.url = url;
  // Read from the client's own head, as the stripped copy below may have lost Transfer-Encoding.
  // With neither header the request is sent without a body.
  const bool framed_body = request.head.find(http::field::content_length) != request.head.end() ||
                           request.head.find(http::field::transfer_encoding) != request.head.end();
  http::fields headers = request.head;
  strip_hop_by_hop_headers(headers);
  for (const auto &field : headers)
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  if (framed_body) out.body_stream = std::move(request.body);
  return out;
}

// The upstream's answer as the client gets it, its body streamed.
GatewayResponse relay_pass_through_answer(net::AsyncHttpAnswer &answer, const std::string &url, std::uint64_t start,
                                          const http::fields &sent, const GatewayServices &services,
                                          net::WatchReceiver<bool> stop) {
  GatewayResponse response;
  response.status = static_cast<unsigned>(answer.status);
  // insert keeps repeated fields, such as several Set-Cookie lines, where set would leave only the
  // last.
  for (const auto &header : answer.headers) response.headers.insert(header.name, header.value);
  forwarding_http_diagnostic(*services.diagnostics, services.log_root, response.status, response.headers, url, start);
  auto diagnostics = services.diagnostics;
  // The body is read after this function has returned, so the callback holds copies instead of
  // references to the caller's locals.
  auto on_break = [diagnostics, log_root = services.log_root, url, start, sent](const std::string &error) {
    net::HttpSendFailure failure;
    failure.message = error;
    forwarding_transport_diagnostic(*diagnostics, log_root, failure, url, start, "response-body", sent);
  };
  if (answer.body)
    response.body = std::make_unique<StoppableBody>(std::move(answer.body), std::move(stop), std::move(on_break));
  return response;
}

asio::awaitable<GatewayResponse> http_exchange(GatewayRequest request, std::string url, const GatewayServices &services,
                                               net::WatchReceiver<bool> stop) {
  // Taken before the send, so every diagnostic of this exchange, a late body break included,
  // counts from the same moment.
  const std::uint64_t start = base::now_unix_ms();
  net::AsyncHttpRequest out = outgoing_request(request, url);
  // Kept for the diagnostics, because `out` is moved into the send.
  http::fields sent;
  for (const auto &header : out.headers) sent.insert(header.name, header.value);
  // The outcome's two alternatives come first, the stop third.
  auto first = co_await (services.pass_through_client->send(std::move(out)) || wait_for_gateway_stop(stop));
  if (first.index() == 2) co_return error_answer(503, kPassThroughLabel, kPassThroughStoppedText);
  if (auto *failure = std::get_if<1>(&first)) {
    forwarding_transport_diagnostic(*services.diagnostics, services.log_root, *failure, url, start, "request", sent);
    co_return error_answer(502, kPassThroughLabel, kPassThroughConnectFailedText);
  }
  // The receiver moves on into the body, so a stop still ends a long stream after the head has
  // been relayed.
  co_return relay_pass_through_answer(std::get<0>(first), url, start, sent, services, std::move(stop));
}

}  // namespace

asio::awaitable<void> wait_for_gateway_stop(net::WatchReceiver<bool> stop) {
  for (;;) {
    // Looked at before waiting, so a stop that came before this call is not missed.
    if (stop.borrow()) co_return;
    const bool changed = co_await stop.changed();
    // A false from changed() ends the wait just as a stop does.
    if (!changed) co_return;
    // Marked before the loop reads the value again; a change that leaves it false only leads to
    // another wait.
    stop.mark_seen();
  }
}

asio::awaitable<GatewayResponse> forward_to_original_upstream(GatewayRequest request, RoutingSnapshot snapshot,
                                                              net::WatchReceiver<bool> stop) {
  // The reference stays valid across the awaits below because `snapshot` lives in this frame; it
  // must not be moved away.
  const GatewayServices &services = *snapshot.services;
  const PassThroughClient client = pass_through_client(request.path());
  const RouteTargetPtr route = traced_route(snapshot, client.client);
  if (!route) co_return error_answer(404, kPassThroughLabel, kUntracedClientText);

  // Points into the snapshot's tables. Missing tables and a missing key both leave it null and get
  // the same 502.
  const OriginalUpstreamEntry *entry = nullptr;
  if (snapshot.tables)
    if (auto found = snapshot.tables->original_upstreams.find(client.key);
        found != snapshot.tables->original_upstreams.end())
      entry = &found->second;
  if (entry == nullptr) co_return error_answer(502, kPassThroughLabel, unknown_upstream_error());
  // An entry holds either an upstream or the text saying why there is none.
  if (auto *refusal = std::get_if<std::string>(entry)) co_return error_answer(502, kPassThroughLabel, *refusal);
  const OriginalUpstream &upstream = std::get<OriginalUpstream>(*entry);

  std::string path = "/" + client.rest;
  if (!is_safe_pass_through_path(path)) co_return error_answer(502, kPassThroughLabel, kInvalidPathText);
  // No value means the address could not be judged, which is refused too; true means the request
  // would come straight back to this gateway.
  std::optional<bool> loop = points_at_gateway(upstream.base_url, services.port);
  if (!loop) co_return error_answer(502, kPassThroughLabel, unknown_upstream_error());
  if (*loop) co_return error_answer(502, kPassThroughLabel, kGatewayLoopText);

  std::string url = upstream.base_url + rewrite_pass_through_path(std::move(path), upstream);
  // Tests for the "?" itself, not for a non-empty query, so "/a?" keeps its bare question mark.
  if (request.head.target().find('?') != std::string_view::npos) url += "?" + std::string(request.query());

  const bool sharing = shares_account(route.get(), upstream, client.key);
  // Static, so that `managed` can refer to it without copying a list or dangling.
  static const std::vector<std::string> kNone;
  const std::vector<std::string> &managed = snapshot.tables ? snapshot.tables->managed_credentials : kNone;
  // Changes the request's head in place, so it has to run before either relay copies or sends that
  // head. A refusal brings its own status.
  if (auto refusal =
          apply_pass_through_credentials(request.head, std::string(request.query()), upstream, sharing, managed))
    co_return error_answer(refusal->status, kPassThroughLabel, refusal->message);

  if (request.head.find(http::field::upgrade) != request.head.end())
    co_return co_await relay_pass_through_websocket(std::move(request), std::move(url), services, std::move(stop));
  co_return co_await http_exchange(std::move(request), std::move(url), services, std::move(stop));
}

// Asks for a new stop receiver per request. The coroutine reads `stop_watch` from the closure, not
// from its own frame, so the stage must outlive the awaitables it returns.
GatewayStage pass_through_stage(std::function<net::WatchReceiver<bool>()> stop_watch) {
  return [stop_watch](GatewayRequest request, RoutingSnapshot snapshot) -> asio::awaitable<GatewayResponse> {
    co_return co_await forward_to_original_upstream(std::move(request), std::move(snapshot), stop_watch());
  };
}

}  // namespace tessary::gateway
