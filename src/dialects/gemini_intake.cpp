/*
 * Rewrites a Gemini request as a Chat Completions body and passes that on to the Chat intake for
 * the last step. The system instruction comes first, then the entries of "contents" in order, all
 * sharing one PendingCalls table so that a result finds the id of an earlier call; a result read
 * before its call is refused. Sampling settings, tools, tool choice and reasoning effort are then
 * added around the finished message list. Each helper reports a refusal as an error in its result,
 * and the first one ends the conversion without a partial request.
 */
#include "dialects/gemini_intake.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/chat_intake.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/schema_types.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

Error refuse_gemini(std::string_view text) { return fail(std::string(text)); }

// The value a client puts in "thoughtSignature" when the answer it echoes carried no
// signature (ours never do): it stands for no signature at all.
constexpr std::string_view kNoSignatureSentinel = "skip_thought_signature_validator";

// A signature the part carries that cannot go to another dialect.
bool carries_signature(const json &part) {
  // A value that is not a string also counts as a signature; only the exact sentinel string is let
  // through.
  const json *signature = base::json_member(part, "thoughtSignature");
  return signature != nullptr &&
         !(signature->is_string() && signature->get_ref<const std::string &>() == kNoSignatureSentinel);
}

// A part holding the model's own reasoning ("thought": true), as our answers send it.
bool is_thought(const json &part) {
  // Only a boolean true counts, so "thought": "true" or "thought": 1 leaves the part as ordinary
  // text.
  const json *thought = base::json_member(part, "thought");
  return thought != nullptr && thought->is_boolean() && thought->get<bool>();
}

// Chat carries call arguments and tool results as strings, so the member is written out as JSON
// text. A missing member becomes the text null rather than an empty string, which keeps the result
// valid JSON.
std::string compact_or_null(const json &value, std::string_view name) {
  const json *member = base::json_member(value, name);
  return member != nullptr ? base::wire_json(*member) : "null";
}

// Calls issued and not yet answered in this request, by function name, and the
// results that answered calls already.
class PendingCalls {
 public:
  std::string issue(const json &call) {
    // The counter also advances for calls that bring their own id, so a made-up id tells the
    // call's position in the request: after one call with id "a", the next call without an id
    // becomes gemini-call-2.
    ++counter_;
    const json *own = base::json_member(call, "id");
    std::string id =
        (own != nullptr && own->is_string()) ? own->get<std::string>() : "gemini-call-" + std::to_string(counter_);
    // Ids wait in the order of their calls, which is what lets a result without an id be matched
    // by position.
    pending_[std::string(base::json_text_member(call, "name"))].push_back(id);
    return id;
  }

  // The id of the call `response` answers; nothing for a repeat of a result already
  // matched to its call (a resumed session sends its last result twice), which adds
  // nothing to the conversation. `response` must outlive this table.
  Result<std::optional<std::string>> answer(const json &response) {
    const auto entry = pending_.find(std::string(base::json_text_member(response, "name")));
    // An entry stays in the map after its last id is taken, so finding none means that no function
    // of this name has been called so far. An empty queue means that its calls are all answered.
    if (entry == pending_.end()) return refuse_gemini(kGeminiCallMissing);
    auto &ids = entry->second;
    const json *own = base::json_member(response, "id");
    std::deque<std::string>::iterator match = ids.end();
    if (own != nullptr && own->is_string()) {
      // A result with its own id may answer any waiting call of that name, so parallel calls can
      // be answered out of order.
      match = std::find(ids.begin(), ids.end(), own->get_ref<const std::string &>());
      if (match == ids.end()) {
        if (repeats_answered(response)) return std::optional<std::string>();
        return refuse_gemini(kGeminiCallMismatch);
      }
    } else if (ids.empty()) {
      if (repeats_answered(response)) return std::optional<std::string>();
      return refuse_gemini(kGeminiCallMissing);
    } else {
      // Without an id the oldest waiting call is taken: two calls with ids gemini-call-1 and
      // gemini-call-2 are answered in that order. Two equal results therefore both count while
      // calls still wait; the repeat check runs only once the queue is empty.
      match = ids.begin();
    }
    // The id is moved out first because erasing the element invalidates the iterator.
    std::string id = std::move(*match);
    ids.erase(match);
    answered_.push_back(&response);
    return std::optional<std::string>(std::move(id));
  }

 private:
  bool repeats_answered(const json &response) const {
    // The whole value is compared, so a result that reuses an answered id with different content
    // is not a repeat and gets refused.
    return std::any_of(answered_.begin(), answered_.end(), [&](const json *earlier) { return *earlier == response; });
  }

