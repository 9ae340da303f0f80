/*
 * Relays an upstream body as Responses events while it arrives, one upstream step for each
 * advance() call. The first call sends only the opening events; later calls pass bytes to
 * receive(), which cuts out complete blocks, lets the assembly parse them and hands the parsed
 * events to the emitter. When the body ends, finish() builds the whole answer, checks and converts
 * it, has the emitter close its items against the result, records and publishes it, and sends the
 * last event. The emitter's frames come back through the callback set in the constructor. A
 * failure that stops the relay goes through end_failed(), and its caller must return straight
 * after.
 */
#include "dialects/live_responses_relay.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "dialects/live_responses_emitter.hpp"
#include "dialects/messages_answers.hpp"
#include "dialects/protocol.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/responses_emitter.hpp"
#include "dialects/stream_parser.hpp"
#include "net/sse_data.hpp"

namespace tessary::dialects {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using DeltaKind = ResponsesEmitter::DeltaKind;

// A failure of the relay: the "type" and message of its "response.failed" event.
struct RelayFailure {
  const char *code;
  std::string message;
};

// A string id is used as it stands, and other values go through value_text. Without a capture the
// text is empty, so the response id is then just "resp_".
std::string record_id_text(UpstreamRecorder *capture) {
  if (capture == nullptr) return {};
  const json &id = base::json_member_or_null(capture->record(), "id");
  return id.is_string() ? id.get<std::string>() : value_text(id);
}

// The model the client named: kept by the gateway in the record's request, or with
// the record's context changes.
std::string client_model_of(const json &record) {
  // The request is read first, so its name wins over the one in the context changes. A value that
  // is not a string counts as absent.
  for (const char *owner : {"request", "contextChanges"}) {
    const json &model = base::json_member_or_null(base::json_member_or_null(record, owner), "clientModel");
    if (model.is_string()) return model.get<std::string>();
  }
  return {};
}

// Returns a reference into `record`, replacing a missing or non-object member with an empty object
// so that the caller can assign keys below it. `record` must itself be an object or null, because
// a keyed access on another JSON type throws; record_and_publish sees to that first.
json &object_member(json &record, const char *name) {
  json &member = record[name];
  if (!member.is_object()) member = json::object();
  return member;
}

// The emitter's callback captures `this`, so the object must keep its address for as long as the
// emitter lives; relay_responses_stream therefore builds it on the heap.
class LiveResponsesRelay final : public RelayStream {
 public:
  // The cutter keeps the whole body because finish() goes back to it: a non-streaming answer is
  // parsed from it, and a streaming one may still have an uncut tail there.
  explicit LiveResponsesRelay(ResponsesRelayInputs inputs)
      : in_(std::move(inputs)),
        chat_(in_.upstream.protocol == kChatCompletionsProtocol),
        catalogue_{json::array(), in_.upstream.tools},
        body_(/*keep_all=*/true),
        assembly_(chat_ ? kChatCompletionsProtocol : kAnthropicMessagesProtocol, request_model(in_.request)),
        emitter_("resp_" + record_id_text(in_.upstream.capture.get()), catalogue_.records,
                 [this](std::string frame) { push_frame(std::move(frame)); }) {}

 private:
  asio::awaitable<void> advance() override {
    // The opening goes out without waiting for the upstream, so the client sees the response start
    // before the first upstream byte.
    if (!opened_) {
      open();
      co_return;
    }
    UpstreamStep step = co_await next_upstream_step(*in_.upstream.body, in_.upstream.stop_watch);
    switch (step.kind) {
      case UpstreamStep::Kind::stopped:
        end_failed({"gateway_stopped", "Gateway 已停止，响应未完成"});
        break;
      case UpstreamStep::Kind::transport_error:
        end_failed({"upstream_stream_error", "上游响应流中断，未自动重发任务"});
        break;
      case UpstreamStep::Kind::data:
        receive(step.bytes);
        break;
      case UpstreamStep::Kind::end:
        finish();
        break;
    }
  }

  void open() {
    opened_ = true;
    json response = {{"error", nullptr},
                     {"id", emitter_.response_id()},
                     {"model", base::json_member_or_null(in_.request, "model")},
                     {"object", "response"},
                     {"output", json::array()},
                     {"status", "in_progress"}};
    // This event copies the object and the next one moves it away, so the order of the two calls
    // matters.
    emitter_.emit_live_event("response.created", {{"response", response}});
    emitter_.emit_live_event("response.in_progress", {{"response", std::move(response)}});
  }

