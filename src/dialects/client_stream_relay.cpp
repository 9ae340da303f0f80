/*
 * Pulls the Responses body piece by piece, cuts it into event blocks, and has handle_event turn
 * each parsed event into frames for one client form. Deltas go out at once and are also collected,
 * because finish compares them with the final answer and sends what is left over. Call ids already
 * sent are kept in a set shared by the streaming path and finish, which stops a call from going
 * out twice. A body that ends before finish has completed produces a failure frame.
 */
#include "dialects/client_stream_relay.hpp"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "base/utf8_text.hpp"
#include "dialects/client_answers.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/live.hpp"
#include "dialects/protocol.hpp"
#include "dialects/protocol_json.hpp"
#include "net/sse_data.hpp"

namespace tessary::dialects {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const json &response_of(const json &event) { return base::json_member_or_null(event, "response"); }

// Arguments that do not parse become null, so the call is still relayed with its id and name.
json parsed_or_null(std::string_view text) {
  auto parsed = base::try_parse_json(text);
  return parsed ? std::move(*parsed) : json(nullptr);
}

// A failure that ends the client's stream: its text and a short machine code.
struct StreamFailure {
  std::string message;
  std::string code;
};

// Failures the client may simply try again: the answer broke off rather than being
// refused.
bool is_transient(std::string_view code) {
  // Matters for the Gemini form alone, where these codes choose 503 "UNAVAILABLE" over 500
  // "INTERNAL"; the Chat form passes the code through as it is.
  return code == "upstream_stream_error" || code == "gateway_stopped" || code == "stream_incomplete";
}

// The failure an "error" or "response.failed" event (or one with an "error" member)
// reports: the error object of the event or of its response.
StreamFailure failure_of(const json &event) {
  // The search goes from the event's own error object to the one in its response, and then to the
  // event itself.
  const json *error = &base::json_member_or_null(event, "error");
  if (!error->is_object()) error = &base::json_member_or_null(response_of(event), "error");
  // With the event standing in, its "type" is the event name, such as "error", so the type
  // fallback below is skipped and the code may end as "upstream_error".
  if (!error->is_object()) error = &event;
  StreamFailure failure;
  failure.message = std::string(base::json_text_member(*error, "message"));
  if (failure.message.empty()) failure.message = kUpstreamErrorTaskIncomplete;
  const json &code = base::json_member_or_null(*error, "code");
  if (code.is_string() && !code.get_ref<const std::string &>().empty()) {
    failure.code = code.get<std::string>();
  } else if (code.is_number_integer()) {
    // A numeric code is kept as its JSON text: 429 becomes "429".
    failure.code = base::wire_json(code);
  } else if (std::string_view type = base::json_text_member(*error, "type"); error != &event && !type.empty()) {
    failure.code = std::string(type);  // our own failed events name the failure there
  } else {
    failure.code = "upstream_error";
  }
  return failure;
}

// The failure as the client's own stream reader recognises an error: Chat clients an
// "error" object with "message", "type" and "code"; Gemini clients one with a numeric
// "code", "message" and "status" (their readers raise only on a numeric code).
json client_error(const StreamFailure &failure, bool gemini) {
  if (!gemini) return {{"error", {{"code", failure.code}, {"message", failure.message}, {"type", "upstream_error"}}}};
  // For example, "stream_incomplete" gives 503 and "UNAVAILABLE", while "stream_mismatch" gives
  // 500 and "INTERNAL".
  const bool transient = is_transient(failure.code);
  return {{"error",
           {{"code", transient ? 503 : 500},
            {"message", failure.message},
            {"status", transient ? "UNAVAILABLE" : "INTERNAL"}}}};
}

// State for one client stream. The members record what the client has already seen, so each frame
// has to be sent through the helpers that update them.
class ClientStreamRelay final : public RelayStream {
 public:
  // The creation time is taken once, in seconds, so that the Chat chunks built here carry the same
  // value.
  ClientStreamRelay(std::string client_label, net::BodyStreamPtr inner)
      : gemini_(client_label == kGeminiClient), inner_(std::move(inner)), created_(base::now_unix_ms() / 1000) {}

