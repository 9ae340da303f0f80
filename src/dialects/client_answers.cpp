/*
 * Rebuilds a complete Responses object in the shape a Gemini or Chat Completions client expects.
 * convert_response_for_client picks the form by label, and each form walks the "output" items
 * once, sorting them into messages, reasoning and function calls and skipping other types. Gemini
 * keeps the items as separate parts in their order, while Chat gathers them into one text, one
 * reasoning text and a list of calls. Each form has its own usage conversion, because the two
 * count reasoning tokens differently. Absent members mostly become null instead of stopping the
 * conversion.
 */
#include "dialects/client_answers.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "dialects/protocol.hpp"
#include "dialects/protocol_json.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Lets the loops below run zero times when the member is missing or not an array. The empty array
// is static because a reference to it is returned and must outlive the call.
const json &array_or_empty(const json &value, std::string_view name) {
  static const json kEmpty = json::array();
  const json *member = base::json_member(value, name);
  return (member != nullptr && member->is_array()) ? *member : kEmpty;
}

// Gives null when there is no usage object, so that unknown usage is not shown as zero tokens.
json gemini_usage(const json &usage) {
  if (!usage.is_object()) return json();
  const json &output_details = base::json_member_or_null(usage, "output_tokens_details");
  const auto reasoning = base::json_unsigned(base::json_member_or_null(output_details, "reasoning_tokens"));
  const auto output = base::json_unsigned(base::json_member_or_null(usage, "output_tokens"));
  std::uint64_t candidates = 0;
  // Output tokens include the reasoning tokens, which Gemini lists apart: output 120 with
  // reasoning 80 gives 40 candidate and 80 thought tokens. If reasoning exceeds output the result
  // is 0, as the unsigned subtraction would otherwise wrap to a huge number.
  if (output) candidates = reasoning ? (*output > *reasoning ? *output - *reasoning : 0) : *output;
  return json{{"promptTokenCount", base::json_member_or_null(usage, "input_tokens")},
              {"candidatesTokenCount", candidates},
              {"thoughtsTokenCount", reasoning.value_or(0)},
              {"totalTokenCount", base::json_member_or_null(usage, "total_tokens")},
              {"cachedContentTokenCount",
               base::json_member_or_null(base::json_member_or_null(usage, "input_tokens_details"), "cached_tokens")}};
}

json gemini_response(const json &response) {
  json parts = json::array();
  for (const auto &item : array_or_empty(response, "output")) {
    const std::string_view type = base::json_text_member(item, "type");
    if (type == "message") {
      for (const auto &entry : array_or_empty(item, "content")) {
        if (base::json_text_member(entry, "type") == "output_text") {
          parts.push_back(json{{"text", base::json_member_or_null(entry, "text")}});
        }
      }
    } else if (type == "reasoning") {
      // Reasoning summaries become text parts too; the "thought" mark is what tells them from the
      // answer's own text.
      for (const auto &entry : array_or_empty(item, "summary")) {
        parts.push_back(json{{"text", base::json_member_or_null(entry, "text")}, {"thought", true}});
      }
    } else if (type == "function_call") {
      // The arguments arrive as JSON text, but Gemini takes a JSON value, so "{\"x\":1}" becomes
      // {"x":1}. Text that does not parse gives null, and the call itself is kept.
      auto args = base::try_parse_json(base::json_text_member(item, "arguments"));
      parts.push_back(json{{"functionCall",
                            {{"id", base::json_member_or_null(item, "call_id")},
                             {"name", base::json_member_or_null(item, "name")},
                             {"args", args ? std::move(*args) : json()}}}});
    }
  }
  // Only the status decides the finish reason here, so a response with function calls also ends
  // with "STOP" unless it is incomplete.
  const bool incomplete = base::json_text_member(response, "status") == "incomplete";
  return json{{"responseId", base::json_member_or_null(response, "id")},
              {"modelVersion", base::json_member_or_null(response, "model")},
              {"candidates", json::array({json{{"index", 0},
                                               {"content", {{"role", "model"}, {"parts", std::move(parts)}}},
                                               {"finishReason", incomplete ? "MAX_TOKENS" : "STOP"}}})},
              {"usageMetadata", gemini_usage(base::json_member_or_null(response, "usage"))}};
}

