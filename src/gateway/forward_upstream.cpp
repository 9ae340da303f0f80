#include "gateway/forward_upstream.hpp"

#include <cassert>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "dialects/live_converted_relay.hpp"
#include "dialects/live_responses_relay.hpp"
#include "gateway/answer_paths.hpp"
#include "gateway/client_session_key.hpp"
#include "gateway/connection_protocol.hpp"
#include "gateway/continuation_publisher.hpp"
#include "gateway/forward_tool_wait.hpp"
#include "gateway/forward_trace.hpp"
#include "gateway/grok_subscription.hpp"
#include "gateway/model_api.hpp"
#include "gateway/request_memory.hpp"
#include "gateway/request_preparation.hpp"
#include "gateway/responses_websocket_hand_off.hpp"
#include "gateway/subscription_dispatch.hpp"
#include "gateway/upstream_diagnostics.hpp"
#include "gateway/upstream_headers.hpp"
#include "net/loopback_http.hpp"
#include "net/setup_turns.hpp"
#include "trace/writer/storage_session_lease.hpp"

namespace tessary::gateway {

using nlohmann::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTimedOut = "Timed out waiting for the upstream service. Please try again.";
constexpr std::string_view kNotBuildable =
    "Could not prepare the upstream request. Please check the service configuration.";
constexpr std::string_view kNotConnected = "Could not connect to the upstream service. Please try again.";
// Forwards one I/O thread sets up per pass over its ready connections (net/setup_turns.hpp).
constexpr std::size_t kForwardSetupsPerPass = 2;

GatewayResponse empty_answer(unsigned status) {
  GatewayResponse answer;
  answer.status = status;
  answer.headers.set(http::field::content_length, "0");
  return answer;
}

// The per-request values that need no body: the target and the dialect labels.
ForwardValues head_values(const GatewayRequest &request, const ForwardingContext &context) {
  ForwardValues v;
  const std::string_view path = request.path();
  v.messages_client = path.ends_with("/messages") || path.starts_with("/claude-desktop/");
  v.target = v.messages_client ? context.snapshot.claude : context.snapshot.codex;
  v.get = request.head.method() == http::verb::get;
  v.wham = path.starts_with("/backend-api/wham");
  v.client_label = v.messages_client ? "anthropic-messages" : "responses";
  return v;
}

// The values that read the body, in their order.
void body_values(ForwardValues &v, const GatewayRequest &request, const ForwardingContext &context, const json &body,
                 std::uint64_t request_number) {
  const Origin *origin = request.extensions.origin.get();
  v.subscription = !v.target->provider.subscription_account_id.empty();
  v.start_ms = base::now_unix_ms();
  v.request_number = request_number;
  v.client_name = origin != nullptr ? origin->client : v.messages_client ? "claude-cli" : "codex-cli";
  v.session_key = client_session_key(request.head, body, !v.messages_client).value_or("");
  v.conversation_key = conversation_key_for(v.client_name, v.session_key, v.start_ms, v.request_number);
  const std::string_view model =
      context.model_override ? std::string_view(*context.model_override) : base::json_text_member(body, "model");
  v.upstream_protocol =
      resolve_connection_protocol(context.snapshot.services->data_root, v.target->provider, model, v.client_label);
  v.native_chat =
      origin != nullptr && origin->protocol == "chat-completions" && v.upstream_protocol == "chat-completions";
  v.transformed = v.upstream_protocol != v.client_label && !v.get && !v.wham && !v.native_chat;
  bool trigger = false;
  if (const json *input = base::json_member(body, "input"); input != nullptr && input->is_array())
    for (const json &item : *input) trigger = trigger || base::json_text_member(item, "type") == "compaction_trigger";
  v.compaction_emulated = v.transformed && !v.messages_client && (request.path().ends_with("/compact") || trigger);
  v.stream_requested = base::json_member_or_null(body, "stream") == true;
}

GatewayResponse transport_failure_answer(const ForwardValues &v, const net::HttpSendFailure &failure) {
  const std::string_view message = failure.timeout ? kTimedOut : failure.request_build ? kNotBuildable : kNotConnected;
  json body = v.messages_client ? json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}}
                                : json{{"error", {{"type", "upstream_connection_error"}, {"message", message}}}};
  return fixed_response(502, "application/json", base::wire_json(body));
}