 private:
  asio::awaitable<void> advance() override {
    std::optional<net::BodyChunk> piece = co_await inner_->next();
    if (!piece) {
      // finish does not end the stream itself, so a completed answer also arrives here, with
      // finished_ set, and ends without a failure frame.
      if (!finished_) send_failure({kClientStreamIncomplete, "stream_incomplete"});
      end_stream();
      co_return;
    }
    if (!piece->ok()) {
      end_with_error(piece->error());
      co_return;
    }
    // A block may span several pieces; the cutter holds the unfinished tail until the next call.
    blocks_.append(piece->value());
    // Checked before cutting, so complete blocks that still wait in the buffer count towards the
    // limit too.
    if (blocks_.buffered() > kRelayBodyLimit) {
      end_with_error("响应帧超过上限");
      co_return;
    }
    // A failure event ends the stream in the middle of a piece; blocks after it must not produce
    // further frames.
    while (!ended()) {
      auto block = blocks_.next_block();
      if (!block) break;
      // Blocks whose joined data is not JSON, such as a closing "[DONE]", are skipped without an
      // error.
      auto event = base::try_parse_json(net::joined_sse_data_lines(base::utf8_lossy(*block)));
      if (event) handle_event(*event);
    }
  }

  void handle_event(const json &event) {
    const json &response = response_of(event);
    const json *id = base::json_member(response, "id");
    // Full response events carry the id inside "response", others may carry "response_id". The
    // last one seen is kept, so a delta that has neither still goes out under the right chunk id.
    if (id == nullptr || !id->is_string()) id = base::json_member(event, "response_id");
    if (id && id->is_string()) chunk_id_ = id->get<std::string>();
    if (const json *model = base::json_member(response, "model"); model && model->is_string()) model_ = *model;

    std::string_view type = base::json_text_member(event, "type");
    // An "error" member that is present but null does not make the event a failure.
    if (type == "error" || type == "response.failed" || !base::json_member_or_null(event, "error").is_null()) {
      send_failure(failure_of(event));
      end_stream();
      return;
    }
    // An incomplete answer is finished like a completed one; the difference reaches the client
    // through the converted final answer.
    if (type == "response.completed" || type == "response.incomplete") {
      finish(response);
      return;
    }
    if (type == "response.output_text.delta") {
      std::string_view delta = base::json_text_member(event, "delta");
      // Recorded along with sending: finish relies on this being exactly the text the client has
      // received.
      streamed_text_.append(delta);
      send_text(delta, false);
    } else if (type == "response.reasoning_summary_text.delta") {
      std::string_view delta = base::json_text_member(event, "delta");
      streamed_reasoning_.append(delta);
      send_text(delta, true);
    } else if (gemini_) {
      // The Gemini form sends arguments as a parsed value, so it needs the finished item, while
      // the Chat form can pass on argument fragments as they arrive.
      if (type == "response.output_item.done") relay_finished_call(base::json_member_or_null(event, "item"));
    } else if (type == "response.output_item.added") {
      announce_call(base::json_member_or_null(event, "item"));
    } else if (type == "response.function_call_arguments.delta") {
      auto index = tool_indexes_.find(base::json_member_or_null(event, "item_id"));
      // Fragments of a call that was not announced are dropped; if the final answer holds that
      // call, finish sends it whole.
      if (index == tool_indexes_.end()) return;
      send_chat_delta(
          {{"tool_calls", json::array({{{"function", {{"arguments", base::json_member_or_null(event, "delta")}}},
                                        {"index", index->second}}})}});
    }
  }

  void send_gemini_part(json part) {
    push_frame(net::sse_data_frame(
        {{"candidates", json::array({{{"content", {{"parts", json::array({std::move(part)})}, {"role", "model"}}},
                                      {"index", 0}}})}}));
  }

