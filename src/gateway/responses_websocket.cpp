/*
 * Relays a Responses WebSocket between a client and its upstream, and treats each
 * "response.create" text as a turn with its own lease, tool wait and trace record. Frames of both
 * sides arrive in one queue, and `Session::run` handles them one after another, so the handlers
 * share `turn_` and `ended_` without locking. A request passes the model lookup, the route check,
 * the history steps and admission before it replaces `turn_` and goes upstream. The upstream's
 * texts are then collected on that turn until an event ends it, which publishes the conversation
 * and finishes the record. A handler stops the session by setting `ended_`, which the loop reads
 * before it waits again.
 */
#include "gateway/responses_websocket.hpp"

#include <cassert>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "base/utf8_text.hpp"
#include "dialects/continuation.hpp"
#include "dialects/continuation_items.hpp"
#include "dialects/stream_parser.hpp"
#include "gateway/client_session_key.hpp"
#include "gateway/connection_protocol.hpp"
#include "gateway/forward_tool_wait.hpp"
#include "gateway/forward_trace.hpp"
#include "gateway/passthrough_forward.hpp"
#include "gateway/tool_wait_tracker.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/trace_record_capture.hpp"

namespace tessary::gateway {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

using namespace asio::experimental::awaitable_operators;
using Frame = WebSocketFrame;

// How often an idle connection is checked for a changed route, and so about how long one can stay
// open on the old route.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr std::string_view kClientName = "codex-cli";
constexpr std::uint16_t kNormalClose = 1000;

// A failed or incomplete answer closes the turn just as a completed one does; `end_turn` sorts
// them out afterwards.
bool is_turn_end(std::string_view type) {
  return type == "response.completed" || type == "response.incomplete" || type == "response.failed";
}

// Whether an input item has the member `name` (with the text `value` when one is given).
bool input_has(const json &body, std::string_view name, std::string_view value) {
  const json *input = base::json_member(body, "input");
  if (input == nullptr || !input->is_array()) return false;
  for (const json &item : *input) {
    // An item without the member does not end the search; a later one may still have it.
    if (base::json_member(item, name) == nullptr) continue;
    if (value.empty() || base::json_text_member(item, name) == value) return true;
  }
  return false;
}

// GCC 12 destroys a braced temporary inside a co_await expression twice: every frame
// written is named first.

// One "response.create" and its answer.
struct Turn {
  // Declared first and so destroyed last: the capture and the tool wait are gone before the lease
  // is.
  Lease lease;
  std::unique_ptr<trace::TraceCapture> capture;  // null with tracing off
  std::unique_ptr<GatewayToolWaitTracker> tool_wait;
  std::string events;  // the upstream's messages as an event stream, at most the capture limit
  json request;        // as sent upstream
  std::string conversation_key;
  std::string client_model;
};

// The state of one connection. Both ends are held by reference and must outlive the session. The
// routes in `s_` are those the connection began with, and there is at most one open turn.
class Session {
 public:
  Session(ResponsesWebSocketSession s, WebSocketEnd &client, WebSocketEnd &upstream)
      : s_(std::move(s)), client_(client), upstream_(upstream) {}

  asio::awaitable<void> run(WebSocketEvents &events) {
    assert(s_.shared->stop_watch && "the stop signal is set before the first request");
    net::WatchReceiver<bool> stop = s_.shared->stop_watch();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    auto next_tick = std::chrono::steady_clock::now() + kTick;
    while (!ended_) {
      // Set to a fixed time and not to "now plus 100 ms": with a frame every 30 ms, a timer
      // started afresh on each pass would not fire, and the route check would not run.
      tick.expires_at(next_tick);
      // The queue is only looked at here: a frame taken by a wait that lost to the tick
      // would be gone.
      auto next = co_await (events.ready() || tick.async_wait(asio::use_awaitable) || wait_for_gateway_stop(stop));
      // The index follows the order of the operands: 0 for a ready queue, 1 for the tick, 2 for
      // the gateway's stop. A stop closes the client's side even while a turn is streaming.
      if (next.index() == 2) {
        const Frame close{Frame::Kind::close, "", kGoingAway};
        co_await client_.write(close);
        break;
      }
      if (next.index() == 1) {
        // Moves on by one period from the planned time, so the time spent handling frames does not
        // shift the schedule.
        next_tick += kTick;
        // Only between turns: a turn that is streaming finishes on the route it began on.
        if (!turn_ && current_route_changed()) {
          const Frame close{Frame::Kind::close, "", kNormalClose};
          co_await client_.write(close);
          break;
        }
        continue;
      }
      std::optional<WebSocketEvent> event = events.try_pop();
      // The pop is tried before `closed()` is asked, so events still waiting in a closed queue are
      // handled before the loop ends.
      if (!event) {
        if (events.closed()) break;
        continue;
      }
      if (event->side == WebSocketEvent::Side::client)
        co_await from_client(std::move(event->frame));
      else
        co_await from_upstream(std::move(event->frame));
    }
    // A turn still open is finalised as interrupted when its capture goes.
    turn_.reset();
  }