json diagnostic_for(const ForwardValues &v, const std::string &url, std::uint64_t trace_number) {
  return upstream_diagnostic(url, v.start_ms, TraceIdentity{v.start_ms, trace_number}, v.upstream_protocol,
                             v.target->provider.id, v.target->official, v.target->oauth);
}

bool is_event_stream(const net::AsyncHttpAnswer &answer) {
  return base::lower_ascii(answer.header("content-type")).starts_with("text/event-stream");
}

// Everything the answer side needs, gathered once the answer head is in.
struct Exchange {
  ForwardValues values;
  PreparedRequest prepared;
  std::unique_ptr<trace::TraceCapture> capture;
  std::optional<ContinuationTarget> publish;
};

bool keeps_continuation(const ForwardValues &v);

// Whether the answer goes back to the client as it came: an error status, or an answer
// the gateway neither converts nor collects.
bool answered_as_it_came(const ForwardValues &v, int status) {
  const bool success = status >= 200 && status <= 299;
  return !success || (!v.transformed && !v.compaction_emulated && !(v.subscription && !v.stream_requested));
}

GatewayResponse streamed_conversion(Exchange &ex, net::AsyncHttpAnswer &answer, const ForwardingContext &context) {
  assert(context.shared->stop_watch && "the stop signal is set before the first request");
  dialects::LiveUpstream upstream{
      std::move(answer.body),      true,
      ex.values.upstream_protocol, ex.prepared.tools ? ex.prepared.tools->records : dialects::ToolMap{},
      std::move(ex.capture),       context.shared->stop_watch()};
  GatewayResponse out;
  out.status = 200;
  out.headers.set(http::field::content_type, "text/event-stream");
  out.headers.set(http::field::cache_control, "no-cache");
  if (ex.values.messages_client) {
    out.body = dialects::relay_converted_stream({std::move(upstream), ex.prepared.sent_model()});
  } else {
    dialects::ResponsesRelayInputs inputs{std::move(upstream), std::move(ex.prepared.body),
                                          context.snapshot.services->data_root,
                                          continuation_connection(*ex.values.target),
                                          keeps_continuation(ex.values) ? ex.values.conversation_key : std::string()};
    out.body = dialects::relay_responses_stream(std::move(inputs));
  }
  return out;
}

GatewayResponse passed_through(Exchange &ex, net::AsyncHttpAnswer &answer) {
  GatewayResponse out;
  out.status = static_cast<unsigned>(answer.status);
  for (const net::HttpHeader &header : answer.headers) out.headers.insert(header.name, header.value);
  strip_hop_by_hop_headers(out.headers);
  const bool success = answer.status >= 200 && answer.status <= 299;
  if (success && ex.values.native_chat) out.headers.set(kNativeChatHeader, "1");
  if (success && ex.prepared.tools && !ex.values.transformed && is_event_stream(answer) &&
      ex.values.target->provider.subscription_account_id.starts_with(kGrokAccountPrefix))
    answer.body = restore_grok_stream(std::move(answer.body), ex.prepared.tools->records);
  std::optional<ContinuationTarget> publish = success ? std::move(ex.publish) : std::nullopt;
  out.body = capture_upstream_body(std::move(answer.body), std::move(ex.capture), std::move(publish),
                                   is_event_stream(answer), declared_content_length(out.headers));
  return out;
}

// The answer paths, first that applies: an error status and pass-through answers go
// back as they are; a stream the client asked for is converted event by event; every
// other converted answer is collected whole (the caller awaits that one, with `ex` kept
// alive for it).
std::variant<GatewayResponse, CollectedAnswer> answer_for_client(Exchange &ex, net::AsyncHttpAnswer &answer,
                                                                 const ForwardingContext &context) {
  const ForwardValues &v = ex.values;
  // The request the publisher keeps is taken, not copied, where nothing after needs it.
  if (answered_as_it_came(v, answer.status)) {
    if (ex.publish) ex.publish->request = std::move(ex.prepared.body);
    return passed_through(ex, answer);
  }
  if (v.transformed && !v.compaction_emulated && v.stream_requested && is_event_stream(answer))
    return streamed_conversion(ex, answer, context);
  // Once there is a translated body the collected path reads only that; without one it
  // reads only the body's "model" (`sent_model`).
  if (ex.publish)
    ex.publish->request =
        ex.prepared.translated.is_null() ? take_keeping_model(ex.prepared.body) : std::move(ex.prepared.body);
  const bool event_stream = is_event_stream(answer);
  return CollectedAnswer{ex.values,    ex.prepared,           std::move(answer.body),
                         event_stream, std::move(ex.capture), std::move(ex.publish)};
}