  void send_chat_delta(json delta) {
    // "finish_reason" stays null here; the closing chunk in finish supplies it.
    push_frame(net::sse_data_frame(
        {{"choices", json::array({{{"delta", with_role(std::move(delta))}, {"finish_reason", nullptr}, {"index", 0}}})},
         {"created", created_},
         {"id", chunk_id_},
         {"model", model_},
         {"object", "chat.completion.chunk"}}));
  }

  // The first chunk of the choice names its role, as a Chat client's stream reader
  // requires; later ones do not repeat it.
  json with_role(json delta) {
    if (!role_sent_) {
      delta["role"] = "assistant";
      role_sent_ = true;
    }
    return delta;
  }

  void send_text(std::string_view text, bool reasoning) {
    if (gemini_) {
      json part = {{"text", text}};
      // The Gemini form marks reasoning with a flag on an ordinary text part, the Chat form with a
      // separate member.
      if (reasoning) part["thought"] = true;
      send_gemini_part(std::move(part));
    } else {
      send_chat_delta({{reasoning ? "reasoning_content" : "content", text}});
    }
  }

  void send_failure(const StreamFailure &failure) { push_frame(net::sse_data_frame(client_error(failure, gemini_))); }

  // Gemini: a function call goes out once its item is done.
  void relay_finished_call(const json &item) {
    if (base::json_text_member(item, "type") != "function_call") return;
    const json &call_id = base::json_member_or_null(item, "call_id");
    // The insert both tests and records the id, so a repeated item, or the same call in the final
    // answer, is not sent again.
    if (!sent_calls_.insert(call_id).second) return;
    send_gemini_part({{"functionCall",
                       {{"args", parsed_or_null(base::json_text_member(item, "arguments"))},
                        {"id", call_id},
                        {"name", base::json_member_or_null(item, "name")}}}});
  }

  // Chat: a function call is announced when its item is added; its arguments follow.
  void announce_call(const json &item) {
    if (base::json_text_member(item, "type") != "function_call") return;
    const std::uint64_t index = next_tool_index_++;
    // Keyed by the item id, because argument deltas refer to that one; the client is given the
    // call id instead. Two calls added in turn get indexes 0 and 1.
    tool_indexes_[base::json_member_or_null(item, "id")] = index;
    const json &call_id = base::json_member_or_null(item, "call_id");
    sent_calls_.insert(call_id);
    // Arguments start as an empty string to which the client appends the fragments that follow.
    send_chat_delta(
        {{"tool_calls",
          json::array({{{"function", {{"arguments", ""}, {"name", base::json_member_or_null(item, "name")}}},
                        {"id", call_id},
                        {"index", index},
                        {"type", "function"}}})}});
  }

