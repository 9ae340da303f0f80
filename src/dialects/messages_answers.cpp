/*
 * Checks finished upstream answers and converts them between the Messages and Responses forms. A
 * Messages answer is first rewritten as a Chat answer, so that build_responses_object makes the
 * output items for both dialects; usage and signed thinking are then added from the original. In
 * the other direction, message texts and tool calls of a Responses object become content blocks,
 * and emit_messages_sse replays such an answer as a Messages event stream. The conversions
 * themselves refuse nothing, so check_tool_calls_complete has to run before them. The functions
 * share no state and leave their input unchanged.
 */
#include "dialects/messages_answers.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/normalised_usage.hpp"
#include "dialects/protocol.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/responses_emitter.hpp"
#include "dialects/sse.hpp"
#include "dialects/thinking_blocks.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Cut text such as {"a": fails to parse, and so does empty text, while "[]" parses but is no
// object. Each of them makes a tool call incomplete.
bool parses_as_object(std::string_view text) {
  auto parsed = base::try_parse_json(text);
  return parsed && parsed->is_object();
}

Status check_chat_answer(const json &answer) {
  const json &choice = first_chat_choice(answer);
  // A finish_reason that is missing or not among the known words means that the answer did not end
  // properly. Only the first choice is judged.
  if (!is_chat_finish_reason(base::json_text_member(choice, "finish_reason"))) {
    return fail(kUpstreamAnswerIncomplete);
  }
  const json &calls = base::json_member_or_null(base::json_member_or_null(choice, "message"), "tool_calls");
  for (const json &call : ContentParts(calls)) {
    const json &function = base::json_member_or_null(call, "function");
    // One call without an id, a name or whole arguments refuses the entire answer, its text
    // included, so a client is never handed part of a set of calls.
    if (base::json_text_member(call, "id").empty() || base::json_text_member(function, "name").empty() ||
        !parses_as_object(base::json_text_member(function, "arguments"))) {
      return fail(kToolCallIncompleteNotRun);
    }
  }
  return ok_status();
}

Status check_messages_answer(const json &answer) {
  // Only a missing reason counts as unfinished. An unfamiliar word passes here and is judged by
  // response_completed_normally.
  if (base::json_member_or_null(answer, "stop_reason").is_null()) return fail(kUpstreamAnswerIncomplete);
  for (const json &block : ContentParts(base::json_member_or_null(answer, "content"))) {
    if (base::json_text_member(block, "type") != "tool_use") continue;
    if (base::json_text_member(block, "id").empty() || base::json_text_member(block, "name").empty() ||
        !base::json_member_or_null(block, "input").is_object()) {
      return fail(kToolCallIncomplete);
    }
  }
  return ok_status();
}

// Only function_call items are tested, because the input of a custom call is free text and need
// not be JSON. The status of the response is left to response_completed_normally.
Status check_responses_answer(const json &answer) {
  for (const json &item : ContentParts(base::json_member_or_null(answer, "output"))) {
    if (base::json_text_member(item, "type") != "function_call") continue;
    if (!parses_as_object(base::json_text_member(item, "arguments"))) return fail(kToolArgumentsJsonIncomplete);
  }
  return ok_status();
}

}  // namespace

bool is_chat_finish_reason(std::string_view reason) {
  return reason == "stop" || reason == "tool_calls" || reason == "length" || reason == "content_filter" ||
         reason == "function_call";
}

Status check_tool_calls_complete(const json &answer, std::string_view protocol) {
  // Tested before the dialect rules, so an error object wins over content that looks complete. The
  // "error": null of an ordinary Responses object does not count.
  if (base::json_member_or_null(answer, "error").is_object()) return fail(kUpstreamErrorTaskIncomplete);
  if (protocol == kChatCompletionsProtocol) return check_chat_answer(answer);
  if (protocol == kAnthropicMessagesProtocol) return check_messages_answer(answer);
  return check_responses_answer(answer);
}

