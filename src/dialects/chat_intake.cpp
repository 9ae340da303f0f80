/*
 * Turns a Chat Completions request into a Responses request by copying the body and rewriting the
 * members whose shape differs. chat_to_responses_request walks the messages in order, and
 * convert_message appends zero or more items for each to one shared input array, with
 * convert_content handling text and images. Tools, tool choice, token limit, reasoning effort and
 * stream options are then rewritten on the copy, while members not named here go through as they
 * came. The first refusal ends the conversion, and the partly built result is dropped.
 */
#include "dialects/chat_intake.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/protocol_json.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

Error refuse(std::string_view text) { return fail(std::string(text)); }

// Accepts only an integer 1: the float 1.0 and the string "1" both fail, and the caller then
// refuses the request.
bool is_integer_one(const json &value) {
  return (value.is_number_unsigned() && value.get<std::uint64_t>() == 1) ||
         (value.is_number_integer() && value.get<std::int64_t>() == 1);
}

// Needs a string or an array, which convert_message checks first. A string is kept as it is. Text
// parts are tagged by speaker: the same text becomes "output_text" for an assistant and
// "input_text" for the other roles.
Result<json> convert_content(const json &content, bool assistant) {
  if (content.is_string()) return content;
  json parts = json::array();
  for (const auto &part : content) {
    const std::string_view type = base::json_text_member(part, "type");
    if (type == "text") {
      parts.push_back(
          json{{"type", assistant ? "output_text" : "input_text"}, {"text", base::json_member_or_null(part, "text")}});
    } else if (type == "image_url") {
      const json &image = base::json_member_or_null(part, "image_url");
      const json *detail = base::json_member(image, "detail");
      parts.push_back(json{{"type", "input_image"},
                           {"image_url", base::json_member_or_null(image, "url")},
                           {"detail", detail != nullptr ? *detail : json("auto")}});
    } else {
      return refuse(kUnsupportedContentPart);
    }
  }
  return parts;
}

// Appends the items one message stands for.
Status convert_message(const json &message, json &items) {
  const std::string role(base::json_text_member(message, "role"));
  if (role == "tool") {
    items.push_back(json{{"type", "function_call_output"},
                         {"call_id", base::json_member_or_null(message, "tool_call_id")},
                         {"output", base::json_member_or_null(message, "content")}});
    return {};
  }
  if (role != "system" && role != "developer" && role != "user" && role != "assistant") {
    return fail(kUnsupportedPrefix + role + " 消息角色，未删除原输入");
  }
  // Items go in the order reasoning, message, calls: an assistant message with reasoning "r",
  // content "hi" and one call gives three items in that order.
  const std::string_view reasoning = base::json_text_member(message, "reasoning_content");
  if (!reasoning.empty()) {
    items.push_back(
        json{{"type", "reasoning"}, {"summary", json::array({json{{"type", "summary_text"}, {"text", reasoning}}})}});
  }
  const json &content = base::json_member_or_null(message, "content");
  if (role == "assistant" && is_empty_content(content)) {
    // An assistant turn that says nothing adds no message: one that only calls tools
    // stays one turn of calls, and services that refuse two assistant turns in a row
    // (or an empty one) take it.
  } else if (content.is_string() || content.is_array()) {
    TSY_ASSIGN_OR_RETURN(auto converted, convert_content(content, role == "assistant"));
    items.push_back(json{{"role", role}, {"content", std::move(converted)}});
  } else if (!content.is_null()) {
    // Reached by an object, a number or a boolean. Null or absent content adds no message, and the
    // tool calls below are still read.
    return refuse(kInvalidMessageContent);
  }
  const json &calls = base::json_member_or_null(message, "tool_calls");
  if (!calls.is_array()) return {};
  for (const auto &call : calls) {
    if (base::json_member_or_null(call, "type") != json("function")) return refuse(kFunctionToolsOnly);
    const json &function = base::json_member_or_null(call, "function");
    items.push_back(json{{"type", "function_call"},
                         {"call_id", base::json_member_or_null(call, "id")},
                         {"name", base::json_member_or_null(function, "name")},
                         {"arguments", base::json_member_or_null(function, "arguments")}});
  }
  return {};
}

Result<json> convert_tools(const json &tools) {
  if (!tools.is_array()) return tools;
  json out = json::array();
  for (const auto &tool : tools) {
    if (base::json_member_or_null(tool, "type") != json("function")) return refuse(kFunctionToolsOnly);
    const json *function = base::json_member(tool, "function");
    // A function member that is not an object describes no function we could send.
    if (function != nullptr && !function->is_object()) return refuse(kFunctionToolsOnly);
    // The function's members move up one level: {"type":"function","function":{"name":"f"}}
    // becomes {"name":"f","type":"function"}. "type" is set after the copy, so it replaces one the
    // function brought along.
    json converted = function != nullptr ? *function : json::object();
    converted["type"] = "function";
    out.push_back(std::move(converted));
  }
  return out;
}

bool stream_options_convertible(const json &options) {
  // Only the names are checked, so an empty object passes, as does "include_usage" with any value.
  // Another name makes the caller refuse the request.
  if (!options.is_object()) return false;
  for (const auto &[name, value] : options.items()) {
    if (name != "include_usage") return false;
  }
  return true;
}

}  // namespace

Result<json> chat_to_responses_request(const json &request) {
  const json *n = base::json_member(request, "n");
  if (n != nullptr && !is_integer_one(*n)) return refuse(kOneAnswerOnly);
  const json *messages = base::json_member(request, "messages");
  if (messages == nullptr || !messages->is_array()) return refuse(kMessagesNotArray);

  json input = json::array();
  for (const auto &message : *messages) {
    TSY_TRY(convert_message(message, input));
  }
  // Erasing by key throws on a JSON value that is not an object, so this check has to come before
  // the copy is edited.
  if (!request.is_object()) return refuse(kRequestNotObject);
  json out = request;
  out.erase("messages");
  out["input"] = std::move(input);

  if (const json *tools = base::json_member(request, "tools")) {
    auto converted = convert_tools(*tools);
    if (!converted.ok()) return converted;
    out["tools"] = std::move(converted.value());
  }
  // A string choice such as "auto" stays as copied. An object is flattened:
  // {"type":"function","function":{"name":"f"}} becomes {"type":"function","name":"f"}.
  if (const json *choice = base::json_member(request, "tool_choice"); choice != nullptr && choice->is_object()) {
    out["tool_choice"] =
        json{{"type", "function"},
             {"name", base::json_member_or_null(base::json_member_or_null(*choice, "function"), "name")}};
  }
  // "max_completion_tokens" wins when both limits are sent: 500 beside a "max_tokens" of 100 gives
  // 500. With neither, a "max_output_tokens" already in the copy stays.
  if (const json *limit = base::json_member(request, "max_completion_tokens")) {
    out["max_output_tokens"] = *limit;
  } else if (const json *legacy = base::json_member(request, "max_tokens")) {
    out["max_output_tokens"] = *legacy;
  }
  if (const json *effort = base::json_member(request, "reasoning_effort")) out["reasoning"] = json{{"effort", *effort}};
  // The values were read from the untouched request, so the Chat names can go from the copy.
  // Dropping "n" loses nothing, since it was checked to be 1.
  for (const char *name : {"max_tokens", "max_completion_tokens", "reasoning_effort", "n"}) out.erase(name);

  if (const json *options = base::json_member(request, "stream_options")) {
    if (!stream_options_convertible(*options)) return refuse(kStreamOptionsUnsupported);
    out.erase("stream_options");
  }
  return out;
}

}  // namespace tessary::dialects