// Unlike gemini_usage, the output count keeps its reasoning share: output 120 with reasoning 80
// stays 120 completion tokens, and the details objects are passed on whole under their Chat names.
json chat_usage(const json &usage) {
  if (!usage.is_object()) return json();
  return json{{"prompt_tokens", base::json_member_or_null(usage, "input_tokens")},
              {"completion_tokens", base::json_member_or_null(usage, "output_tokens")},
              {"total_tokens", base::json_member_or_null(usage, "total_tokens")},
              {"prompt_tokens_details", base::json_member_or_null(usage, "input_tokens_details")},
              {"completion_tokens_details", base::json_member_or_null(usage, "output_tokens_details")}};
}

// Appends a "text" member when it is a string.
void append_text(std::string &out, const json &entry) {
  // The type check is needed because get_ref throws when the value is not a string.
  const json &text = base::json_member_or_null(entry, "text");
  if (text.is_string()) out += text.get_ref<const std::string &>();
}

// Texts are joined with no separator, so two messages "a" and "b" give "ab". The order between
// text, reasoning and calls is not kept, as each has its own member in the Chat message.
json chat_completion(const json &response) {
  std::string text;
  std::string reasoning;
  json tool_calls = json::array();
  for (const auto &item : array_or_empty(response, "output")) {
    const std::string_view type = base::json_text_member(item, "type");
    if (type == "message") {
      for (const auto &entry : array_or_empty(item, "content")) {
        if (base::json_text_member(entry, "type") == "output_text") append_text(text, entry);
      }
    } else if (type == "reasoning") {
      for (const auto &entry : array_or_empty(item, "summary")) append_text(reasoning, entry);
    } else if (type == "function_call") {
      tool_calls.push_back(json{{"id", base::json_member_or_null(item, "call_id")},
                                {"type", "function"},
                                {"function",
                                 {{"name", base::json_member_or_null(item, "name")},
                                  {"arguments", base::json_member_or_null(item, "arguments")}}}});
    }
  }
  // Taken before tool_calls is moved into the message, because the finish reason below still needs
  // it.
  const bool has_calls = !tool_calls.empty();
  json message{{"role", "assistant"}};
  // Content is null only when calls stand in for the text; a response with neither text nor calls
  // gets an empty string.
  message["content"] = !text.empty() ? json(text) : (has_calls ? json() : json(""));
  if (has_calls) message["tool_calls"] = std::move(tool_calls);
  if (!reasoning.empty()) message["reasoning_content"] = std::move(reasoning);
  // Calls are tested before the status, so an incomplete response that holds a call ends with
  // "tool_calls", not "length".
  const char *finish = has_calls                                                    ? "tool_calls"
                       : base::json_text_member(response, "status") == "incomplete" ? "length"
                                                                                    : "stop";
  // "created" is the time of this conversion, brought from milliseconds to seconds, so converting
  // the same response again later can give another value.
  return json{
      {"id", base::json_member_or_null(response, "id")},
      {"object", "chat.completion"},
      {"created", base::now_unix_ms() / 1000},
      {"model", base::json_member_or_null(response, "model")},
      {"choices", json::array({json{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
      {"usage", chat_usage(base::json_member_or_null(response, "usage"))}};
}

}  // namespace

// A response without an "output" array still gets a full answer: empty "parts" with "role" and
// "finishReason" for Gemini, or empty content and no "tool_calls" for Chat.
json convert_response_for_client(const json &response, std::string_view client_label) {
  return client_label == kGeminiClient ? gemini_response(response) : chat_completion(response);
}

}  // namespace tessary::dialects
