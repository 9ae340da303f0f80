/*
 * Follows the answer of one exchange and leaves the matching entry in the registry.
 * begin_tool_wait builds the prototype, settles older entries and returns the tracker;
 * settle_answered_tool_calls has to run before the answer is recorded, as it adds the model digest
 * to the prototype. The observe methods register a running entry at the first sign of a call and
 * hand the final answer to record_tool_calls, which reads every dialect as Responses items.
 * `registered_` and `finished_` steer all of this: once finished, further events change nothing.
 */
#include "gateway/tool_wait_tracker.hpp"

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "dialects/messages_answers.hpp"
#include "dialects/protocol.hpp"
#include "dialects/responses_emitter.hpp"
#include "dialects/stream_parser.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

constexpr std::string_view kGemini = dialects::kGeminiClient;

const json &array_member(const json &object, std::string_view name) {
  // The shared empty array is static, so the returned reference stays valid and callers can loop
  // without testing for a missing or mistyped member.
  static const json kEmpty = json::array();
  const json *member = base::json_member(object, name);
  return member != nullptr && member->is_array() ? *member : kEmpty;
}

const json &gemini_parts(const json &candidate) {
  return array_member(base::json_member_or_null(candidate, "content"), "parts");
}

bool gemini_has_call(const json &chunk) {
  for (const json &candidate : array_member(chunk, "candidates"))
    for (const json &part : gemini_parts(candidate))
      if (base::json_member(part, "functionCall") != nullptr) return true;
  return false;
}

// The first "finishReason" text of a Gemini chunk, "" when none.
std::string_view gemini_finish_reason(const json &chunk) {
  for (const json &candidate : array_member(chunk, "candidates"))
    if (auto reason = base::json_text_member(candidate, "finishReason"); !reason.empty()) return reason;
  return {};
}

bool chat_delta_has_calls(const json &chunk) {
  for (const json &choice : array_member(chunk, "choices"))
    if (base::json_member(base::json_member(choice, "delta"), "tool_calls") != nullptr) return true;
  return false;
}

// Serves stream chunks and whole answers alike; in a stream, "" means that this chunk does not end
// the answer.
std::string_view chat_finish_reason(const json &answer) {
  for (const json &choice : array_member(answer, "choices"))
    if (auto reason = base::json_text_member(choice, "finish_reason"); !reason.empty()) return reason;
  return {};
}

// Whether a collected answer asks for tool calls.
bool body_has_calls(std::string_view protocol, const json &answer) {
  if (protocol == dialects::kResponsesProtocol) {
    for (const json &item : array_member(answer, "output"))
      if (is_tool_call_type(base::json_text_member(item, "type"))) return true;
  } else if (protocol == dialects::kAnthropicMessagesProtocol) {
    for (const json &block : array_member(answer, "content"))
      if (base::json_text_member(block, "type") == "tool_use") return true;
  } else if (protocol == dialects::kChatCompletionsProtocol) {
    for (const json &choice : array_member(answer, "choices")) {
      const json *calls = base::json_member(base::json_member(choice, "message"), "tool_calls");
      // An empty "tool_calls" list, or one that is not an array, is no request for tools.
      if (calls != nullptr && calls->is_array() && !calls->empty()) return true;
    }
  } else if (protocol == kGemini) {
    return gemini_has_call(answer);
  }
  return false;
}

// Whether one streamed event shows that the answer is asking for a tool call.
bool event_shows_call(std::string_view protocol, const json &event) {
  const std::string_view type = base::json_text_member(event, "type");
  if (protocol == dialects::kResponsesProtocol) {
    // For item events the item's type decides, so an added message item gives false. The argument
    // deltas further down count on their own, without a look at the item they belong to.
    if (type == "response.output_item.added" || type == "response.output_item.done")
      return is_tool_call_type(base::json_text_member(base::json_member_or_null(event, "item"), "type"));
    return type == "response.function_call_arguments.delta" || type == "response.custom_tool_call_input.delta";
  }
  if (protocol == dialects::kAnthropicMessagesProtocol) {
    if (type == "content_block_start")
      return base::json_text_member(base::json_member_or_null(event, "content_block"), "type") == "tool_use";
    return type == "content_block_delta" &&
           base::json_text_member(base::json_member_or_null(event, "delta"), "type") == "input_json_delta";
  }
  if (protocol == dialects::kChatCompletionsProtocol) return chat_delta_has_calls(event);
  if (protocol == kGemini) return gemini_has_call(event);
  return false;
}