  void receive(std::string_view chunk) {
    if (!keep_upstream_piece(in_.upstream, body_, chunk)) {
      end_failed({"response_too_large", "转换响应超过上限"});
      return;
    }
    // A non-streaming answer is a single JSON document, so its pieces are only kept here and
    // finish() parses them together.
    if (!in_.upstream.streaming) return;
    // One chunk may complete several blocks or none. A failure must leave the loop, or later
    // blocks would emit events after "response.failed".
    while (auto block = body_.next_block()) {
      if (auto failure = handle_block(*block)) {
        end_failed(*failure);
        return;
      }
    }
  }

  // The assembly parses each event once; the relay looks at what it parsed. A broken
  // event stops the relaying, and the end reports it.
  std::optional<RelayFailure> handle_block(std::string_view block) {
    // The check runs on whole blocks because a network chunk may end in the middle of a multi-byte
    // character.
    if (!base::is_valid_utf8(block)) return RelayFailure{"invalid_stream", "上游流编码无效"};
    Result<std::vector<json>> events = assembly_.feed(block);
    // The blank line ends the event for the assembly, so the events relayed below are those
    // returned by this second feed.
    if (events.ok()) events = assembly_.feed("\n\n");
    if (!events.ok()) return std::nullopt;
    for (const json &event : *events) {
      // Covers both shapes of error: an event of type "error", and an event of another type with
      // an "error" object. A null "error" member does not count.
      if (base::json_text_member(event, "type") == "error" || base::json_member_or_null(event, "error").is_object()) {
        return RelayFailure{"upstream_error", "上游返回错误，任务未完成"};
      }
      if (chat_) {
        relay_chat_event(event);
      } else {
        relay_messages_event(event);
      }
    }
    return std::nullopt;
  }

  void relay_chat_event(const json &event) {
    const json *choices = base::json_member(event, "choices");
    // Some chunks carry no choice, such as the closing usage chunk of a Chat stream, and have
    // nothing to relay. Only the first choice is read.
    if (choices == nullptr || !choices->is_array() || choices->empty()) return;
    const json &delta = base::json_member_or_null((*choices)[0], "delta");
    emitter_.emit_text_delta(DeltaKind::text, base::json_text_member(delta, "content"));
    emitter_.emit_text_delta(DeltaKind::reasoning, base::json_text_member(delta, "reasoning_content"));
    const json *calls = base::json_member(delta, "tool_calls");
    if (calls == nullptr || !calls->is_array()) return;
    for (const json &call : *calls) {
      const json &function = base::json_member_or_null(call, "function");
      // The index ties the fragments of one call together, since later fragments usually bring
      // only more argument text. A call without a usable index counts as call 0.
      emitter_.emit_tool_call_delta(base::json_unsigned(base::json_member_or_null(call, "index")).value_or(0),
                                    base::json_text_member(call, "id"), base::json_text_member(function, "name"),
                                    base::json_text_member(function, "arguments"));
    }
  }

  // The block index is the key of a tool call: content_block_start gives its id and name, and
  // later input_json_delta events add argument text under the same index. It counts text and
  // thinking blocks too, so a call after one text block has index 1.
  void relay_messages_event(const json &event) {
    std::string_view type = base::json_text_member(event, "type");
    const std::uint64_t index = base::json_unsigned(base::json_member_or_null(event, "index")).value_or(0);
    if (type == "content_block_delta") {
      const json &delta = base::json_member_or_null(event, "delta");
      std::string_view kind = base::json_text_member(delta, "type");
      if (kind == "text_delta") emitter_.emit_text_delta(DeltaKind::text, base::json_text_member(delta, "text"));
      if (kind == "thinking_delta") {
        emitter_.emit_text_delta(DeltaKind::reasoning, base::json_text_member(delta, "thinking"));
      }
      if (kind == "input_json_delta")
        emitter_.emit_tool_call_delta(index, "", "", base::json_text_member(delta, "partial_json"));
    } else if (type == "content_block_start") {
      const json &block = base::json_member_or_null(event, "content_block");
      if (base::json_text_member(block, "type") != "tool_use") return;
      const json &input = base::json_member_or_null(block, "input");
      // Messages streams open a tool block with an empty input and send the real one in fragments.
      // Passing on that "{}" would put it in front of the fragments, giving {}{"a":1}, so only a
      // non-empty input is sent here.
      const std::string arguments = input.is_object() && !input.empty() ? base::wire_json(input) : std::string();
      emitter_.emit_tool_call_delta(index, base::json_text_member(block, "id"), base::json_text_member(block, "name"),
                                    arguments);
    }
  }

