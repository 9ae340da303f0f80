/*
 * Runs a real gateway on a loopback port for tests, together with a scripted model upstream and
 * small helpers that speak raw HTTP to it. The harness binds the server, builds its services and
 * routing snapshot, fills in whichever stages the test left empty, and only then starts serving.
 * The two default stages read the request body, note what arrived in a shared, mutex-guarded log,
 * and send the request on through one of the HTTP clients in the snapshot. The answer travels back
 * as a buffered response, and a transport failure turns into a 502.
 */
#include "gateway/gateway_harness.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "gateway/client_entry.hpp"

namespace tessary::gateway::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tessary::testing::FakeStream;

// Fixed apart from text and model, so tests can compare whole answers. The usage numbers agree
// with each other: 3 input plus 2 output gives 5 total.
json responses_answer(const std::string &text, const std::string &model) {
  return {{"id", "resp_1"},
          {"object", "response"},
          {"created_at", 1700000000},
          {"status", "completed"},
          {"model", model},
          {"output",
           json::array({{{"type", "message"},
                         {"id", "msg_1"},
                         {"status", "completed"},
                         {"role", "assistant"},
                         {"content",
                          json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}}})},
          {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}};
}

// Plays one complete streamed answer: created, two text deltas, completed. The final event carries
// the whole text again, so joining the deltas and reading the completed response give the same
// string.
std::string responses_event_stream(const std::string &text, const std::string &model) {
  // The type goes both on the event line and into the payload, so the two cannot disagree. The
  // blank line at the end is what closes an event in the stream format.
  auto event = [](const char *type, json payload) {
    payload["type"] = type;
    return "event: " + std::string(type) + "\ndata: " + base::wire_json(payload) + "\n\n";
  };
  // The cut counts bytes: the 19 bytes of "hello from upstream" split at 9 into "hello fro" and "m
  // upstream". For a one-byte text the first delta is empty and the second holds everything.
  const std::string half = text.substr(0, text.size() / 2);
  return event("response.created", {{"response", {{"id", "resp_1"}, {"model", model}, {"status", "in_progress"}}}}) +
         event("response.output_text.delta", {{"delta", half}, {"output_index", 0}, {"content_index", 0}}) +
         event("response.output_text.delta",
               {{"delta", text.substr(half.size())}, {"output_index", 0}, {"content_index", 0}}) +
         event("response.completed", {{"response", responses_answer(text, model)}});
}

