/*
 * Rewrites a Responses request as a Chat Completions request. Tool definitions are gathered first,
 * because calls in the history and the tool choice are resolved against that catalogue. The
 * conversation builder then turns input items into messages, holding calls and reasoning back
 * until their assistant message can be written, while system texts are set aside and joined into
 * one message at the front. Model, limits, options and tools follow. The same templates serve a
 * borrowed request, which is copied, and an owned one, whose large texts are moved out.
 */
#include "dialects/responses_to_chat.hpp"

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/compaction_checkpoint.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/thinking_blocks.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 19> kPassThroughMembers = {"temperature",
                                                                  "top_p",
                                                                  "stream",
                                                                  "max_tokens",
                                                                  "max_completion_tokens",
                                                                  "frequency_penalty",
                                                                  "logit_bias",
                                                                  "logprobs",
                                                                  "metadata",
                                                                  "n",
                                                                  "parallel_tool_calls",
                                                                  "presence_penalty",
                                                                  "response_format",
                                                                  "seed",
                                                                  "service_tier",
                                                                  "stop",
                                                                  "stream_options",
                                                                  "top_logprobs",
                                                                  "user"};

constexpr std::string_view kCheckpointIntro =
    "Continue from this context checkpoint without repeating completed work:\n";

bool is_text_part_type(std::string_view type) {
  return type == "input_text" || type == "output_text" || type == "text";
}

// The conversion walks the request as `Json`: `json` when it owns the request (nothing
// reads it again, so its values can move out) and `const json` when it borrows it
// (values are copied). Only text that goes over whole (message and tool text,
// arguments, tool definitions) is moved; the members read after the walk (model,
// reasoning, limits) are always copied.
template <class Json>
constexpr bool kOwnsRequest = !std::is_const_v<Json>;

// base::json_member, keeping the constness of the request.
template <class Json>
Json *member_of(Json &object, std::string_view name) {
  if constexpr (kOwnsRequest<Json>) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(std::string(name));
    return found == object.end() ? nullptr : &*found;
  } else {
    return base::json_member(object, name);
  }
}

// ContentParts, keeping the constness of the request so that an owned part can be
// moved from.
template <class Json>
class PartsOf {
 public:
  // An array is walked by element and an object as one element. A bare string becomes one user
  // message, so an input of "hi" is walked as {"content":"hi","role":"user"}. Anything else is an
  // empty range. For arrays and objects the pointers refer into the value, which must outlive this
  // object and not be resized.
  explicit PartsOf(Json &value) {
    if (value.is_array()) {
      begin_ = value.empty() ? nullptr : &value.front();
      end_ = begin_ == nullptr ? nullptr : begin_ + value.size();
    } else if (value.is_object()) {
      begin_ = &value;
      end_ = &value + 1;
    } else if (value.is_string()) {
      synthesized_ = json{{"content", value}, {"role", "user"}};
      begin_ = &synthesized_;
      end_ = &synthesized_ + 1;
    }
  }
  // A copy would keep pointing at the other object's synthesized_.
  PartsOf(const PartsOf &) = delete;
  PartsOf &operator=(const PartsOf &) = delete;

  Json *begin() const { return begin_; }
  Json *end() const { return end_; }

 private:
  json synthesized_;
  Json *begin_ = nullptr;
  Json *end_ = nullptr;
};

template <class Json>
json take_value(Json &value) {
  if constexpr (kOwnsRequest<Json>) {
    return std::move(value);
  } else {
    return value;
  }
}

// An owned string is left with unspecified contents, so take each text once. A value that is no
// string reads as empty.
template <class Json>
std::string take_text(Json &value) {
  if (!value.is_string()) return {};
  if constexpr (kOwnsRequest<Json>) {
    return std::move(value.template get_ref<std::string &>());
  } else {
    return value.template get<std::string>();
  }
}

// value_text of a member, moving a string out of an owned request; a missing member
// reads as null.
template <class Json>
std::string take_member_text(Json &object, std::string_view name) {
  Json *value = member_of(object, name);
  if (value == nullptr) return value_text(json());
  return value->is_string() ? take_text(*value) : value_text(*value);
}

template <class Json>
json text_part(Json &part) {
  Json *text = member_of(part, "text");
  return json{{"text", text ? take_text(*text) : std::string()}, {"type", "text"}};
}