  std::uint64_t counter_ = 0;
  std::map<std::string, std::deque<std::string>> pending_;
  std::vector<const json *> answered_;
};

// Joins the text parts with newlines, so "a" and "b" give "a\nb". Without a "parts" array the
// answer is null, which the caller reads as no system message; a part without text refuses the
// whole request.
Result<json> gemini_system_message(const json &instruction) {
  const json &parts = base::json_member_or_null(instruction, "parts");
  if (!parts.is_array()) return json();
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const json &part_text = base::json_member_or_null(parts[i], "text");
    if (!part_text.is_string()) return refuse_gemini(kGeminiSystemContentUnsupported);
    if (i > 0) text += '\n';
    text += part_text.get_ref<const std::string &>();
  }
  return json{{"role", "system"}, {"content", std::move(text)}};
}

// Appends the messages of one "contents" entry.
Status convert_entry(const json &entry, PendingCalls &calls, json &messages) {
  const json &parts = base::json_member_or_null(entry, "parts");
  if (!parts.is_array()) return refuse_gemini(kGeminiPartsInvalid);
  // Any other role, or none, is treated as the user.
  const bool from_model = base::json_member_or_null(entry, "role") == json("model");
  json content = json::array();
  json tool_calls = json::array();
  // Chat wants each tool result as a message of its own, so results are gathered apart from the
  // text and calls of the entry.
  json tool_messages = json::array();
  // The model's echoed reasoning is never replayed as something it said: it goes with
  // the assistant message as reasoning, and from any other role nowhere.
  std::string reasoning;
  for (const auto &part : parts) {
    const json *text = base::json_member(part, "text");
    if (text != nullptr && text->is_string() && is_thought(part)) {
      // The continue below skips the signature check at the end of the loop, so a thought needs
      // its own check here.
      if (carries_signature(part)) return refuse_gemini(kGeminiThoughtSignature);
      if (from_model) reasoning += text->get_ref<const std::string &>();
      continue;
    }
    const json *inline_data = base::json_member(part, "inlineData");
    const json *call = base::json_member(part, "functionCall");
    const json *response = base::json_member(part, "functionResponse");
    if (text != nullptr && text->is_string()) {
      content.push_back(json{{"type", "text"}, {"text", *text}});
    } else if (inline_data != nullptr && inline_data->is_object()) {
      const std::string_view mime = base::json_text_member(*inline_data, "mimeType");
      if (!mime.starts_with("image/")) return refuse_gemini(kGeminiMediaTypeUnsupported);
      // Chat takes inline images as data URLs: mime type image/png with data AAAA becomes
      // data:image/png;base64,AAAA.
      std::string url =
          "data:" + std::string(mime) + ";base64," + std::string(base::json_text_member(*inline_data, "data"));
      content.push_back(json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
    } else if (call != nullptr && call->is_object()) {
      std::string id = calls.issue(*call);
      tool_calls.push_back(
          json{{"id", std::move(id)},
               {"type", "function"},
               {"function",
                {{"name", base::json_member_or_null(*call, "name")}, {"arguments", compact_or_null(*call, "args")}}}});
    } else if (response != nullptr && response->is_object()) {
      TSY_ASSIGN_OR_RETURN(auto id, calls.answer(*response));
      // No id means a repeated result, which is left out without an error.
      if (id) {
        tool_messages.push_back(json{
            {"role", "tool"}, {"tool_call_id", std::move(*id)}, {"content", compact_or_null(*response, "response")}});
      }
    } else {
      return refuse_gemini(kGeminiPartUnsupported);
    }
    if (carries_signature(part)) return refuse_gemini(kGeminiThoughtSignature);
  }
  // An entry holding only tool results or only thoughts adds no user or assistant message, so its
  // reasoning is then not carried either.
  if (!content.empty() || !tool_calls.empty()) {
    json message{{"role", from_model ? "assistant" : "user"}, {"content", std::move(content)}};
    if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
    if (!reasoning.empty()) message["reasoning_content"] = std::move(reasoning);
    messages.push_back(std::move(message));
  }
  for (auto &tool_message : tool_messages) messages.push_back(std::move(tool_message));
  return {};
}

// A missing or non-array "tools" gives an empty array, which the caller leaves out of the Chat
// request. A tool entry without function declarations is refused rather than skipped, so the model
// never runs with fewer tools than the client listed.
Result<json> convert_gemini_tools(const json &tools) {
  json out = json::array();
  if (!tools.is_array()) return out;
  for (const auto &tool : tools) {
    const json &declarations = base::json_member_or_null(tool, "functionDeclarations");
    if (!declarations.is_array()) return refuse_gemini(kGeminiBuiltinToolUnsupported);
    for (const auto &declaration : declarations) {
      const json *schema = base::json_member(declaration, "parameters");
      // "parameters" wins when both are present. With neither, the function gets an object schema
      // without properties.
      if (schema == nullptr) schema = base::json_member(declaration, "parametersJsonSchema");
      const json fallback{{"type", "object"}, {"properties", json::object()}};
      out.push_back(json{{"type", "function"},
                         {"function",
                          {{"name", base::json_member_or_null(declaration, "name")},
                           {"description", base::json_member_or_null(declaration, "description")},
                           {"parameters", lowercase_schema_types(schema != nullptr ? *schema : fallback)}}}});
    }
  }
  return out;
}

// Null means that no string mode was given, and the caller then sets no tool choice. Modes are
// matched exactly, so "ANY" becomes "required" while "any" is refused.
Result<json> tool_choice(const json &request) {
  const json &mode = base::json_member_or_null(
      base::json_member_or_null(base::json_member_or_null(request, "toolConfig"), "functionCallingConfig"), "mode");
  if (!mode.is_string()) return json();
  const std::string &value = mode.get_ref<const std::string &>();
  if (value == "NONE") return json("none");
  if (value == "ANY") return json("required");
  if (value == "AUTO") return json("auto");
  return refuse_gemini(kGeminiToolPolicyUnsupported);
}

bool asks_advanced_parameters(const json &config) {
  const json &budget = base::json_member_or_null(base::json_member_or_null(config, "thinkingConfig"), "thinkingBudget");
  // A negative budget counts as not set: -1 passes, while 0 or 1024 leads to a refusal. The
  // unsigned test comes first because a value of 2^63 or more would not fit the signed conversion.
  const bool budget_set =
      budget.is_number_unsigned() || (budget.is_number_integer() && budget.get<std::int64_t>() >= 0);
  return budget_set || base::json_member(config, "responseSchema") != nullptr ||
         base::json_member(config, "responseMimeType") != nullptr;
}

}  // namespace