  // The upstream body ended: assemble, check and convert the answer, close the items.
  void finish() {
    const std::string_view protocol = chat_ ? kChatCompletionsProtocol : kAnthropicMessagesProtocol;
    const std::string &body = body_.received();
    std::optional<json> answer;
    if (in_.upstream.streaming) {
      // The last event may end with the body instead of a blank line.
      const std::string_view rest = std::string_view(body).substr(body.size() - body_.buffered());
      // handle_block has checked only complete blocks, so the tail needs its own check.
      if (!base::is_valid_utf8(rest)) {
        end_failed({"incomplete_stream", "上游响应不是有效的 UTF-8 文本"});
        return;
      }
      (void)assembly_.feed(rest);
      // Events from the tail are not relayed as deltas; what they add is in the assembled answer
      // that close_items() receives.
      auto parsed = assembly_.finish();
      if (!parsed) {
        end_failed({"incomplete_stream", parsed.error()});
        return;
      }
      answer = std::move(*parsed);
    } else {
      auto parsed = base::parse_json(body);
      if (!parsed) {
        end_failed({"incomplete_stream", parsed.error()});
        return;
      }
      answer = std::move(*parsed);
    }
    // This must come before the conversion, which turns a Messages stop reason other than
    // "max_tokens" into "stop" and so hides that one was missing.
    if (Status complete = check_tool_calls_complete(*answer, protocol); !complete) {
      end_failed({"invalid_response", complete.error()});
      return;
    }
    json final_object = chat_ ? build_responses_object(*answer, catalogue_) : map_messages_content(*answer, catalogue_);
    // The client already knows the response by the id in "response.created", so the final object
    // takes that id before it is closed, recorded and published.
    final_object["id"] = emitter_.response_id();
    // A mismatch with what was streamed ends the relay here, before the answer is recorded or
    // published.
    if (Status closed = emitter_.close_items(final_object); !closed) {
      end_failed({"inconsistent_stream", closed.error()});
      return;
    }
    record_and_publish(final_object);
    // Read now because the next statement moves final_object away.
    const bool completed = base::json_text_member(final_object, "status") == "completed";
    emitter_.emit_live_event(completed ? "response.completed" : "response.incomplete",
                             {{"response", std::move(final_object)}});
    // The client text is moved out of the emitter here, so this has to follow the last event.
    if (in_.upstream.capture) {
      in_.upstream.capture->record()["clientRawBody"] = std::move(emitter_.client_text());
      in_.upstream.capture->finish(std::move(answer));
      in_.upstream.capture.reset();
    }
    end_stream();
  }

  void record_and_publish(const json &final_object) {
    json scratch = json::object();
    // Without a capture the scratch object takes the writes, so the code below needs no second
    // path; the client's model is then empty.
    json &record = in_.upstream.capture ? in_.upstream.capture->record() : scratch;
    if (!record.is_object()) record = json::object();
    object_member(record, "response")["body"] = final_object;
    if (in_.session_key.empty()) return;
    // The request is not read again once the answer is complete.
    auto published = publish_continuation(in_.data_root, in_.connection, in_.session_key, std::move(in_.request),
                                          final_object, client_model_of(record));
    // A failed publish leaves only a warning in the record, and the client still gets its finished
    // answer.
    if (!published) object_member(record, "contextChanges")["cacheWarning"] = published.error();
  }

  void end_failed(const RelayFailure &failure) {
    emitter_.emit_failure(failure.code, failure.message);
    drop_unfinished_capture(in_.upstream);
    end_stream();
  }

  // Members are initialised in this order: `in_` has to come first because the others are built
  // from it, and `catalogue_` has to precede `emitter_`, which is given its records.
  ResponsesRelayInputs in_;
  bool chat_;
  ToolCatalogue catalogue_;
  SseBlockCutter body_;
  UpstreamStreamAssembly assembly_;
  ResponsesEmitter emitter_;
  bool opened_ = false;
};

}  // namespace

net::BodyStreamPtr relay_responses_stream(ResponsesRelayInputs inputs) {
  return std::make_unique<LiveResponsesRelay>(std::move(inputs));
}

}  // namespace tessary::dialects