 private:
  // No frame means the client's side is gone, with nothing to pass on. A close frame is handed to
  // the upstream first, and the result of that write does not matter since the session ends either
  // way.
  asio::awaitable<void> from_client(std::optional<Frame> frame) {
    if (!frame || frame->kind == Frame::Kind::close) {
      if (frame) co_await upstream_.write(*frame);
      ended_ = true;
      co_return;
    }
    if (frame->kind == Frame::Kind::text) {
      co_await client_text(std::move(frame->payload));
      co_return;
    }
    const bool sent = co_await upstream_.write(*frame);
    if (!sent) ended_ = true;
  }

  asio::awaitable<void> from_upstream(std::optional<Frame> frame) {
    if (!frame || frame->kind == Frame::Kind::close) {
      if (frame) co_await client_.write(*frame);
      ended_ = true;
      co_return;
    }
    // Observed before it is passed on: when the client sees "response.completed", the conversation
    // has already been offered to the store, so a follow-up request that names this answer can
    // find it.
    if (frame->kind == Frame::Kind::text && turn_) observe_upstream_text(frame->payload);
    const bool sent = co_await client_.write(*frame);
    if (!sent) ended_ = true;
  }

  // Reports a refusal as an event and leaves the connection open, so the client can send another
  // request. Only a failed write ends the session here.
  asio::awaitable<void> send_error(std::string_view code, std::string_view message) {
    const Frame event{Frame::Kind::text, websocket_error_event(code, message), 0};
    const bool sent = co_await client_.write(event);
    if (!sent) ended_ = true;
  }

  // Compares the route the connection began on with the present one. When there is no source of
  // current routes, the route counts as unchanged.
  bool current_route_changed() const {
    if (!s_.shared->current_routes) return false;
    return route_changed(s_.snapshot.codex, s_.shared->current_routes().codex);
  }

  // Needs a route in the snapshot: the pointer is dereferenced without a test.
  const RouteTarget &target() const { return *s_.snapshot.codex; }
  const GatewayServices &services() const { return *s_.snapshot.services; }