// A Gemini answer's function calls as Responses items; a call keeps the id the gateway
// gave it on the way to the client, so that the client's next request names it.
json gemini_as_responses(const json &answer) {
  json output = json::array();
  for (const json &candidate : array_member(answer, "candidates")) {
    for (const json &part : gemini_parts(candidate)) {
      const json *call = base::json_member(part, "functionCall");
      if (call == nullptr || !call->is_object()) continue;
      // The arguments become JSON text, as a Responses function_call carries a string there: args
      // {"n": 1} turn into the text of that object. Calls of all candidates end up in one list.
      output.push_back({{"type", "function_call"},
                        {"call_id", base::json_member_or_null(*call, "id")},
                        {"name", base::json_member_or_null(*call, "name")},
                        {"arguments", base::wire_json(base::json_member_or_null(*call, "args"))}});
    }
  }
  return json{{"output", std::move(output)}};
}

// The answer in the Responses form, or null when it must not be recorded: a Responses
// answer is read where it is, another one is converted into `converted`.
const json *tracked_responses_form(std::string_view protocol, const json &answer, json &converted) {
  // The result points into `answer` or `converted`, so both must outlive its use. Null leaves the
  // tracker unfinished, and a running entry is then dropped when the tracker is destroyed.
  if (!answer.is_object()) return nullptr;
  if (protocol == dialects::kResponsesProtocol) {
    if (base::json_text_member(answer, "status") != "completed") return nullptr;
    return &answer;
  }
  if (protocol == dialects::kAnthropicMessagesProtocol) {
    converted = dialects::map_messages_content(answer, {});
    return &converted;
  }
  if (protocol == dialects::kChatCompletionsProtocol) {
    // Only these two reasons, an answer cut short or withheld, rule a chat answer out; "stop",
    // "tool_calls" and a missing reason pass.
    const std::string_view reason = chat_finish_reason(answer);
    if (reason == "length" || reason == "content_filter") return nullptr;
    converted = dialects::build_responses_object(answer, {});
    return &converted;
  }
  if (protocol == kGemini) {
    const std::string_view reason = gemini_finish_reason(answer);
    // The test is the reverse of the chat one: only a stop is accepted, so "MAX_TOKENS" or a
    // missing reason records nothing.
    if (reason != "STOP" && reason != "stop") return nullptr;
    converted = gemini_as_responses(answer);
    return &converted;
  }
  return nullptr;
}

std::string target_identity(const RouteTarget &target) {
  const store::Provider &p = target.provider;
  // The account id is preferred to the bearer token, so a new token for the same account keeps the
  // identity, and calls stored before the change can still be settled. The newlines below keep
  // neighbouring fields apart: "ab" with "c" differs from "a" with "bc".
  const std::string &key = p.subscription_account_id.empty() ? p.bearer_token : p.subscription_account_id;
  return base::repeated_sha256_hex(p.id + "\n" + p.base_url + "\n" + p.adapter + "\n" + key);
}

}  // namespace

GatewayToolWaitTracker::GatewayToolWaitTracker(std::string protocol, std::shared_ptr<RequestActivity> activity,
                                               std::uint64_t request_number, PendingToolWait prototype, bool untracked)
    : protocol_(std::move(protocol)),
      activity_(std::move(activity)),
      request_number_(request_number),
      prototype_(std::move(prototype)),
      untracked_(untracked) {}