// The request has the image URL as plain text beside the detail; Chat Completions nests both under
// "image_url". A missing detail becomes "auto".
json image_part(const json &part) {
  const json *detail = base::json_member(part, "detail");
  return json{
      {"image_url",
       {{"detail", detail ? *detail : json("auto")}, {"url", std::string(base::json_text_member(part, "image_url"))}}},
      {"type", "image_url"}};
}

// Walks the input items; keeps the pending tool calls and reasoning text that end up
// on one assistant message.
template <class Json>
class ConversationBuilder {
 public:
  // The catalogue and the system texts are held by reference and must outlive the builder; system
  // texts are appended to the caller's list.
  ConversationBuilder(const ToolCatalogue &tools, std::vector<std::string> &system_texts, bool keep_thinking_blocks)
      : tools_(tools), system_texts_(system_texts), keep_thinking_blocks_(keep_thinking_blocks) {}

  // Calls and reasoning are only collected; an output, checkpoint or message first writes out the
  // pending calls. So reasoning, call A, call B and an output for A become one assistant message
  // with both calls and the reasoning, followed by a tool message. Types not named here are read
  // as messages.
  Status add_item(Json &item) {
    std::string_view type = base::json_text_member(item, "type");
    // Already read by collect_tools, and passed over without ending a run of calls.
    if (type == "additional_tools") return ok_status();
    if (type == "function_call" || type == "custom_tool_call") {
      add_tool_call(item, type == "custom_tool_call");
      return ok_status();
    }
    if (type == "reasoning") {
      std::string text = content_plain_text(base::json_member_or_null(item, "content"));
      if (text.empty()) text = content_plain_text(base::json_member_or_null(item, "summary"));
      // Several reasoning items in a row are joined with nothing between them.
      pending_reasoning_ += text;
      if (keep_thinking_blocks_) {
        if (auto blocks = open_thinking_blocks(base::json_text_member(item, "encrypted_content"))) {
          for (json &block : *blocks) pending_thinking_.push_back(std::move(block));
        }
      }
      return ok_status();
    }
    // Must come before the item is added: a tool output has to follow the assistant message that
    // made the call.
    flush_tool_calls();
    if (type == "function_call_output" || type == "custom_tool_call_output") return add_tool_output(item);
    if (type == "compaction") return add_checkpoint(item);
    return add_message(item);
  }

  // Calls at the very end have no later item to write them out, so it is done here. Reasoning
  // still pending when there are no calls is left out. The messages are moved away, so call this
  // once, after the last item.
  json finish() {
    flush_tool_calls();
    return std::move(messages_);
  }

 private:
  void add_tool_call(Json &item, bool custom) {
    std::string name = resolve_namespaced_tool(tools_, base::json_text_member(item, "name"),
                                               base::json_text_member(item, "namespace"));
    std::string arguments;
    if (custom) {
      // Chat arguments are JSON text, so the free-form input is wrapped: an input of ls becomes
      // {"input":"ls"}.
      arguments = base::wire_json(json{{"input", base::json_member_or_null(item, "input")}});
    } else {
      arguments = take_member_text(item, "arguments");
    }
    pending_calls_.push_back(json{{"function", {{"arguments", std::move(arguments)}, {"name", std::move(name)}}},
                                  {"id", std::string(base::json_text_member(item, "call_id"))},
                                  {"type", "function"}});
  }

  void flush_tool_calls() {
    // Reasoning stays pending when there are no calls, so that a following assistant message can
    // take it.
    if (pending_calls_.empty()) return;
    json message{{"content", nullptr}, {"role", "assistant"}, {"tool_calls", std::move(pending_calls_)}};
    if (!pending_reasoning_.empty()) message["reasoning_content"] = std::move(pending_reasoning_);
    take_thinking(message);
    messages_.push_back(std::move(message));
    pending_calls_ = json::array();
    pending_reasoning_.clear();
  }

  // The signed thinking collected so far belongs to this assistant message.
  void take_thinking(json &message) {
    if (pending_thinking_.empty()) return;
    message[kChatThinkingBlocksMember] = std::move(pending_thinking_);
    pending_thinking_ = json::array();
  }

