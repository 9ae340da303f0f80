/*
 * Turns an upgrade request into either an HTTP refusal or a 101 answer whose callback later runs
 * the session. The request's own snapshot supplies the route; the checks come first, then the
 * upstream URL and handshake headers, then the dial. Dialling before the 101 matters because a
 * failed dial can still be answered with an HTTP status. The open upstream end and the session
 * data then wait in the callback until the client's connection is handed over.
 */
#include "gateway/responses_websocket_hand_off.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>

#include "base/ascii_text.hpp"
#include "gateway/connection_protocol.hpp"
#include "gateway/responses_websocket.hpp"
#include "gateway/upstream_credentials.hpp"
#include "gateway/websocket_link.hpp"
#include "net/route_suffix.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kResponsesLabel = "responses";
// Entries must be lower case, because the lookup lower-cases the client's field name first. The
// connection and sec-websocket fields belong to the client's own socket, not to the one dialled
// here, and authorization is decided separately in handshake_headers.
constexpr std::array<std::string_view, 10> kNeverCopiedToHandshake = {
    "host",          "connection", "upgrade", "sec-websocket-key",  "sec-websocket-version", "sec-websocket-extensions",
    "authorization", "x-api-key",  "cookie",  "proxy-authorization"};

// CR and LF end a header line, so control characters other than tab cannot be part of a value. The
// cast makes bytes from 0x80 up compare as 128 to 255, so UTF-8 text passes; an empty value passes
// too.
bool is_handshake_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// The handshake headers, or nothing when one cannot be sent.
std::optional<UpstreamHeaders> handshake_headers(const http::fields &client, const RouteTarget &target,
                                                 const std::vector<std::string> &managed) {
  UpstreamHeaders out;
  const std::string client_authorization(client[http::field::authorization]);
  if (auto authorization = client_authorization_for_upstream(target, client_authorization, managed)) {
    out.headers.push_back({"authorization", *authorization});
    // The credential is recorded in both forms: "Bearer abc" adds the whole value and then "abc",
    // the prefix being 7 characters long.
    out.secrets.push_back(*authorization);
    if (authorization->starts_with("Bearer ")) out.secrets.push_back(authorization->substr(7));
  }
  for (const auto &field : client) {
    const std::string name = base::lower_ascii(field.name_string());
    // The subprotocol is left out because the dial receives it on its own, as offered_protocol.
    if (name == "sec-websocket-protocol" || std::find(kNeverCopiedToHandshake.begin(), kNeverCopiedToHandshake.end(),
                                                      name) != kNeverCopiedToHandshake.end())
      continue;
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  for (const net::HttpHeader &header : out.headers)
    if (!is_handshake_header_value(header.value)) return std::nullopt;
  return out;
}

}  // namespace

asio::awaitable<GatewayResponse> responses_websocket_hand_off(GatewayRequest request, ForwardingContext context) {
  const RouteTargetPtr target = context.snapshot.codex;
  if (!target) co_return error_answer(404, kResponsesLabel, "Codex route is disabled");
  if (!request.path().ends_with("/responses")) co_return error_answer(404, kResponsesLabel, "Unknown WebSocket route");
  const GatewayServices &services = *context.snapshot.services;
  // The 426 answers carry a text that sends the client to HTTP Responses; the route exists but is
  // not served over WebSocket.
  if (resolve_connection_protocol(services.data_root, target->provider, "", "responses") != "responses")
    co_return error_answer(426, kResponsesLabel, "当前协议请使用 HTTP Responses 传输");
  if (!target->provider.subscription_account_id.empty())
    co_return error_answer(426, kResponsesLabel, "订阅账号请使用 HTTP Responses 流式请求");

  const std::string http_url =
      net::strip_api_route_suffix(target->provider.base_url) + (target->oauth ? "/codex/responses" : "/responses");
  std::optional<std::string> url = websocket_url(http_url);
  if (!url) co_return error_answer(502, kResponsesLabel, "无效 WebSocket 上游");
  static const std::vector<std::string> kNone;
  std::optional<UpstreamHeaders> headers = handshake_headers(
      request.head, *target, context.snapshot.tables ? context.snapshot.tables->managed_credentials : kNone);
  if (!headers) co_return error_answer(502, kResponsesLabel, "无效 WebSocket 请求");

  // The URL and headers are copied into the dial, not moved, because the session takes them
  // afterwards.
  WebSocketDial dial;
  dial.url = *url;
  dial.headers = headers->headers;
  dial.offered_protocol = std::string(request.head[http::field::sec_websocket_protocol]);
  if (services.model_client) dial.connect_timeout = services.model_client->options().connect_timeout;
  auto executor = co_await asio::this_coro::executor;
  WebSocketDialOutcome outcome = co_await dial_websocket(executor, std::move(dial));
  if (outcome.kind != WebSocketDialOutcome::Kind::connected) {
    if (target->official || target->oauth) co_return error_answer(502, kResponsesLabel, "WebSocket 上游连接失败");
    co_return error_answer(426, kResponsesLabel, "此服务的 WebSocket 不可用，请使用 HTTP Responses 传输");
  }

  // The request does not outlive this coroutine, and the callback runs after it has returned, so
  // the session holds its own copies.
  auto session = std::make_shared<ResponsesWebSocketSession>(ResponsesWebSocketSession{
      context.snapshot, context.shared, std::string(request.path()), request.head, *url, std::move(*headers)});
  std::shared_ptr<WebSocketEnd> upstream = std::move(outcome.end);
  GatewayResponse answer;
  answer.status = 101;
  // The callback is itself a coroutine and reads its captures through the lambda object, so that
  // object must stay alive until the coroutine finishes. It can run only once, since the session
  // is moved out of its pointer.
  answer.upgrade = [session, upstream,
                    protocol = outcome.protocol](UpgradedConnection connection) -> asio::awaitable<void> {
    std::unique_ptr<WebSocketEnd> client = co_await accept_websocket_client(std::move(connection), protocol);
    if (!client) {
      // No session will run to end the upstream connection, so it is shut here.
      upstream->shut();
      co_return;
    }
    co_await run_responses_websocket(std::move(*session), *client, *upstream);
  };
  co_return answer;
}

}  // namespace tessary::gateway