GatewayToolWaitTracker::~GatewayToolWaitTracker() {
  // The finished_ test matters although drop_running spares finished entries: record_tool_calls
  // may leave a running entry on purpose, and that one must outlive the tracker.
  if (registered_ && !finished_) activity_->tool_waits().drop_running(request_number_);
}

void GatewayToolWaitTracker::finish() {
  finished_ = true;
  settled = true;
}

void GatewayToolWaitTracker::register_tool_wait() {
  if (registered_ || finished_) return;
  // Set before the insert and whatever its outcome, so a refused insert is not tried again at each
  // later event.
  registered_ = true;
  activity_->tool_waits().insert_running(request_number_, prototype_);
}

void GatewayToolWaitTracker::observe_stream_event(const json &event, std::string_view body_so_far) {
  if (finished_) return;
  if (event_shows_call(protocol_, event)) register_tool_wait();
  // Gemini calls may be spread over several chunks. They are gathered before the finish reason is
  // looked at, because the last chunk can carry a call itself.
  if (protocol_ == kGemini)
    for (const json &candidate : array_member(event, "candidates"))
      for (const json &part : gemini_parts(candidate))
        if (base::json_member(part, "functionCall") != nullptr) gemini_parts_.push_back(part);

  const std::string_view type = base::json_text_member(event, "type");
  if (protocol_ == dialects::kResponsesProtocol && dialects::is_response_completed_event(type)) {
    const json *response = base::json_member(event, "response");
    if (response != nullptr && response->is_object())
      record_tool_calls(*response);
    else
      record_parsed_stream(body_so_far);
  } else if (protocol_ == dialects::kAnthropicMessagesProtocol && type == "message_stop") {
    record_parsed_stream(body_so_far);
  } else if (protocol_ == dialects::kChatCompletionsProtocol && !chat_finish_reason(event).empty()) {
    record_parsed_stream(body_so_far);
  } else if (protocol_ == kGemini) {
    if (const std::string_view reason = gemini_finish_reason(event); !reason.empty()) {
      // The parts are copied, not moved: after a reason other than a stop the tracker is still
      // unfinished and may see more chunks. The rebuilt answer holds just what record_tool_calls
      // reads. Two chunks with one call each, the second with "STOP", give one candidate with two
      // calls.
      json parts = gemini_parts_.is_null() ? json::array() : gemini_parts_;
      json candidate = {{"content", {{"parts", std::move(parts)}}}, {"finishReason", reason}};
      record_tool_calls(json{{"candidates", json::array({std::move(candidate)})}});
    }
  }
}

void GatewayToolWaitTracker::record_parsed_stream(std::string_view body_so_far) {
  auto answer = dialects::parse_upstream_stream(base::utf8_lossy(body_so_far), protocol_, "");
  // A stream that cannot be parsed records nothing; an entry already registered stays running
  // until a later event records the answer or the tracker ends.
  if (answer.ok()) record_tool_calls(*answer);
}

void GatewayToolWaitTracker::observe_response_body(std::string_view body, const json *answer, bool truncated) {
  if (finished_) return;
  if (truncated) {
    // A truncated body cannot show whether it held a call, so the exchange counts as waiting until
    // the tracker is destroyed.
    register_tool_wait();
    return;
  }
  std::optional<json> parsed;
  if (answer == nullptr) {
    parsed = base::try_parse_json(body);
    if (!parsed) return;
    answer = &*parsed;
  }
  // Registering comes first, as the answer may be refused below: a chat answer with calls and the
  // reason "length" still waits while the exchange lasts.
  if (body_has_calls(protocol_, *answer)) register_tool_wait();
  record_tool_calls(*answer);
}