// The exchange's trace capture with its record as it stands at the answer head; null
// with tracing off. A streamed client answer is bound to the request's evidence.
std::unique_ptr<trace::TraceCapture> open_capture(const TraceRecordInput &input, GatewayRequest &request,
                                                  const GatewayServices &services,
                                                  std::optional<trace::SessionLease> session_lease,
                                                  std::unique_ptr<trace::ToolWaitTracker> tool_wait = nullptr) {
  if (!services.trace_store) return nullptr;
  HeadRecord head = build_head_record(input, services.trace_store, services.data_root);
  std::shared_ptr<trace::ResponseCapture> response;
  if (request.extensions.evidence) {
    response = std::make_shared<trace::ResponseCapture>();
    response->tool_wait = std::move(tool_wait);
    std::lock_guard lock(request.extensions.evidence->mutex);
    request.extensions.evidence->capture = response;
  }
  return std::make_unique<trace::TraceCapture>(input.values.upstream_protocol, input.values.conversation_key,
                                               std::move(head.record), services.trace_store, std::move(session_lease),
                                               response, head.head_member_bytes);
}

// Whether the gateway keeps this request's continuation: Responses answers to
// Responses clients.
// Without a session key the conversation key is the request's own, which no later request
// can name: a continuation stored under it would never be read, and its folder, kept as
// the conversation's latest, would never be swept.
bool keeps_continuation(const ForwardValues &v) {
  return !v.messages_client && !v.get && !v.wham && !v.native_chat && !v.compaction_emulated && !v.session_key.empty();
}

// A subscription connection's target with fresh credentials and its account's base URL
// in place; an answer instead when the account cannot be used now.
asio::awaitable<std::optional<GatewayResponse>> refresh_subscription_target(ForwardValues &values,
                                                                            ForwardingShared &shared) {
  if (values.target->provider.subscription_account_id.empty()) co_return std::nullopt;
  const std::string account = values.target->provider.subscription_account_id;
  if (!shared.subscriptions) co_return error_answer(401, values.client_label, kSubscriptionStoreClosed);
  Result<std::string> fresh = co_await shared.subscriptions->ensure_fresh_credentials(account);
  if (!fresh.ok()) co_return error_answer(401, values.client_label, fresh.error());
  Result<std::string> base_url = shared.subscriptions->subscription_base_url(account);
  if (!base_url.ok()) co_return error_answer(401, values.client_label, base_url.error());
  auto target = std::make_shared<RouteTarget>(*values.target);
  target->provider.base_url = std::move(*base_url);
  target->provider.bearer_token = std::move(*fresh);
  values.target = std::move(target);
  co_return std::nullopt;
}

// The trace record's input for this exchange and the upstream answer's head.
TraceRecordInput trace_record_input(const Exchange &ex, const UpstreamHeaders &headers, const GatewayRequest &request,
                                    const ForwardingContext &context, std::uint64_t trace_number, int upstream_status,
                                    const std::vector<net::HttpHeader> &upstream_headers,
                                    const CursorWire *cursor_wire = nullptr) {
  return TraceRecordInput{
      .values = ex.values,
      .prepared = ex.prepared,
      .sent_headers = headers,
      .method = std::string_view(request.head.method_string().data(), request.head.method_string().size()),
      .path = request.path(),
      .origin = request.extensions.origin.get(),
      .model_override = context.model_override,
      .trace_number = trace_number,
      .upstream_status = upstream_status,
      .upstream_headers = upstream_headers,
      .cursor_wire = cursor_wire};
}

