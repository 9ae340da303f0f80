/*
 * Turns upstream bytes into Messages server-sent events. advance() takes one upstream step; data
 * goes to receive(), which cuts it into event blocks, feeds them to the assembly and passes answer
 * text to relay_text(). When the upstream ends, finish() rebuilds the whole answer, converts it to
 * Responses form and then to a Messages object, and sends only what the client does not have yet.
 * streamed_text_ and the two started flags link these phases: they record what has gone out, so
 * nothing is opened twice and the final text can be compared with it.
 */
#include "dialects/live_converted_relay.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "base/utf8_text.hpp"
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

// The answer text an upstream event carries, read by the upstream's dialect.
std::string_view event_text(const json &event, std::string_view protocol) {
  if (protocol == kChatCompletionsProtocol) {
    const json *choices = base::json_member(event, "choices");
    // Indexing an empty const array is undefined, so emptiness is tested before [0]. Only the
    // first choice is relayed.
    if (choices == nullptr || !choices->is_array() || choices->empty()) return {};
    return base::json_text_member(base::json_member_or_null((*choices)[0], "delta"), "content");
  }
  if (protocol == kResponsesProtocol) {
    return base::json_text_member(event, "type") == "response.output_text.delta"
               ? base::json_text_member(event, "delta")
               : std::string_view();
  }
  // Reached for Messages events and for every label not matched above. Other delta types, such as
  // tool input, give no text here; tool calls wait for finish().
  if (base::json_text_member(event, "type") != "content_block_delta") return {};
  const json &delta = base::json_member_or_null(event, "delta");
  return base::json_text_member(delta, "type") == "text_delta" ? base::json_text_member(delta, "text")
                                                               : std::string_view();
}

// The content parts of a message as a cursor range.
std::pair<const json *, const json *> content_range(const json &message) {
  // The pointers refer into `message`, so they hold only while it is alive and its content
  // unchanged. An absent or empty content gives two null pointers, which the cursor loops see as
  // an empty range.
  const json *content = base::json_member(message, "content");
  if (content == nullptr || !content->is_array() || content->empty()) return {nullptr, nullptr};
  const json *first = &(*content)[0];
  return {first, first + content->size()};
}

class ConvertedRelay final : public RelayStream {
 public:
  // catalogue_ reads in_, so in_ has to stay declared before it. The cutter is told to keep
  // everything because assemble() needs the full body through received().
  explicit ConvertedRelay(ConvertedRelayInputs inputs)
      : in_(std::move(inputs)), catalogue_{json::array(), in_.upstream.tools}, body_(/*keep_all=*/true) {}

 private:
  asio::awaitable<void> advance() override {
    UpstreamStep step = co_await next_upstream_step(*in_.upstream.body, in_.upstream.stop_watch);
    switch (step.kind) {
      case UpstreamStep::Kind::stopped:
        end_failed("Gateway 已停止，响应未完成");
        break;
      case UpstreamStep::Kind::transport_error:
        end_failed("上游响应流中断");
        break;
      case UpstreamStep::Kind::data:
        receive(step.bytes);
        break;
      case UpstreamStep::Kind::end:
        finish();
        break;
    }
  }

  // Every frame for the client goes through here with client_text_, which finish() later hands to
  // the capture record.
  void send(std::string_view event_name, json &&object) {
    push_frame(live_sse_frame(event_name, std::move(object), client_text_));
  }

  void receive(std::string_view chunk) {
    if (!keep_upstream_piece(in_.upstream, body_, chunk)) {
      end_failed("转换响应超过 32 MB 上限");
      return;
    }
    // A body that is not a stream has no events to cut; it is only collected, and assemble()
    // parses it whole at the end.
    if (!in_.upstream.streaming) return;
    while (auto block = body_.next_block()) {
      // Checked per block, not per chunk: a chunk may end in the middle of a multi-byte character,
      // which would look invalid by itself.
      if (!base::is_valid_utf8(*block)) {
        end_failed("上游 SSE 不是有效 UTF-8");
        return;
      }
      // The assembly parses each event once; the relay looks at what it parsed. A
      // broken event stops the relaying, and the end reports it.
      Result<std::vector<json>> events = assembly_.feed(*block);
      // In SSE a blank line ends an event, so adding one makes the assembly complete this block
      // now.
      if (events.ok()) events = assembly_.feed("\n\n");
      if (!events.ok()) continue;
      for (const json &event : *events) {
        // Both error shapes count: an event of type "error", or any event with an object under
        // "error". A null "error" member is not a failure.
        if (base::json_text_member(event, "type") == "error" || base::json_member_or_null(event, "error").is_object()) {
          end_failed("上游返回错误，响应未完成");
          return;
        }
        relay_text(event_text(event, in_.upstream.protocol));
      }
    }
  }