  // Each refusal below returns before `turn_` is replaced, so a turn still streaming goes on as if
  // the refused request had not been sent.
  asio::awaitable<void> client_text(std::string text) {
    std::optional<json> parsed = base::try_parse_json(text);
    // Text that is not JSON, or is some other kind of event, goes upstream as it came and opens no
    // turn.
    if (!parsed || base::json_text_member(*parsed, "type") != "response.create") {
      const Frame passed{Frame::Kind::text, std::move(text), 0};
      const bool sent = co_await upstream_.write(passed);
      if (!sent) ended_ = true;
      co_return;
    }
    json body = std::move(*parsed);
    const std::uint64_t start_ms = base::now_unix_ms();
    // `fetch_add` gives the value before the addition, so one is added to get this request's own
    // number: a counter at 6 gives 7.
    const std::uint64_t number = s_.shared->request_counter.fetch_add(1) + 1;
    const std::string session_key = client_session_key(s_.client_headers, body, true).value_or("");
    // Without a session key, start 1000 and number 7 give "ws-1000-7", which no earlier request
    // used, so the turn does not join another conversation.
    const std::string conversation_key =
        session_key.empty() ? "ws-" + std::to_string(start_ms) + "-" + std::to_string(number) : session_key;
    const dialects::ContinuationConnection connection = continuation_connection(target());
    // Read before the restore and collection steps below can rewrite the input, so that it
    // describes the message as the client sent it.
    const json tool_wait_fields = tool_wait_request_fields(body);
    // Kept apart from `model` below, because the lookup may replace the name in the body while the
    // record and the published conversation want the client's own.
    const std::string client_model(base::json_text_member(body, "model"));

    Result<std::string> looked_up =
        dialects::lookup_continuation(services().data_root, connection, conversation_key, client_model);
    if (!looked_up.ok()) {
      co_await send_error("context_unavailable", looked_up.error());
      co_return;
    }
    if (!looked_up->empty()) body["model"] = *looked_up;

    const std::string model(base::json_text_member(body, "model"));
    // Asked again for each request, since the protocol can depend on the model and the lookup may
    // just have changed that. This connection carries Responses messages only, so any other
    // protocol counts as a changed service.
    const bool changed = current_route_changed() || resolve_connection_protocol(services().data_root, target().provider,
                                                                                model, "responses") != "responses";
    if (changed) {
      co_await send_error("service_changed", kServiceChangedText);
      // A turn still streaming needs the connection, so then only the error is sent. With no turn
      // open, the close follows the error at once.
      if (!turn_) {
        const Frame close{Frame::Kind::close, "", kNormalClose};
        co_await client_.write(close);
        ended_ = true;
      }
      co_return;
    }

    if (base::json_member(body, "previous_response_id") != nullptr || input_has(body, "encrypted_content", "")) {
      // The last argument stands where `prepare_request` passes `transformed`: the body goes
      // upstream in the Responses form, so it is false here.
      Result<json> restored = dialects::restore_continuation_now(services().data_root, services().codex_home,
                                                                 connection, conversation_key, std::move(body), false);
      if (!restored.ok()) {
        co_await send_error("context_unavailable", restored.error());
        co_return;
      }
      body = std::move(*restored);
    }
    // Looks at the input after the restore, so reasoning items brought back by it are collected
    // too.
    if (input_has(body, "type", "reasoning")) {
      Result<json> collected = dialects::collect_continuation_items(std::move(body));
      if (!collected.ok()) {
        co_await send_error("context_unavailable", collected.error());
        co_return;
      }
      body = std::move(*collected);
    }

    // Asked for only once the body is ready, so a request refused above takes no lease.
    Result<Lease> admitted = request_status_gate(services().activity);
    if (!admitted.ok()) {
      co_await send_error("gateway_stopping", admitted.error());
      co_return;
    }

    turn_.reset();  // the earlier turn's record is finalised as it stands
    auto turn = std::make_unique<Turn>();
    turn->lease = std::move(*admitted);
    turn->conversation_key = conversation_key;
    turn->client_model = client_model;
    turn->tool_wait = begin_tool_wait(services().activity, number, target(), kClientName, session_key,
                                      base::json_member_or_null(body, "input"), "responses");
    turn->tool_wait->settle_answered_tool_calls(tool_wait_fields);
    // Encoded before the tree is moved into the turn, which keeps it for the record and for
    // publishing at the end.
    std::string outgoing = base::wire_json(body);
    turn->request = std::move(body);
    open_record(*turn, start_ms, number, session_key, conversation_key);
    // In place before the write, so if the write fails `run` still finds the turn and finalises it
    // as interrupted.
    turn_ = std::move(turn);
    const Frame request{Frame::Kind::text, std::move(outgoing), 0};
    const bool sent = co_await upstream_.write(request);
    if (!sent) ended_ = true;
  }

  // `prepare_request` is not used for a turn, so the values and the prepared request that a trace
  // record is built from are filled in by hand here. With no trace store the capture stays null
  // and the rest of the turn works the same.
  void open_record(Turn &turn, std::uint64_t start_ms, std::uint64_t number, const std::string &session_key,
                   const std::string &conversation_key) {
    if (!services().trace_store) return;
    ForwardValues values;
    values.target = s_.snapshot.codex;
    values.start_ms = start_ms;
    values.request_number = number;
    values.client_name = std::string(kClientName);
    values.session_key = session_key;
    values.conversation_key = conversation_key;
    values.client_label = "responses";
    values.upstream_protocol = "responses";
    values.stream_requested = true;
    PreparedRequest prepared;
    // A copy, because `end_turn` still needs the turn's own request for the model name and for
    // publishing.
    prepared.body = turn.request;
    prepared.body_is_json = true;
    prepared.client_model = turn.client_model;
    prepared.url = s_.upstream_url;
    const std::optional<std::string> no_override;
    const std::vector<net::HttpHeader> no_headers;
    // A single turn has no HTTP answer of its own, so the record gets 101, the status of a
    // WebSocket upgrade, and an empty list of upstream headers.
    json record = build_trace_record(TraceRecordInput{.values = values,
                                                      .prepared = prepared,
                                                      .sent_headers = s_.upstream_headers,
                                                      .method = "WS",
                                                      .path = s_.path,
                                                      .origin = nullptr,
                                                      .model_override = no_override,
                                                      .trace_number = number,
                                                      .upstream_status = 101,
                                                      .upstream_headers = no_headers},
                                     services().trace_store, services().data_root);
    turn.capture =
        std::make_unique<trace::TraceCapture>("responses", conversation_key, std::move(record), services().trace_store,
                                              trace::acquire_session_lease(services().trace_store, conversation_key));
  }