bool response_completed_normally(std::string_view protocol, const json &answer) {
  if (!check_tool_calls_complete(answer, protocol).ok()) return false;
  if (protocol == kChatCompletionsProtocol) {
    const json *choices = base::json_member(answer, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return false;
    std::string_view reason = base::json_text_member((*choices)[0], "finish_reason");
    // "content_filter" ends an answer and so passes the check above, but it is no normal end.
    // "length" stays normal, like "max_tokens" below.
    return is_chat_finish_reason(reason) && reason != "content_filter";
  }
  if (protocol == kAnthropicMessagesProtocol) {
    std::string_view reason = base::json_text_member(answer, "stop_reason");
    // Reasons outside this list, such as "refusal", pass the completeness check and give false
    // here.
    return reason == "end_turn" || reason == "max_tokens" || reason == "tool_use" || reason == "stop_sequence";
  }
  const json *output = base::json_member(answer, "output");
  // A Responses answer cut short has the status "incomplete" and gives false, although its tool
  // calls may have passed the check.
  return base::json_text_member(answer, "status") == "completed" && output && output->is_array() && !output->empty();
}

namespace {

// The answer's signed thinking goes with its reasoning item (one without text is made
// for it), so that a client that sends the item back hands the blocks back too.
void carry_signed_thinking(json &response, const json &content) {
  const json blocks = signed_thinking_blocks(content);
  if (blocks.empty()) return;
  json &output = response["output"];
  for (json &item : output) {
    if (base::json_text_member(item, "type") != "reasoning") continue;
    // The blocks go into the first reasoning item as one sealed value, and returning here keeps
    // them out of any later one.
    item["encrypted_content"] = seal_thinking_blocks(blocks);
    return;
  }
  // With no reasoning item to carry them, the blocks get one of their own at the front, before the
  // texts and calls they led to. A response id "resp_1" gives the item id "rs_resp_1".
  output.insert(output.begin(), json{{"encrypted_content", seal_thinking_blocks(blocks)},
                                     {"id", "rs_" + std::string(base::json_text_member(response, "id"))},
                                     {"summary", json::array()},
                                     {"type", "reasoning"}});
}

}  // namespace

// Text blocks are joined into one string without separators, thinking blocks likewise, and tool
// calls are listed apart. The place of a text between two calls is therefore not kept.
json map_messages_content(const json &messages_answer, const ToolCatalogue &catalogue) {
  std::string text;
  std::string reasoning;
  json tool_calls = json::array();
  for (const json &block : ContentParts(base::json_member_or_null(messages_answer, "content"))) {
    std::string_view type = base::json_text_member(block, "type");
    if (type == "text") {
      text += base::json_text_member(block, "text");
    } else if (type == "thinking") {
      reasoning += base::json_text_member(block, "thinking");
    } else if (type == "tool_use") {
      const json *input = base::json_member(block, "input");
      // Chat carries arguments as JSON text, so the object {"a":1} becomes a string with that
      // content. A block without an input gives the text "null", which check_tool_calls_complete
      // would have refused earlier.
      tool_calls.push_back({{"function",
                             {{"arguments", input ? base::wire_json(*input) : std::string("null")},
                              {"name", base::json_member_or_null(block, "name")}}},
                            {"id", base::json_member_or_null(block, "id")},
                            {"type", "function"}});
    }
  }
  // Only "max_tokens" becomes "length". The other reasons, "tool_use" among them, become "stop".
  const bool truncated = base::json_text_member(messages_answer, "stop_reason") == "max_tokens";
  json chat_answer = {{"choices", json::array({{{"finish_reason", truncated ? "length" : "stop"},
                                                {"message",
                                                 {{"content", std::move(text)},
                                                  {"reasoning_content", std::move(reasoning)},
                                                  {"tool_calls", std::move(tool_calls)}}}}})},
                      {"id", base::json_member_or_null(messages_answer, "id")},
                      {"model", base::json_member_or_null(messages_answer, "model")}};
  json response = build_responses_object(chat_answer, catalogue);
  // The intermediate Chat answer has no usage, so the figures are read from the Messages answer
  // itself.
  response["usage"] = map_usage_fields(messages_answer, "messages");
  // Has to follow build_responses_object, because it looks for a reasoning item in the finished
  // output and uses the response id.
  carry_signed_thinking(response, base::json_member_or_null(messages_answer, "content"));
  return response;
}

namespace {

// A Messages input must be an object, so the free text of a custom call is wrapped: "ls" becomes
// {"input":"ls"}. Function arguments that do not parse become an empty object.
json tool_use_block(const json &item, bool custom) {
  json input;
  if (custom) {
    input = {{"input", base::json_member_or_null(item, "input")}};
  } else {
    auto parsed = base::try_parse_json(base::json_text_member(item, "arguments"));
    input = parsed ? std::move(*parsed) : json::object();
  }
  return {{"id", base::json_member_or_null(item, "call_id")},
          {"input", std::move(input)},
          {"name", base::json_member_or_null(item, "name")},
          {"type", "tool_use"}};
}

// The Messages usage object of a Responses response, or null when it has no usage.
json messages_usage(const json &response) {
  const UsageFigures usage = extract_usage_figures(response, kResponsesProtocol);
  const auto count_or_zero = [](const std::optional<std::uint64_t> &count) { return json(count.value_or(0)); };
  // An unknown output count stays null, whereas unknown input and cache counts are reported as 0.
  const auto count_or_null = [](const std::optional<std::uint64_t> &count) {
    return count ? json(*count) : json(nullptr);
  };
  json result = nullptr;
  if (base::json_member_or_null(response, "usage").is_object()) {
    result = {{"cache_creation_input_tokens", count_or_zero(usage.cache_creation_tokens)},
              {"cache_read_input_tokens", count_or_zero(usage.cache_read_tokens)},
              {"input_tokens", count_or_zero(usage.input_uncached_tokens)},
              {"output_tokens", count_or_null(usage.output_tokens)}};
  }
  // A keyed assignment turns a null JSON value into an object, so this write and the next also
  // work when the block above left `result` null.
  if (usage.cache_creation_5m_tokens || usage.cache_creation_1h_tokens) {
    result["cache_creation"] = {{"ephemeral_1h_input_tokens", count_or_null(usage.cache_creation_1h_tokens)},
                                {"ephemeral_5m_input_tokens", count_or_null(usage.cache_creation_5m_tokens)}};
  }
  if (usage.reasoning_tokens) result["output_tokens_details"] = {{"thinking_tokens", *usage.reasoning_tokens}};
  return result;
}

}  // namespace

json map_messages_response(const json &response) {
  json content = json::array();
  bool used_tool = false;
  // Only messages and tool calls have a counterpart here; other items, such as reasoning, are
  // passed over.
  for (const json &item : ContentParts(base::json_member_or_null(response, "output"))) {
    std::string_view type = base::json_text_member(item, "type");
    if (type == "message") {
      for (const json &part : ContentParts(base::json_member_or_null(item, "content"))) {
        if (base::json_text_member(part, "type") != "output_text") continue;
        content.push_back({{"text", base::json_member_or_null(part, "text")}, {"type", "text"}});
      }
    } else if (type == "function_call" || type == "custom_tool_call") {
      content.push_back(tool_use_block(item, type == "custom_tool_call"));
      used_tool = true;
    }
  }
  // A tool call outranks the status: a response that is "incomplete" but holds a call gives
  // "tool_use", and without the call it gives "max_tokens".
  const char *stop_reason = used_tool                                                    ? "tool_use"
                            : base::json_text_member(response, "status") == "incomplete" ? "max_tokens"
                                                                                         : "end_turn";
  return {{"content", std::move(content)},
          {"id", "msg_" + std::string(base::json_text_member(response, "id"))},
          {"model", base::json_member_or_null(response, "model")},
          {"role", "assistant"},
          {"stop_reason", stop_reason},
          {"stop_sequence", nullptr},
          {"type", "message"},
          {"usage", messages_usage(response)}};
}

namespace {

// The frame name and the payload's "type" come from the same argument, so they cannot differ. The
// payload must be an object.
void write_event(std::string &out, const char *type, json payload) {
  payload["type"] = type;
  out += sse_frame(type, std::move(payload));
}

// The opening event shows the block with its text or input emptied, because a client adds the
// following delta to it and would otherwise hold the content twice.
json announced_block(const json &block) {
  json copy = block;
  std::string_view type = base::json_text_member(block, "type");
  if (type == "text") copy["text"] = "";
  if (type == "tool_use") copy["input"] = json::object();
  return copy;
}

// A tool input goes out as JSON text in a single fragment. Any other block is sent as text, which
// suits answers from map_messages_response, whose blocks are text or tool_use.
json block_delta(const json &block) {
  if (base::json_text_member(block, "type") == "tool_use") {
    return {{"partial_json", base::wire_json(base::json_member_or_null(block, "input"))}, {"type", "input_json_delta"}};
  }
  return {{"text", base::json_member_or_null(block, "text")}, {"type", "text_delta"}};
}

}  // namespace

std::string emit_messages_sse(const json &answer) {
  std::string out;
  json opening = answer;
  // Content and stop reason are blanked because later events deliver them. The other members,
  // usage included, are sent here as the answer has them.
  opening["content"] = json::array();
  opening["stop_reason"] = nullptr;
  write_event(out, "message_start", {{"message", std::move(opening)}});

  std::size_t index = 0;
  for (const json &block : ContentParts(base::json_member_or_null(answer, "content"))) {
    write_event(out, "content_block_start", {{"content_block", announced_block(block)}, {"index", index}});
    write_event(out, "content_block_delta", {{"delta", block_delta(block)}, {"index", index}});
    write_event(out, "content_block_stop", {{"index", index}});
    ++index;
  }

  // The stop reason and the output count follow the last block, and message_stop closes the stream
  // even when the answer had no blocks.
  write_event(
      out, "message_delta",
      {{"delta",
        {{"stop_reason", base::json_member_or_null(answer, "stop_reason")},
         {"stop_sequence", base::json_member_or_null(answer, "stop_sequence")}}},
       {"usage",
        {{"output_tokens", base::json_member_or_null(base::json_member_or_null(answer, "usage"), "output_tokens")}}}});
  write_event(out, "message_stop", json::object());
  return out;
}

}  // namespace tessary::dialects
