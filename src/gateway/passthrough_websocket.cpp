/*
 * Joins a client's WebSocket to one the gateway opens to the original service. The upstream is
 * dialled first, and 101 is answered only once it is connected, so a failed or refused handshake
 * can still reach the client as a plain HTTP answer. The upgrade callback then accepts the client
 * and runs the relay, which takes the events of both ends from one queue. The gateway's stop is
 * raced against the dial and against each wait for an event.
 */
#include "gateway/passthrough_websocket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/time_text.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/passthrough_forward.hpp"
#include "gateway/upstream_diagnostics.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;

namespace {

using namespace asio::experimental::awaitable_operators;

// Sent to the end that is still there when the other is lost without a close frame or cannot be
// written to.
constexpr std::uint16_t kEndFailed = 1011;

WebSocketFrame close_frame(std::uint16_t code, std::string reason = {}) {
  return {WebSocketFrame::Kind::close, std::move(reason), code};
}

}  // namespace

// Fields are inserted rather than set, so a repeated one such as "Set-Cookie" keeps all its
// values. The length is taken from the body in hand, and an empty body yields no chunk.
GatewayResponse websocket_refusal_answer(const boost::beast::http::response<boost::beast::http::string_body> &answer) {
  GatewayResponse out;
  out.status = answer.result_int();
  for (const auto &field : answer) out.headers.insert(field.name_string(), field.value());
  strip_hop_by_hop_headers(out.headers);
  out.headers.set(http::field::content_length, std::to_string(answer.body().size()));
  std::vector<net::BodyChunk> pieces;
  if (!answer.body().empty()) pieces.emplace_back(answer.body());
  out.body = std::make_unique<net::MemoryBody>(std::move(pieces));
  return out;
}

asio::awaitable<void> relay_websocket_frames(WebSocketEnd &client, WebSocketEnd &upstream, WebSocketEvents &events,
                                             net::WatchReceiver<bool> stop) {
  for (;;) {
    // Whichever finishes first cancels the other; index 1 means the stop came first. The next
    // event is taken only after the write for the last one has ended, so frames go out in the
    // order of the queue.
    auto next = co_await (events.pop() || wait_for_gateway_stop(stop));
    if (next.index() == 1) {
      const WebSocketFrame going_away = close_frame(kGoingAway);
      co_await client.write(going_away);
      co_await upstream.write(going_away);
      co_return;
    }
    std::optional<WebSocketEvent> event = std::move(std::get<0>(next));
    // The queue gives no more events, so there is nothing to pass on and no close frame is
    // written.
    if (!event) co_return;
    const bool from_client = event->side == WebSocketEvent::Side::client;
    WebSocketEnd &from = from_client ? client : upstream;
    WebSocketEnd &to = from_client ? upstream : client;
    const WebSocketFrame failed = close_frame(kEndFailed);
    // An event without a frame means its side ended without a close frame, so the other side is
    // told with a failure code.
    if (!event->frame) {
      co_await to.write(failed);
      co_return;
    }
    if (event->frame->kind == WebSocketFrame::Kind::close) {
      co_await to.write(*event->frame);
      co_return;
    }
    const bool passed = co_await to.write(*event->frame);
    // The receiver is gone, so the failure goes back to the side the frame came from.
    if (!passed) {
      co_await from.write(failed);
      co_return;
    }
  }
}

asio::awaitable<GatewayResponse> relay_pass_through_websocket(GatewayRequest request, std::string url,
                                                              const GatewayServices &services,
                                                              net::WatchReceiver<bool> stop) {
  std::optional<std::string> ws_url = websocket_url(url);
  if (!ws_url) co_return error_answer(502, kPassThroughLabel, kInvalidWebSocketUpstreamText);

  http::fields headers = request.head;
  strip_hop_by_hop_headers(headers);
  // These belong to the handshake between client and gateway. The gateway makes its own handshake
  // with the upstream, where the client's key would not fit.
  for (std::string_view name :
       {"sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions", "sec-websocket-accept"})
    headers.erase(name);
  WebSocketDial dial;
  dial.url = *ws_url;
  // Read before the header is erased on the next line; the offer travels in the dial instead of
  // among the copied headers.
  dial.offered_protocol = std::string(headers[http::field::sec_websocket_protocol]);
  headers.erase(http::field::sec_websocket_protocol);
  for (const auto &field : headers)
    dial.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  if (services.pass_through_client) dial.connect_timeout = services.pass_through_client->options().connect_timeout;

  const std::uint64_t start = base::now_unix_ms();
  auto executor = co_await asio::this_coro::executor;
  auto first = co_await (dial_websocket(executor, dial) || wait_for_gateway_stop(stop));
  if (first.index() == 1) co_return error_answer(503, kPassThroughLabel, kPassThroughBodyStoppedText);
  WebSocketDialOutcome outcome = std::move(std::get<0>(first));
  switch (outcome.kind) {
    case WebSocketDialOutcome::Kind::failed: {
      net::HttpSendFailure failure;
      failure.message = outcome.error;
      failure.connect = true;
      forwarding_transport_diagnostic(*services.diagnostics, services.log_root, failure, url, start,
                                      "websocket-handshake", headers);
      co_return error_answer(502, kPassThroughLabel, kWebSocketUpstreamFailedText);
    }
    case WebSocketDialOutcome::Kind::invalid_handshake:
      co_return error_answer(502, kPassThroughLabel, kInvalidWebSocketHandshakeText);
    case WebSocketDialOutcome::Kind::answered: {
      GatewayResponse answer = websocket_refusal_answer(outcome.answer);
      forwarding_http_diagnostic(*services.diagnostics, services.log_root, answer.status, answer.headers, url, start);
      co_return answer;
    }
    case WebSocketDialOutcome::Kind::connected:
      break;
  }

  // Held by shared pointer so that the callback below keeps the connection open after this
  // coroutine has returned.
  std::shared_ptr<WebSocketEnd> upstream = std::move(outcome.end);
  GatewayResponse answer;
  answer.status = 101;
  answer.upgrade = [upstream, protocol = outcome.protocol,
                    stop](UpgradedConnection connection) -> asio::awaitable<void> {
    std::unique_ptr<WebSocketEnd> client = co_await accept_websocket_client(std::move(connection), protocol);
    // The upstream is already connected at this point, so it has to be shut when the client's side
    // of the upgrade fails.
    if (!client) {
      upstream->shut();
      co_return;
    }
    WebSocketEvents events(16);
    co_await run_websocket_pair(*client, *upstream, events, relay_websocket_frames(*client, *upstream, events, stop));
  };
  co_return answer;
}

}  // namespace tessary::gateway
