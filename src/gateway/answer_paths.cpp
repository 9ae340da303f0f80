#include "gateway/answer_paths.hpp"

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "dialects/compaction_checkpoint.hpp"
#include "dialects/continuation_writer.hpp"
#include "dialects/messages_answers.hpp"
#include "dialects/responses_emitter.hpp"
#include "dialects/stream_parser.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/grok_subscription.hpp"

namespace tessary::gateway {

using nlohmann::json;
namespace asio = boost::asio;

namespace {

// A whole JSON answer; the reader's own message stays out of what the client reads.
Result<json> parsed_answer(std::string_view text) {
  std::optional<json> parsed = base::try_parse_json(text);
  if (!parsed) return fail(std::string(kUpstreamAnswerUnparsable));
  return std::move(*parsed);
}

// The text of the first output message, its text parts joined; nothing without one.
std::optional<std::string> first_message_text(const json &response) {
  const json *output = base::json_member(response, "output");
  if (output == nullptr || !output->is_array()) return std::nullopt;
  for (const json &item : *output) {
    if (base::json_text_member(item, "type") != "message") continue;
    std::string text;
    const json *content = base::json_member(item, "content");
    if (content != nullptr && content->is_string()) return content->get<std::string>();
    if (content != nullptr && content->is_array())
      for (const json &part : *content)
        if (const json *piece = base::json_member(part, "text"); piece != nullptr && piece->is_string())
          text += piece->get_ref<const std::string &>();
    return text;
  }
  return std::nullopt;
}

// The upstream answer converted to the Responses form; nothing when it is in that form.
std::optional<json> converted_to_responses(const json &upstream, std::string_view protocol,
                                           const std::optional<dialects::ToolCatalogue> &tools) {
  static const dialects::ToolCatalogue kNoTools;
  const dialects::ToolCatalogue &catalogue = tools ? *tools : kNoTools;
  if (protocol == "chat-completions") return dialects::build_responses_object(upstream, catalogue);
  if (protocol == "anthropic-messages") return dialects::map_messages_content(upstream, catalogue);
  return std::nullopt;
}

// Finishes the exchange's capture with the upstream answer when the scope ends.
struct FinishOnExit {
  FinishOnExit(std::unique_ptr<trace::TraceCapture> &c, std::optional<json> a) : capture(c), answer(std::move(a)) {}
  std::unique_ptr<trace::TraceCapture> &capture;
  std::optional<json> answer;
  FinishOnExit(const FinishOnExit &) = delete;
  FinishOnExit &operator=(const FinishOnExit &) = delete;
  ~FinishOnExit() {
    if (capture) capture->finish(std::move(answer));
    capture.reset();
  }
};

}  // namespace

Result<json> compaction_result(const json &response, std::string_view model) {
  std::optional<std::string> summary = first_message_text(response);
  if (!summary || base::trim_ascii(*summary).empty()) return fail(std::string(kNoCompactionSummary));
  const std::string ms = std::to_string(base::now_unix_ms());
  json item = {{"id", "ci_" + ms},
               {"type", "compaction"},
               {"encrypted_content", dialects::encode_compaction_checkpoint(*summary)}};
  return json{{"id", "cmp_" + ms},
              {"object", "response.compaction"},
              {"created_at", base::now_unix_ms() / 1000},
              {"output", json::array({std::move(item)})},
              {"usage", base::json_member_or_null(response, "usage")},
              {"model", std::string(model)}};
}

namespace {

// A collected answer sent whole as its compact text. The request's client-side capture
// takes the value as built, so that the text is not parsed again once it has passed.
GatewayResponse whole_json_answer(CollectedAnswer &in, json answer) {
  std::string wire = base::wire_json(answer);
  if (in.client_capture) trace::expect_client_answer(*in.client_capture, std::move(answer), wire.size());
  return fixed_response(200, "application/json", std::move(wire));
}

// The whole answer text parsed, checked and converted for the client. It runs outside
// the coroutine that reads the text: a coroutine keeps every local in its frame, and a
// frame above 1 KB is a fresh heap block per request, where a smaller one is reused.
GatewayResponse converted_answer(CollectedAnswer &in, const std::string &text) {
  const ForwardValues &v = in.values;
  const std::string model = in.prepared.sent_model();
  Result<json> upstream =
      in.event_stream ? dialects::parse_upstream_stream(text, v.upstream_protocol, model) : parsed_answer(text);
  if (!upstream.ok()) {
    FinishOnExit finish{in.capture, std::nullopt};
    return error_answer(502, v.client_label, upstream.error());
  }
  // The record is finished on the way out, once a refused continuation could be noted in
  // it; it keeps the answer as it came, which the conversion below only reads.
  FinishOnExit finish{in.capture, std::move(*upstream)};
  const json &received = *finish.answer;
  if (Status complete = dialects::check_tool_calls_complete(received, v.upstream_protocol); !complete.ok())
    return error_answer(502, v.client_label, complete.error());
  if (v.subscription && v.upstream_protocol == "responses" && base::json_text_member(received, "status") != "completed")
    return error_answer(502, v.client_label, kSubscriptionCallIncomplete);

  std::optional<json> restored;
  if (v.target->provider.subscription_account_id.starts_with(kGrokAccountPrefix) && !v.transformed &&
      in.prepared.tools) {
    restored = received;
    restore_grok_answer(*restored, *in.prepared.tools);
  }
  const json &answer = restored ? *restored : received;
  std::optional<json> converted = converted_to_responses(answer, v.upstream_protocol, in.prepared.tools);
  json response = converted ? std::move(*converted) : restored ? std::move(*restored) : received;
  if (v.compaction_emulated) {
    Result<json> compacted = compaction_result(response, model);
    if (!compacted.ok()) return error_answer(502, v.client_label, compacted.error());
    return whole_json_answer(in, std::move(*compacted));
  }
  if (in.publish) {
    ContinuationTarget &t = *in.publish;
    Result<dialects::PublishOutcome> stored = dialects::publish_continuation(
        t.data_root, t.connection, t.conversation_key, std::move(t.request), response, t.client_model);
    if (!stored.ok()) {
      dialects::log_continuation_not_stored(stored.error());
      if (in.capture) in.capture->record()["contextChanges"]["cacheWarning"] = stored.error();
    }
  }
  if (v.messages_client) response = dialects::map_messages_response(response);
  if (!v.stream_requested) return whole_json_answer(in, std::move(response));
  // A client that asked for a stream reads one, even when the upstream answered whole.
  GatewayResponse streamed = fixed_response(
      200, "text/event-stream",
      v.messages_client ? dialects::emit_messages_sse(response) : dialects::emit_responses_sse(response));
  streamed.headers.set(http::field::cache_control, "no-cache");
  return streamed;
}

}  // namespace

asio::awaitable<GatewayResponse> collected_conversion(CollectedAnswer in) {
  const ForwardValues &v = in.values;
  std::string text;
  bool too_large = false;
  bool broken = false;
  while (std::optional<net::BodyChunk> piece = co_await in.body->next()) {
    if (!piece->ok()) {
      broken = true;
      break;
    }
    if ((*piece)->size() > kCollectedAnswerLimit - text.size()) {
      too_large = true;
      break;
    }
    if (in.capture) in.capture->append(**piece);
    if (text.empty())
      text = std::move(**piece);  // most answers come in one piece
    else
      text += **piece;
  }
  in.body.reset();
  if (broken || too_large) {
    in.capture.reset();  // an interrupted exchange
    co_return error_answer(502, v.client_label, too_large ? kConvertedAnswerTooLarge : kUpstreamStreamBroken);
  }
  co_return converted_answer(in, text);
}

}  // namespace tessary::gateway