  // An output that is no array goes over as text. In an array, texts are joined by line breaks and
  // images go into a user message after the tool message: texts "a" and "b" with one image give a
  // tool message of two lines and a user message holding the image.
  Status add_tool_output(Json &item) {
    std::string call_id(base::json_text_member(item, "call_id"));
    const json *output = base::json_member(item, "output");
    if (!output || !output->is_array()) {
      messages_.push_back(
          json{{"content", take_member_text(item, "output")}, {"role", "tool"}, {"tool_call_id", call_id}});
      return ok_status();
    }
    std::string text;
    // A flag rather than a test of the text, so that an empty first part still gets a line break
    // after it when another text follows.
    bool first = true;
    json images = json::array();
    for (const json &part : *output) {
      std::string_view part_type = base::json_text_member(part, "type");
      if (is_text_part_type(part_type)) {
        if (!first) text.push_back('\n');
        text += base::json_text_member(part, "text");
        first = false;
      } else if (part_type == "input_image") {
        images.push_back(image_part(part));
      } else {
        return fail(kToolResultUnconvertible);
      }
    }
    messages_.push_back(json{{"content", std::move(text)}, {"role", "tool"}, {"tool_call_id", call_id}});
    if (!images.empty()) messages_.push_back(json{{"content", std::move(images)}, {"role", "user"}});
    return ok_status();
  }

  // The checkpoint comes back as a user message with the intro in front. One that does not decode
  // is refused, since skipping it would silently lose the history it stands for.
  Status add_checkpoint(const json &item) {
    auto summary = decode_compaction_checkpoint(base::json_text_member(item, "encrypted_content"));
    if (!summary) return fail(kCompactionFromOtherProvider);
    messages_.push_back(json{{"content", std::string(kCheckpointIntro) + *summary}, {"role", "user"}});
    return ok_status();
  }

  // System and developer texts leave the conversation for the list at the front, wherever they
  // stood. Of the other roles only "assistant" is kept; the rest become "user".
  Status add_message(Json &item) {
    std::string_view role = base::json_text_member(item, "role");
    Json *content = member_of(item, "content");
    if (role == "developer" || role == "system") {
      system_texts_.push_back(content_plain_text(base::json_member_or_null(item, "content")));
      return ok_status();
    }
    std::string_view chat_role = role == "assistant" ? "assistant" : "user";
    json message{{"role", chat_role}};
    if (content && content->is_string()) {
      message["content"] = take_value(*content);
    } else if (content != nullptr) {
      json parts = json::array();
      for (Json &part : PartsOf<Json>(*content)) {
        std::string_view part_type = base::json_text_member(part, "type");
        if (is_text_part_type(part_type)) {
          parts.push_back(text_part(part));
        } else if (part_type == "input_image") {
          parts.push_back(image_part(part));
        } else if (part_type == "input_file") {
          return fail(kChatFileInputUnsupported);
        } else {
          return fail(kConversionUnsupportedPrefix + std::string(part_type) + " 内容，原输入已保留");
        }
      }
      message["content"] = std::move(parts);
    } else {
      // A user message without content is still sent, with an empty array; an assistant one is
      // dropped just below.
      message["content"] = json::array();
    }
    // An assistant message without content is not a turn of its own: the reasoning
    // and thinking it would carry wait for the tool calls or text that follow.
    if (chat_role == "assistant" && is_empty_content(message["content"])) return ok_status();
    if (chat_role == "assistant" && !pending_reasoning_.empty()) {
      message["reasoning_content"] = std::move(pending_reasoning_);
      // A moved-from string has unspecified contents, and leftovers would end up on the next
      // assistant message.
      pending_reasoning_.clear();
    }
    if (chat_role == "assistant") take_thinking(message);
    messages_.push_back(std::move(message));
    return ok_status();
  }

  const ToolCatalogue &tools_;
  std::vector<std::string> &system_texts_;
  json messages_ = json::array();
  // Non-empty from the first call until the next output, checkpoint or message, or until finish().
  json pending_calls_ = json::array();
  // Survives user messages and tool outputs when no calls are pending; the next assistant message
  // that is written takes it.
  std::string pending_reasoning_;
  bool keep_thinking_blocks_;
  json pending_thinking_ = json::array();
};

// Must run before the input is converted. Top-level definitions come first and are moved from an
// owned request; those inside input items are only read, as the input is still to be walked.
template <class Json>
Status collect_tools(Json &request, ToolCatalogue &tools) {
  if (Json *top_level = member_of(request, "tools")) {
    for (Json &tool : PartsOf<Json>(*top_level)) {
      if constexpr (kOwnsRequest<Json>) {
        TSY_TRY(translate_tool_definitions(tools, std::move(tool), ""));
      } else {
        TSY_TRY(translate_tool_definitions(tools, tool, ""));
      }
    }
  }
  if (const json *input = base::json_member(request, "input")) {
    for (const json &item : ContentParts(*input)) {
      if (base::json_text_member(item, "type") != "additional_tools") continue;
      const json *added = base::json_member(item, "tools");
      if (!added) continue;
      for (const json &tool : ContentParts(*added)) TSY_TRY(translate_tool_definitions(tools, tool, ""));
    }
  }
  return ok_status();
}