namespace {

json messages_answer(const std::string &model) {
  return {{"id", "msg_9"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", json::array({{{"type", "text"}, {"text", "hello from messages"}}})},
          {"stop_reason", "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 4}, {"output_tokens", 3}}}};
}

// Serializes first because content-length has to be the byte count of the exact text written, not
// of the JSON value.
void answer_json(FakeStream &s, int status, const json &body) {
  const std::string text = base::wire_json(body);
  s.respond(status, {{"content-type", "application/json"}, {"content-length", std::to_string(text.size())}});
  s.write(text);
  s.finish();
}

// Picks a canned answer by the end of the path, so any base path in front of it works. The model
// name is echoed from the request, which lets a test see which model reached the upstream.
void serve_model_request(FakeStream &s) {
  // Reads the body to its end before answering, since the stream flag and the model name are
  // inside it.
  std::string body;
  while (auto piece = s.read_body()) body += *piece;
  const std::string target = s.request().target;
  // The query is cut off first, otherwise "/v1/models?limit=5" would not end with "/models".
  // Without a '?', find gives npos and substr keeps the whole target.
  const std::string path = target.substr(0, target.find('?'));
  // A body that does not parse, such as the empty one of a GET, becomes JSON null, so the path
  // checks below still run.
  const json request = base::try_parse_json(body).value_or(json());
  if (path.ends_with("/messages/count_tokens")) {
    answer_json(s, 200, {{"input_tokens", 42}});
  } else if (path.ends_with("/messages")) {
    answer_json(s, 200, messages_answer(std::string(base::json_text_member(request, "model"))));
  } else if (path.ends_with("/models") && !s.request().header("anthropic-version").empty()) {
    // This case has to stand before the plain "/models" one, which matches the same paths. The
    // anthropic-version header alone decides which list shape is sent.
    answer_json(s, 200,
                {{"data", json::array({{{"id", "claude-up"},
                                        {"type", "model"},
                                        {"display_name", "Claude Up"},
                                        {"created_at", "2025-01-01T00:00:00Z"}}})},
                 {"has_more", false},
                 {"first_id", "claude-up"},
                 {"last_id", "claude-up"}});
  } else if (path.ends_with("/models")) {
    answer_json(s, 200,
                {{"object", "list"},
                 {"data", json::array({{{"id", "a"}, {"object", "model"}, {"created", 0}, {"owned_by", "up"}},
                                       {{"id", "b"}, {"object", "model"}, {"created", 0}, {"owned_by", "up"}}})}});
  } else if (path.ends_with("/responses") && base::json_member_or_null(request, "stream") == true) {
    // Chosen only when stream is the JSON value true; otherwise the request falls through to the
    // plain answer below. No content-length is sent here, unlike in answer_json.
    s.respond(200, {{"content-type", "text/event-stream"}});
    s.write(responses_event_stream("hello from upstream"));
    s.finish();
  } else if (path.ends_with("/responses")) {
    answer_json(s, 200, responses_answer("hello from upstream", std::string(base::json_text_member(request, "model"))));
  } else {
    answer_json(s, 404, {{"error", {{"message", "no such path"}}}});
  }
}

// The request sent on: its headers but the hop-by-hop and framing ones.
net::AsyncHttpRequest outgoing(const GatewayRequest &request, std::string url, std::string body) {
  net::AsyncHttpRequest out;
  out.method = std::string(request.head.method_string());
  out.url = std::move(url);
  // Works on a copy, as the request is const and stripping changes the fields.
  http::fields headers = request.head;
  strip_hop_by_hop_headers(headers);
  // The body is passed in separately and may differ from the one received, for example empty when
  // reading gave nothing, so the old length must not go along.
  headers.erase(http::field::content_length);
  for (const auto &field : headers)
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  out.body = std::move(body);
  return out;
}

// The client is taken by reference and used inside a coroutine, so the caller has to keep it alive
// until the await ends. relay_to_route does so by holding the snapshot in its own frame.
boost::asio::awaitable<GatewayResponse> relay(const std::shared_ptr<net::AsyncHttpClient> &client,
                                              net::AsyncHttpRequest request) {
  net::HttpSendOutcome outcome = co_await client->send(std::move(request));
  auto *answer = std::get_if<net::AsyncHttpAnswer>(&outcome);
  if (answer == nullptr) co_return error_answer(502, "responses", std::get<net::HttpSendFailure>(outcome).message);
  GatewayResponse response;
  response.status = static_cast<unsigned>(answer->status);
  // insert adds a field instead of replacing one, so repeated headers such as set-cookie all
  // survive.
  for (const auto &header : answer->headers) response.headers.insert(header.name, header.value);
  strip_hop_by_hop_headers(response.headers);
  response.body = std::move(answer->body);
  co_return response;
}

}  // namespace

FakeModelService::FakeModelService() : server(&serve_model_request) {}

RouteTargetPtr route_to(const std::string &id, const std::string &base_url, const std::string &adapter,
                        const std::string &token) {
  auto target = std::make_shared<RouteTarget>();
  target->provider.id = id;
  target->provider.display_name = id;
  target->provider.base_url = base_url;
  target->provider.adapter = adapter;
  target->provider.bearer_token = token;
  return target;
}

// Default model stage. The lambda is a coroutine whose captures live in the closure, not in the
// coroutine frame, so the returned stage must outlive the requests it is handling.
GatewayStage relay_to_route(std::shared_ptr<StageLog> log) {
  return [log](GatewayRequest request, RoutingSnapshot snapshot) -> boost::asio::awaitable<GatewayResponse> {
    const std::string target(request.head.target());
    const std::string path(request.path());
    const bool messages = path.ends_with("/messages") || path.starts_with("/claude-desktop/");
    RouteTargetPtr route = messages ? snapshot.claude : snapshot.codex;
    // The cap is 16 << 20, or 16777216 bytes. No result is treated as an empty body, both in the
    // log and in the request sent on.
    std::optional<std::string> body = co_await net::read_body_capped(*request.body, 16 << 20);
    {
      // The block ends the lock before the next co_await, so the mutex is never held while
      // suspended. Pushing all three under one lock gives a request the same index in each list.
      std::lock_guard lock(log->mutex);
      log->model_targets.push_back(target);
      log->origins.push_back(request.extensions.origin);
      log->model_bodies.push_back(body.value_or(""));
    }
    // Checked after logging, so a request for a disabled route still shows up in the log.
    if (!route) co_return fixed_response(404, "text/plain", "Client route is disabled");
    // The target starts with a slash and still has its query, so base_url must not end with a
    // slash.
    net::AsyncHttpRequest out = outgoing(request, route->provider.base_url + target, body.value_or(""));
    co_return co_await relay(snapshot.services->model_client, std::move(out));
  };
}

// Default pass-through stage. It sends the part of the path left after the client entry to
// base_url and reports the outcome to the diagnostics.
GatewayStage relay_to_original(std::shared_ptr<StageLog> log, std::string base_url) {
  return [log, base_url](GatewayRequest request, RoutingSnapshot snapshot) -> boost::asio::awaitable<GatewayResponse> {
    const std::string target(request.head.target());
    {
      std::lock_guard lock(log->mutex);
      log->pass_through_targets.push_back(target);
    }
    const ClientEntry entry = parse_client_entry(request.path());
    std::string query(request.query());
    // With rest "v1/models" and query "a=1" this gives base_url plus "/v1/models?a=1". The
    // question mark is added only for a non-empty query.
    std::string url = base_url + "/" + entry.rest + (query.empty() ? "" : "?" + query);
    std::optional<std::string> body = co_await net::read_body_capped(*request.body, 16 << 20);
    net::AsyncHttpRequest out = outgoing(request, url, body.value_or(""));
    // Copied before the send because out is moved into the client, while the failure diagnostic
    // still needs the headers.
    http::fields sent_headers;
    for (const auto &header : out.headers) sent_headers.insert(header.name, header.value);
    const GatewayServices &services = *snapshot.services;
    const std::uint64_t start = base::now_unix_ms();
    net::HttpSendOutcome outcome = co_await services.pass_through_client->send(std::move(out));
    if (auto *failure = std::get_if<net::HttpSendFailure>(&outcome)) {
      forwarding_transport_diagnostic(*services.diagnostics, services.log_root, *failure, url, start, "request",
                                      sent_headers);
      // The client gets a fixed text; the failure itself goes to the diagnostic call above.
      co_return error_answer(502, "forwarding", "原始上游连接失败，请检查客户端 API 地址或网络后重试");
    }
    auto &answer = std::get<net::AsyncHttpAnswer>(outcome);
    GatewayResponse response;
    response.status = static_cast<unsigned>(answer.status);
    for (const auto &header : answer.headers) response.headers.insert(header.name, header.value);
    forwarding_http_diagnostic(*services.diagnostics, services.log_root, response.status, response.headers, url, start);
    response.body = std::move(answer.body);
    co_return response;
  };
}

GatewayHarness::GatewayHarness(const std::filesystem::path &data_root, Routes routes, std::string original_base_url,
                               GatewayStages stages, const std::function<void(GatewayServices &)> &adjust,
                               unsigned io_threads) {
  // Port 0 lets the system pick a free port, so harnesses can run side by side. The real number is
  // known only after binding, which is why the services are filled in afterwards.
  auto bound = GatewayServer::bind(0, io_threads);
  if (!bound.ok()) throw std::runtime_error(bound.error());
  server_ = std::move(*bound);

  auto services = std::make_shared<GatewayServices>();
  services->port = server_->port();
  services->data_root = data_root;
  services->log_root = data_root / "logs";
  services->pass_through_client = make_pass_through_client();
  services->model_client = make_model_client();
  services->activity = std::make_shared<RequestActivity>();
  services->diagnostics = std::make_shared<UpstreamDiagnostics>();
  // Runs after the defaults are set and before the snapshot is built, so a test can replace any
  // service, clients included.
  if (adjust) adjust(*services);
  auto tables = std::make_shared<RoutingTables>();
  tables->model_clients = std::move(routes.model_clients);

  RoutingSnapshot snapshot;
  snapshot.codex = routes.codex;
  snapshot.claude = routes.claude;
  snapshot.tables = tables;
  snapshot.services = services;
  if (!stages.dispatch_model) stages.dispatch_model = relay_to_route(log_);
  if (!stages.forward_pass_through) stages.forward_pass_through = relay_to_original(log_, original_base_url);
  state_ = std::make_shared<GatewayState>(std::move(snapshot), std::move(stages));
  // Comes last, so no request can meet a half-built state.
  server_->serve(state_);
}

// Not run when the constructor throws on a failed bind, so server_ is set whenever this executes.
GatewayHarness::~GatewayHarness() { server_->shutdown(std::chrono::milliseconds(2000)); }

std::string GatewayHarness::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// Sends the text exactly as given and reads one response. Any failure returns early, and ok is set
// only after the whole response was parsed.
RawAnswer raw_exchange(std::uint16_t port, const std::string &request, std::chrono::seconds time_limit) {
  RawAnswer out;
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.expires_after(time_limit);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return out;
  asio::write(stream, asio::buffer(request), ec);
  if (ec) return out;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's limit to 64 << 20 bytes, as Beast's default would reject larger answers
  // with an error.
  parser.body_limit(64 << 20);
  http::read(stream, buffer, parser, ec);
  if (ec) return out;
  const auto &response = parser.get();
  out.status = response.result_int();
  for (const auto &field : response) {
    std::string name(field.name_string());
    // Names are lowercased so tests can look them up in one spelling. The cast to unsigned char is
    // needed because tolower is undefined for negative values. If a header repeats, the last value
    // stays.
    for (auto &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = response.body();
  out.ok = true;
  return out;
}

// Each line in extra_headers has to end with its own CRLF, because the next header is appended
// directly after it.
std::string request_text(const std::string &method, const std::string &target, std::uint16_t port,
                         const std::string &extra_headers, const std::string &body) {
  std::string text =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra_headers;
  // A POST states its length even when empty, as "Content-Length: 0"; a GET without a body gets no
  // such line.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + body;
  return text;
}

}  // namespace tessary::gateway::testing