  // A terminal event: send what the stream has not shown yet, then the endings.
  void finish(const json &response) {
    // The Chat form is built for Gemini clients as well, since the comparison below reads its
    // "content", "reasoning_content" and "tool_calls" members.
    const json answer = convert_response_for_client(response, kChatCompletionsProtocol);
    const json *choices = base::json_member(answer, "choices");
    const json &choice =
        choices && choices->is_array() && !choices->empty() ? (*choices)[0] : base::json_member_or_null(answer, "");
    const json &message = base::json_member_or_null(choice, "message");

    const std::pair<const char *, const std::string *> shown[] = {{"content", &streamed_text_},
                                                                  {"reasoning_content", &streamed_reasoning_}};
    for (const auto &[member, streamed] : shown) {
      std::string_view final_text = base::json_text_member(message, member);
      // Text already sent cannot be taken back, so the final text must begin with it. After "Hel",
      // a final "Hello" sends "lo", but a final "Help" after "Hello" is a mismatch. With nothing
      // streamed, the whole final text goes out.
      if (!final_text.starts_with(*streamed)) {
        send_failure({kClientStreamMismatch, "stream_mismatch"});
        end_stream();
        return;
      }
      if (final_text.size() > streamed->size()) {
        send_text(final_text.substr(streamed->size()), member == std::string_view("reasoning_content"));
      }
    }

    const json *calls = base::json_member(message, "tool_calls");
    if (calls && calls->is_array()) {
      for (const json &call : *calls) send_final_only_call(call);
    }

    if (gemini_) {
      json last = convert_response_for_client(response, kGeminiClient);
      // Looked up first, because operator[] on a mutable object would add the missing member to
      // the frame. The parts are then emptied, as the client has already received them.
      json *candidates = base::json_member(last, "candidates") ? &last["candidates"] : nullptr;
      if (candidates && candidates->is_array() && !candidates->empty() && (*candidates)[0].is_object()) {
        (*candidates)[0]["content"]["parts"] = json::array();
      }
      push_frame(net::sse_data_frame(last));
    } else {
      const json &id = base::json_member_or_null(response, "id");
      const json &model = base::json_member_or_null(response, "model");
      // An answer without text or calls has sent no chunk yet, so this closing one may be the
      // chunk that names the role.
      push_frame(net::sse_data_frame(
          {{"choices", json::array({{{"delta", with_role(json::object())},
                                     {"finish_reason", base::json_member_or_null(choice, "finish_reason")},
                                     {"index", 0}}})},
           {"created", created_},
           {"id", id},
           {"model", model},
           {"object", "chat.completion.chunk"}}));
      // Usage travels in a chunk of its own with an empty choices list, after the finish reason
      // and before the end marker.
      push_frame(net::sse_data_frame({{"choices", json::array()},
                                      {"created", created_},
                                      {"id", id},
                                      {"model", model},
                                      {"object", "chat.completion.chunk"},
                                      {"usage", base::json_member_or_null(answer, "usage")}}));
      push_frame("data: [DONE]\n\n");
    }
    // Not reached on a mismatch, which has already sent its failure and ended the stream.
    finished_ = true;
  }

  // A tool call that only the final answer holds. Each gets its own index, after the
  // calls already indexed, so that a Chat client never merges two of them.
  void send_final_only_call(const json &call) {
    const json &call_id = base::json_member_or_null(call, "id");
    // Compared with the call ids recorded while streaming, so a call the client has seen is
    // skipped here.
    if (!sent_calls_.insert(call_id).second) return;
    const json &function = base::json_member_or_null(call, "function");
    if (gemini_) {
      send_gemini_part({{"functionCall",
                         {{"args", parsed_or_null(base::json_text_member(function, "arguments"))},
                          {"id", call_id},
                          {"name", base::json_member_or_null(function, "name")}}}});
      return;
    }
    json indexed = call;
    // Continues the count of announced calls: after indexes 0 and 1, the first call found only
    // here gets 2.
    if (indexed.is_object()) indexed["index"] = next_tool_index_++;
    send_chat_delta({{"tool_calls", json::array({std::move(indexed)})}});
  }

  bool gemini_;
  net::BodyStreamPtr inner_;
  std::uint64_t created_;
  SseBlockCutter blocks_;
  // Stands in until an event brings a response id.
  std::string chunk_id_ = "tsy-stream";
  json model_ = nullptr;
  // The text sent so far, and below it the reasoning; each must stay a prefix of its final
  // counterpart.
  std::string streamed_text_;
  std::string streamed_reasoning_;
  // Chat form: output item id -> tool-call index, in order of first sight.
  std::map<json, std::uint64_t> tool_indexes_;
  std::uint64_t next_tool_index_ = 0;
  // Call ids sent in either form, while streaming or from the final answer.
  std::set<json> sent_calls_;
  bool finished_ = false;
  bool role_sent_ = false;
};

}  // namespace

// The relay takes ownership of the body and reads it to its end or to the first failure.
net::BodyStreamPtr relay_client_stream(std::string client_label, net::BodyStreamPtr responses_body) {
  return std::make_unique<ClientStreamRelay>(std::move(client_label), std::move(responses_body));
}

}  // namespace tessary::dialects