Result<json> gemini_to_responses_request(const json &request, std::string_view model, bool stream) {
  json messages = json::array();
  auto system = gemini_system_message(base::json_member_or_null(request, "systemInstruction"));
  if (!system.ok()) return system;
  if (!system->is_null()) messages.push_back(std::move(system.value()));

  const json &contents = base::json_member_or_null(request, "contents");
  if (!contents.is_array()) return refuse_gemini(kGeminiContentsNotArray);
  // The table lives for one request and must be shared by all entries, since a call and its result
  // usually sit in different ones.
  PendingCalls calls;
  for (const auto &entry : contents) {
    TSY_TRY(convert_entry(entry, calls, messages));
  }

  json chat{{"model", std::string(model)}, {"messages", std::move(messages)}, {"stream", stream}};
  const json &config = base::json_member_or_null(request, "generationConfig");
  for (const auto &[from, to] :
       {std::pair{"temperature", "temperature"}, std::pair{"topP", "top_p"}, std::pair{"maxOutputTokens", "max_tokens"},
        std::pair{"stopSequences", "stop"}, std::pair{"candidateCount", "n"}}) {
    // Values are copied as they are, with no check of type or range here; absent ones stay absent
    // instead of being given a default.
    if (const json *value = base::json_member(config, from)) chat[to] = *value;
  }

  auto tools = convert_gemini_tools(base::json_member_or_null(request, "tools"));
  if (!tools.ok()) return tools;
  if (!tools->empty()) chat["tools"] = std::move(tools.value());
  auto choice = tool_choice(request);
  if (!choice.ok()) return choice;
  if (!choice->is_null()) chat["tool_choice"] = std::move(choice.value());

  const json &level = base::json_member_or_null(base::json_member_or_null(config, "thinkingConfig"), "thinkingLevel");
  // Gemini's capitals become Chat's lower case, for example "HIGH" to "high".
  if (level.is_string()) chat["reasoning_effort"] = base::lower_ascii(level.get_ref<const std::string &>());
  // Settings that have no counterpart here refuse the request, so the client is not given an
  // answer that silently ignored them.
  if (asks_advanced_parameters(config)) return refuse_gemini(kGeminiAdvancedParameter);

  return chat_to_responses_request(chat);
}

}  // namespace tessary::dialects