  void relay_text(std::string_view text) {
    // Leaves the message unopened when there is no text, so that for a tool-only answer finish()
    // can open it with the converted message's own members.
    if (text.empty()) return;
    if (!message_started_) {
      // The usage is not known this early, so zeros stand here and finish() sends the converted
      // usage in message_delta.
      send("message_start", {{"message",
                              {{"content", json::array()},
                               {"id", "msg_stream_" + std::to_string(base::now_unix_ms())},
                               {"model", in_.model},
                               {"role", "assistant"},
                               {"stop_reason", nullptr},
                               {"stop_sequence", nullptr},
                               {"type", "message"},
                               {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}},
                             {"type", "message_start"}});
      message_started_ = true;
    }
    open_text_block();
    // Text "Hel" then "lo" sends message_start, content_block_start and a delta for the first
    // piece, a delta alone for the second, and leaves "Hello" here.
    streamed_text_.append(text);
    send("content_block_delta",
         {{"delta", {{"text", text}, {"type", "text_delta"}}}, {"index", 0}, {"type", "content_block_delta"}});
  }

  void open_text_block() {
    if (text_block_started_) return;
    send("content_block_start",
         {{"content_block", {{"text", ""}, {"type", "text"}}}, {"index", 0}, {"type", "content_block_start"}});
    text_block_started_ = true;
  }

  // receive() has already fed the complete blocks, so a streamed answer needs only its uncut tail:
  // with 100 bytes received and 12 still buffered, the tail starts at offset 88. Feeding more
  // would count events twice.
  std::optional<json> assemble() {
    const std::string &body = body_.received();
    if (!in_.upstream.streaming) return base::try_parse_json(body);
    // The last event may end with the body instead of a blank line.
    const std::string_view rest = std::string_view(body).substr(body.size() - body_.buffered());
    // receive() checks only complete blocks, so the tail needs its own check.
    if (!base::is_valid_utf8(rest)) return std::nullopt;
    (void)assembly_.feed(rest);
    auto parsed = assembly_.finish();
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // The upstream body ended: check the answer, send what was not streamed, close.
  void finish() {
    std::optional<json> answer = assemble();
    if (!answer) {
      end_failed("上游响应无法解析");
      return;
    }
    const std::string &protocol = in_.upstream.protocol;
    // Runs before any closing frame, so an incomplete tool call ends in an error event and is
    // never presented as a tool block.
    if (Status complete = check_tool_calls_complete(*answer, protocol); !complete) {
      end_failed(complete.error());
      return;
    }
    // Responses form is the common middle step. `*answer` is read and copied, not moved, because
    // the capture takes it at the end.
    json responses;
    if (protocol == kChatCompletionsProtocol) {
      responses = build_responses_object(*answer, catalogue_);
    } else if (protocol == kAnthropicMessagesProtocol) {
      responses = map_messages_content(*answer, catalogue_);
    } else {
      responses = *answer;
    }
    json message = map_messages_response(responses);

    std::string final_text;
    auto [first, end] = content_range(message);
    // Joins all text parts, since the client sees them as one block at index 0. The loop advances
    // a copy of `first`, which is still needed for the tool calls.
    for (const json *it = first; const std::string *text = next_text_part(it, end);) final_text += *text;
    // Sent deltas cannot be taken back, so the final text must begin with them. With nothing
    // streamed this holds for any text.
    if (!std::string_view(final_text).starts_with(streamed_text_)) {
      end_failed("上游最终文本与流不一致");
      return;
    }
    if (!message_started_) {
      json opening = message;
      opening["content"] = json::array();
      opening["stop_reason"] = nullptr;
      send("message_start", {{"message", std::move(opening)}, {"type", "message_start"}});
    }
    if (!final_text.empty()) {
      open_text_block();
      // With "Hel" streamed and "Hello" final, the delta carries "lo"; equal lengths need no
      // delta.
      if (final_text.size() > streamed_text_.size()) {
        send("content_block_delta",
             {{"delta", {{"text", final_text.substr(streamed_text_.size())}, {"type", "text_delta"}}},
              {"index", 0},
              {"type", "content_block_delta"}});
      }
      send("content_block_stop", {{"index", 0}, {"type", "content_block_stop"}});
    }
    // Text occupies block 0, so two tool calls after it get 1 and 2; without text they get 0 and
    // 1.
    send_tool_blocks(first, end, final_text.empty() ? 0 : 1);

    json *record = in_.upstream.capture ? &in_.upstream.capture->record() : nullptr;
    if (record) {
      // Indexing by key throws on a JSON value that is neither an object nor null, so other values
      // are replaced first, here and for "response".
      if (!record->is_object()) *record = json::object();
      json &response = (*record)["response"];
      if (!response.is_object()) response = json::object();
      response["body"] = message;
    }
    send("message_delta", {{"delta",
                            {{"stop_reason", base::json_member_or_null(message, "stop_reason")},
                             {"stop_sequence", base::json_member_or_null(message, "stop_sequence")}}},
                           {"type", "message_delta"},
                           {"usage", base::json_member_or_null(message, "usage")}});
    send("message_stop", {{"type", "message_stop"}});
    // Waits until message_stop is sent, so the recorded client text includes it. `record` points
    // into the capture and must not be used after the reset.
    if (record) {
      (*record)["clientRawBody"] = std::move(client_text_);
      in_.upstream.capture->finish(std::move(answer));
      in_.upstream.capture.reset();
    }
    end_stream();
  }

  // No step moves `it` in the loop header because find_tool_use_part() already leaves it behind
  // the part it returns.
  void send_tool_blocks(const json *first, const json *end, std::size_t index) {
    for (const json *it = first; const json *part = find_tool_use_part(it, end); ++index) {
      json opened = *part;
      // The block opens with an empty input; the full input follows as JSON text in a single
      // delta.
      opened["input"] = json::object();
      send("content_block_start",
           {{"content_block", std::move(opened)}, {"index", index}, {"type", "content_block_start"}});
      send("content_block_delta", {{"delta",
                                    {{"partial_json", base::wire_json(base::json_member_or_null(*part, "input"))},
                                     {"type", "input_json_delta"}}},
                                   {"index", index},
                                   {"type", "content_block_delta"}});
      send("content_block_stop", {{"index", index}, {"type", "content_block_stop"}});
    }
  }

  // Can be sent before or after message_start. It ends the stream, so callers must return at once
  // and send nothing more.
  void end_failed(const std::string &message) {
    send("error", {{"error", {{"message", message}, {"type", "api_error"}}}, {"type", "error"}});
    drop_unfinished_capture(in_.upstream);
    end_stream();
  }

  ConvertedRelayInputs in_;
  ToolCatalogue catalogue_;
  SseBlockCutter body_;
  // Initialised from in_, so it too must be declared after it.
  UpstreamStreamAssembly assembly_{in_.upstream.protocol, in_.model};
  std::string streamed_text_;
  std::string client_text_;
  bool message_started_ = false;
  bool text_block_started_ = false;
};

}  // namespace

net::BodyStreamPtr relay_converted_stream(ConvertedRelayInputs inputs) {
  return std::make_unique<ConvertedRelay>(std::move(inputs));
}

const json *find_tool_use_part(const json *&it, const json *end) {
  for (; it != end; ++it) {
    // Returns the current part and leaves the cursor on the next one, so repeated calls visit each
    // match once.
    if (base::json_text_member(*it, "type") == "tool_use") return it++;
  }
  return nullptr;
}

const std::string *next_text_part(const json *&it, const json *end) {
  for (; it != end; ++it) {
    if (base::json_text_member(*it, "type") != "text") continue;
    const json *text = base::json_member(*it, "text");
    if (text && text->is_string()) {
      ++it;
      return &text->get_ref<const std::string &>();
    }
  }
  return nullptr;
}

}  // namespace tessary::dialects