// A Cursor account's exchange: served by the Cursor codec, traced like any other.
asio::awaitable<GatewayResponse> forward_to_cursor(Exchange &ex, const UpstreamHeaders &headers,
                                                   GatewayRequest &request, const ForwardingContext &context,
                                                   std::uint64_t trace_number,
                                                   std::optional<trace::SessionLease> session_lease) {
  ForwardingShared &shared = *context.shared;
  const ForwardValues &v = ex.values;
  if (!shared.cursor) co_return error_answer(401, v.client_label, kSubscriptionStoreClosed);
  CursorExchange served = co_await serve_cursor_request(v, ex.prepared, std::string(request.path()), *shared.cursor);
  const std::vector<net::HttpHeader> no_headers;
  std::unique_ptr<trace::TraceCapture> capture = open_capture(
      trace_record_input(ex, headers, request, context, trace_number, static_cast<int>(served.response.status),
                         no_headers, served.wire ? &*served.wire : nullptr),
      request, *context.snapshot.services, std::move(session_lease));
  if (capture && served.answer) capture->append(base::wire_json(*served.answer));
  if (capture) capture->finish(std::move(served.answer));
  co_return std::move(served.response);
}

// Sends the prepared request upstream. A transport failure is answered (and written to
// the diagnostics); a server error is written to the diagnostics and answered as it came.
asio::awaitable<std::variant<net::AsyncHttpAnswer, GatewayResponse>> send_upstream(Exchange &ex,
                                                                                   const UpstreamHeaders &headers,
                                                                                   const GatewayRequest &request,
                                                                                   const GatewayServices &services,
                                                                                   std::uint64_t trace_number) {
  const ForwardValues &v = ex.values;
  net::AsyncHttpRequest outgoing;
  outgoing.method = std::string(request.head.method_string());
  outgoing.url = ex.prepared.url;
  outgoing.headers = headers.headers;
  outgoing.body = std::move(ex.prepared.bytes);
  net::HttpSendOutcome outcome = co_await services.model_client->send(std::move(outgoing));
  if (auto *failure = std::get_if<net::HttpSendFailure>(&outcome)) {
    json record = diagnostic_for(v, ex.prepared.url, trace_number);
    add_upstream_transport_error(record, *failure, headers.secrets);
    services.diagnostics->append(services.log_root, std::move(record));
    co_return transport_failure_answer(v, *failure);
  }
  net::AsyncHttpAnswer &answer = std::get<net::AsyncHttpAnswer>(outcome);
  if (answer.status >= 500 && answer.status <= 599) {
    json record = diagnostic_for(v, ex.prepared.url, trace_number);
    add_upstream_http_error(record, static_cast<unsigned>(answer.status), answer.headers);
    services.diagnostics->append(services.log_root, std::move(record));
  }
  co_return std::move(answer);
}

}  // namespace