json system_message(const std::vector<std::string> &texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += texts[i];
  }
  return json{{"content", std::move(joined)}, {"role", "system"}};
}

// The catalogue's definitions move into the request; its records stay for the answer.
void add_tool_members(const json &request, ToolCatalogue &tools, json &chat) {
  // Without tools, "tools" and "tool_choice" are not sent, and the "parallel_tool_calls" copied
  // earlier is taken back out, so this must run after the pass-through copy.
  if (tools.definitions.empty()) {
    chat.erase("parallel_tool_calls");
    return;
  }
  chat["tools"] = std::move(tools.definitions);
  tools.definitions = json::array();
  const json *choice = base::json_member(request, "tool_choice");
  if (!choice) return;
  if (choice->is_string()) {
    chat["tool_choice"] = *choice;
    return;
  }
  // The request has the name at the top of the choice; Chat Completions wants it under "function",
  // spelled as the catalogue resolves it.
  std::string name = resolve_namespaced_tool(tools, base::json_text_member(*choice, "name"),
                                             base::json_text_member(*choice, "namespace"));
  chat["tool_choice"] = json{{"function", {{"name", std::move(name)}}}, {"type", "function"}};
}

// An owned request (`Json` = json) gives up its large values to the conversion (see
// kOwnsRequest).
template <class Json>
Result<ChatConversion> convert_request(Json &request, bool keep_thinking_blocks) {
  ChatConversion conversion;
  TSY_TRY(collect_tools(request, conversion.tools));

  std::vector<std::string> system_texts;
  // Added before the input is walked, so the instructions lead the system message.
  if (Json *instructions = member_of(request, "instructions")) {
    std::string text = instructions->is_string() ? take_text(*instructions) : content_plain_text(*instructions);
    if (!text.empty()) system_texts.push_back(std::move(text));
  }
  ConversationBuilder<Json> conversation(conversion.tools, system_texts, keep_thinking_blocks);
  if (Json *input = member_of(request, "input")) {
    for (Json &item : PartsOf<Json>(*input)) TSY_TRY(conversation.add_item(item));
  }
  json messages = conversation.finish();
  if (!system_texts.empty()) messages.insert(messages.begin(), system_message(system_texts));

  json &chat = conversion.request;
  chat = json::object();
  chat["model"] = base::json_member_or_null(request, "model");
  chat["messages"] = std::move(messages);
  if (const json *limit = base::json_member(request, "max_output_tokens")) chat["max_tokens"] = *limit;
  // Runs after the limit is set, so a "max_tokens" sent by the client wins: "max_output_tokens"
  // 1000 with "max_tokens" 500 sends 500.
  for (std::string_view member : kPassThroughMembers) {
    if (const json *value = base::json_member(request, member)) chat[std::string(member)] = *value;
  }
  if (const json *reasoning = base::json_member(request, "reasoning")) {
    if (const json *effort = base::json_member(*reasoning, "effort")) chat["reasoning_effort"] = *effort;
  }
  add_tool_members(request, conversion.tools, chat);
  // A Chat Completions stream reports usage only when asked, so it is asked for here; other stream
  // options the client sent are kept. The lookup creates a null member when there is none, which
  // is then replaced by an object.
  if (const json *stream = base::json_member(chat, "stream"); stream && stream->is_boolean() && stream->get<bool>()) {
    json &options = chat["stream_options"];
    if (!options.is_object()) options = json::object();
    options["include_usage"] = true;
  }
  return conversion;
}

}  // namespace

Result<ChatConversion> responses_to_chat_request(const json &request, bool keep_thinking_blocks) {
  return convert_request(request, keep_thinking_blocks);
}

// The non-const reference selects the moving variant. The caller's object stays in place but loses
// message texts, instructions and top-level tools, while model, reasoning and limits can still be
// read; a refusal midway can leave it partly emptied.
Result<ChatConversion> responses_to_chat_request(json &&request, bool keep_thinking_blocks) {
  json &owned = request;
  return convert_request(owned, keep_thinking_blocks);
}

}  // namespace tessary::dialects