  void observe_upstream_text(const std::string &text) {
    Turn &turn = *turn_;
    // Wrapped as a server-sent event so that the parser for HTTP streams can read the whole turn:
    // the message {"type":"x"} becomes the line "data: {"type":"x"}" and an empty line.
    const std::string line = "data: " + text + "\n\n";
    if (turn.capture) turn.capture->append(line);
    // A line is added whole or not at all, so the limit does not cut an event in two. The capture
    // above is given the line in either case.
    if (turn.events.size() + line.size() <= trace::kCaptureLimit) turn.events += line;
    std::optional<json> event = base::try_parse_json(text);
    // Such a text has still been captured and is still passed on to the client; it just cannot end
    // the turn.
    if (!event) return;
    turn.tool_wait->observe_stream_event(*event, turn.events);
    const std::string type(base::json_text_member(*event, "type"));
    // Has to stay the last step: `end_turn` takes the turn out of `turn_` and destroys it, after
    // which the reference `turn` is no longer valid.
    if (is_turn_end(type)) end_turn(type);
  }

  void end_turn(const std::string &type) {
    // Moved into a local first, so `turn_` is empty whichever way this returns, and the turn and
    // its lease go when the function ends.
    std::unique_ptr<Turn> turn = std::move(turn_);
    // The answer is put together from the collected events and not from the last one alone.
    Result<json> answer = dialects::parse_upstream_stream(base::utf8_lossy(turn->events), "responses",
                                                          base::json_text_member(turn->request, "model"));
    if (answer.ok()) {
      // Publishing comes before `finish` for two reasons: a failure is noted in the record, which
      // must happen while it is still open, and `finish` takes the answer away.
      Result<dialects::PublishOutcome> published =
          dialects::publish_continuation(services().data_root, continuation_connection(target()),
                                         turn->conversation_key, std::move(turn->request), *answer, turn->client_model);
      if (!published.ok() && turn->capture)
        turn->capture->record()["contextChanges"]["cacheWarning"] = published.error();
      if (turn->capture) turn->capture->finish(std::move(*answer));
      return;
    }
    // Without a readable answer nothing is published. A turn that ended as completed or incomplete
    // gets the error text here; a "response.failed" one does not.
    if (turn->capture) {
      if (type != "response.failed") turn->capture->record()["error"] = std::string(kIncompleteTurnText);
      turn->capture->finish(std::nullopt);
    }
  }

  ResponsesWebSocketSession s_;
  WebSocketEnd &client_;
  WebSocketEnd &upstream_;
  // Null between turns; a new request replaces whatever is here.
  std::unique_ptr<Turn> turn_;
  bool ended_ = false;
};

}  // namespace

// The code goes into the inner "type", while the outer one is "error" for all of them:
// "service_changed" gives {"type":"error","error":{"type":"service_changed","message":"..."}} in
// some key order.
std::string websocket_error_event(std::string_view code, std::string_view message) {
  return base::wire_json(json{{"type", "error"}, {"error", {{"type", code}, {"message", message}}}});
}

bool route_changed(const RouteTargetPtr &started, const RouteTargetPtr &current) {
  // Two missing routes count as the same, and one missing route as a change.
  if (!started || !current) return started != current;
  const store::Provider &a = started->provider;
  const store::Provider &b = current->provider;
  // Compared by value, since two route objects can carry the same settings. The bearer token is
  // not among the members compared, so a new token alone does not close the connection.
  return a.id != b.id || a.base_url != b.base_url || a.codex_model != b.codex_model ||
         a.claude_models != b.claude_models || a.adapter != b.adapter || a.codex_api_format != b.codex_api_format ||
         started->official != current->official || started->oauth != current->oauth;
}

asio::awaitable<void> run_responses_websocket(ResponsesWebSocketSession session, WebSocketEnd &client,
                                              WebSocketEnd &upstream) {
  WebSocketEvents events(16);
  // The queue and the session live in this coroutine's frame and are awaited to the end below, so
  // the references between them hold. The caller must keep both ends alive until then.
  Session running(std::move(session), client, upstream);
  co_await run_websocket_pair(client, upstream, events, running.run(events));
}

}  // namespace tessary::gateway