void GatewayToolWaitTracker::settle_answered_tool_calls(const json &request_body) {
  if (protocol_ != dialects::kResponsesProtocol) return;
  const std::string_view model = base::json_text_member(request_body, "model");
  if (model.empty()) return;
  // Kept even when no previous response is named, since the entry this exchange leaves carries the
  // digest and a later request must match it in settle_by_response_id.
  prototype_.model_digest = base::repeated_sha256_hex(model);
  const std::string_view previous = base::json_text_member(request_body, "previous_response_id");
  if (previous.empty()) return;
  const ToolWaitInput input = collect_tool_outputs(base::json_member_or_null(request_body, "input"));
  if (!input.digested) return;
  // The id has to be hashed the same way as the answer's "id" in record_tool_calls, or no entry
  // would ever match.
  activity_->tool_waits().settle_by_response_id(prototype_, base::sha256_hex(previous), input);
}

void GatewayToolWaitTracker::record_tool_calls(const json &answer) {
  if (finished_) return;
  json converted;
  const json *response = tracked_responses_form(protocol_, answer, converted);
  if (response == nullptr) return;
  std::vector<PendingCall> calls;
  for (const json &item : array_member(*response, "output")) {
    if (!is_tool_call_type(base::json_text_member(item, "type"))) continue;
    // One call that cannot be normalized gives up the whole answer, including the calls gathered
    // before it. As finish() is not reached, the running entry goes with the tracker.
    std::optional<json> call = normalize_tool_call_item(item);
    if (!call) {
      // A call the client cannot be matched on: it still waits while this answer runs.
      register_tool_wait();
      return;
    }
    // The fingerprint covers the normalized call, and settle_by_input compares it with that of the
    // call repeated in a later request, so both sides must be normalized alike.
    calls.push_back({std::string(base::json_text_member(*call, "call_id")), base::sha256_hex(base::wire_json(*call))});
  }
  if (untracked_) {
    // Without usable input digests, later requests could not be matched to stored calls, so a
    // running entry stands for them. Both settle methods skip running entries and finish() keeps
    // the destructor from dropping it, so it counts as 1 until it expires.
    if (!calls.empty() || registered_) register_tool_wait();
    finish();
    return;
  }
  // The answer's digest is kept only in an entry the answer leaves: one of calls, or the
  // running one of an exchange that waited; an answer without either clears its entry.
  const std::string_view id = base::json_text_member(*response, "id");
  if (!id.empty() && (registered_ || !calls.empty())) prototype_.response_id_digest = base::sha256_hex(id);
  PendingToolWaits &waits = activity_->tool_waits();
  // A call was signalled but the final answer lists none: the entry is kept as running, where
  // store_answer would remove it. With two calls the entry's weight goes from 1 to 2; with neither
  // a sign nor calls nothing is left.
  if (registered_ && calls.empty())
    waits.insert_running(request_number_, prototype_);
  else
    waits.store_answer(request_number_, prototype_, std::move(calls));
  finish();
}

std::unique_ptr<GatewayToolWaitTracker> begin_tool_wait(std::shared_ptr<RequestActivity> activity,
                                                        std::uint64_t request_number, const RouteTarget &target,
                                                        std::string_view client_name, std::string_view session_key,
                                                        const json &input, std::string_view protocol) {
  PendingToolWait prototype;
  prototype.conversation_scope = base::repeated_sha256_hex(std::string(client_name) + "\n" + std::string(session_key));
  prototype.target_identity = target_identity(target);
  prototype.session = !session_key.empty();
  const ToolWaitInput digests = collect_tool_outputs(input);
  // Digest and length must describe the same items, because settle_by_input later looks up the
  // digest at index input_length.
  prototype.input_digest = digests.prefix_digests.back();
  prototype.input_length = digests.item_count();
  const bool untracked = input.is_null() || !digests.digested;
  // Settling reads the scope, target and session set above, and has to come before the return,
  // which moves `activity` and `prototype` away.
  if (!untracked) activity->tool_waits().settle_by_input(request_number, prototype, digests);
  return std::make_unique<GatewayToolWaitTracker>(std::string(protocol), std::move(activity), request_number,
                                                  std::move(prototype), untracked);
}

}  // namespace tessary::gateway