asio::awaitable<GatewayResponse> forward_upstream(GatewayRequest request, ForwardingContext context) {
  ForwardingShared &shared = *context.shared;
  const GatewayServices &services = *context.snapshot.services;

  // Admission.
  if (base::equals_ignoring_ascii_case(net::visible_header(request.head, http::field::upgrade), "websocket"))
    co_return co_await responses_websocket_hand_off(std::move(request), std::move(context));
  const http::verb method = request.head.method();
  if (method != http::verb::post && method != http::verb::get) co_return empty_answer(405);
  auto read = co_await read_held_body(request, kForwardBodyLimit, [] { return empty_answer(413); });
  if (auto *refused = std::get_if<GatewayResponse>(&read)) co_return std::move(*refused);
  std::optional<std::string> received = std::move(std::get<std::string>(read));
  if (auto refused = hold_body_memory(request, *received)) co_return std::move(*refused);
  ForwardValues values = head_values(request, context);
  if (!values.target) co_return fixed_response(404, "text/plain; charset=utf-8", "Client route is disabled");
  // Awaited only for a subscription connection: an ordinary one needs no frame for it.
  if (!values.target->provider.subscription_account_id.empty())
    if (auto refused = co_await refresh_subscription_target(values, shared)) co_return std::move(*refused);

  // The body's values, the session's lease and the request as it goes upstream.
  std::optional<json> parsed;
  if (!received->empty()) parsed = base::try_parse_json(*received);
  static const json kNoBody;
  body_values(values, request, context, parsed ? *parsed : kNoBody, shared.request_counter.fetch_add(1) + 1);
  std::optional<trace::SessionLease> session_lease;
  if (services.trace_store)
    session_lease.emplace(trace::acquire_session_lease(services.trace_store, values.conversation_key));

  PreparationInput input{services.data_root, services.codex_home, context.model_override, request.path(),
                         request.query()};
  const json tool_wait_fields = tool_wait_request_fields(parsed ? *parsed : kNoBody);
  auto prepared_or = prepare_request(values, input, std::move(parsed), std::move(*received));
  if (auto *refused = std::get_if<GatewayResponse>(&prepared_or)) co_return std::move(*refused);
  // What follows sets up the upstream transfer and, once its answer comes, the trace
  // capture: the costly part of a forward, which takes its turn with the thread's other
  // work, so that a burst of new requests does not hold up the heads and the gateway's
  // own answers of the connections behind it.
  co_await net::take_setup_turn(kForwardSetupsPerPass);
  Exchange ex{std::move(values), std::move(std::get<PreparedRequest>(prepared_or)), nullptr, std::nullopt};
  const ForwardValues &v = ex.values;
  const std::optional<std::uint64_t> translated_bytes = translated_body_bytes(ex.prepared, services.trace_store);
  std::unique_ptr<GatewayToolWaitTracker> tool_wait =
      forwarded_tool_wait(v, ex.prepared, request.extensions.origin.get(), services.activity, tool_wait_fields);

  // The headers sent upstream, with the subscription's own authentication.
  std::vector<net::HttpHeader> subscription_headers;
  if (v.subscription) {
    Result<std::vector<net::HttpHeader>> pairs =
        shared.subscriptions->subscription_auth_headers(v.target->provider.subscription_account_id);
    if (!pairs.ok()) co_return error_answer(401, v.client_label, pairs.error());
    subscription_headers = std::move(*pairs);
  }
  const std::vector<std::string> no_credentials;
  UpstreamHeaders headers = build_upstream_headers(
      v, request.head, context.snapshot.tables ? context.snapshot.tables->managed_credentials : no_credentials,
      subscription_headers, ex.prepared.sent_model());
  const std::uint64_t trace_number = shared.request_counter.fetch_add(1) + 1;
  if (v.target->provider.subscription_account_id.starts_with(kCursorAccountPrefix))
    co_return co_await forward_to_cursor(ex, headers, request, context, trace_number, std::move(session_lease));

  auto sent = co_await send_upstream(ex, headers, request, services, trace_number);
  if (auto *refused = std::get_if<GatewayResponse>(&sent)) co_return std::move(*refused);
  net::AsyncHttpAnswer &answer = std::get<net::AsyncHttpAnswer>(sent);

  // The answer, traced and with the continuation kept where the gateway keeps it.
  TraceRecordInput record_input =
      trace_record_input(ex, headers, request, context, trace_number, answer.status, answer.headers);
  record_input.translated_to_take = &ex.prepared.translated;
  record_input.translated_bytes = translated_bytes;
  // An answer passed back as it came reads nothing of the body after the record, unless
  // the continuation is kept from it (only from a successful answer).
  const bool answer_succeeded = answer.status >= 200 && answer.status <= 299;
  if (answered_as_it_came(v, answer.status) && !(answer_succeeded && keeps_continuation(v)))
    record_input.body_to_take = &ex.prepared.body;
  ex.capture = open_capture(record_input, request, services, std::move(session_lease), std::move(tool_wait));
  // The tracker lives on with the client's evidence when there is a capture. A collected
  // answer is handed to that capture as built, except a prefixed client's: it is
  // converted again on its way out, so its text is not the client's body.
  std::shared_ptr<trace::ResponseCapture> client_capture;
  if (ex.capture && !request.extensions.origin) client_capture = ex.capture->response_capture();
  if (keeps_continuation(v))
    ex.publish = ContinuationTarget{services.data_root, continuation_connection(*v.target), v.conversation_key, nullptr,
                                    ex.prepared.client_model};
  auto routed = answer_for_client(ex, answer, context);
  if (auto *done = std::get_if<GatewayResponse>(&routed)) co_return std::move(*done);
  CollectedAnswer &collected = std::get<CollectedAnswer>(routed);
  collected.client_capture = std::move(client_capture);
  co_return co_await collected_conversion(std::move(collected));
}

GatewayStage forwarding_stage(std::shared_ptr<ForwardingShared> shared) {
  // Not a coroutine itself: the dispatch's own frame is the only one this stage adds.
  return [shared](GatewayRequest request, RoutingSnapshot snapshot) -> asio::awaitable<GatewayResponse> {
    return dispatch_to_subscription(std::move(request), ForwardingContext{std::move(snapshot), std::nullopt, shared});
  };
}

}  // namespace tessary::gateway
