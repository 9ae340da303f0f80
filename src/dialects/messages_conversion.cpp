/*
 * Converts requests between the Messages and Responses forms. Messages to Responses is direct:
 * each message is split into items, then the settings and tools are translated. Responses to
 * Messages goes through the Chat form, and chat_to_messages_request then consumes that Chat
 * request by moving its texts, blocks and tool definitions into the result. Content that a
 * converter refuses fails the whole request, so no partial request is returned. The tool catalogue
 * made by the Chat conversion is handed back with the request.
 */
#include "dialects/messages_conversion.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/responses_to_chat.hpp"
#include "dialects/thinking_blocks.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Used when nobody sets a limit, and also as the ceiling on a known model limit; see
// max_tokens_for.
constexpr std::uint64_t kDefaultMaxTokens = 8192;

// ---- Messages -> Responses ----

std::string image_source_url(const json &block) {
  const json &source = base::json_member_or_null(block, "source");
  // Inline data becomes a data URL: media type "image/png" with data "AAAA" gives
  // "data:image/png;base64,AAAA". image_block splits the same form on the way back. Other sources
  // are taken to hold a plain URL.
  if (base::json_text_member(source, "type") == "base64") {
    std::string url = "data:";
    url += base::json_text_member(source, "media_type");
    url += ";base64,";
    url += base::json_text_member(source, "data");
    return url;
  }
  return std::string(base::json_text_member(source, "url"));
}

json input_image_part(const json &block) {
  return json{{"image_url", image_source_url(block)}, {"type", "input_image"}};
}

// The output item written from this has no error flag, so a failed tool is marked in the text: "no
// such file" becomes "Error: no such file". A list of parts gets a leading "Error:" part instead.
// An `is_error` that is not a boolean counts as false.
Result<json> tool_result_output(const json &block) {
  const json &content = base::json_member_or_null(block, "content");
  const json *is_error_member = base::json_member(block, "is_error");
  bool is_error = is_error_member && is_error_member->is_boolean() && is_error_member->get<bool>();
  if (content.is_string()) {
    if (!is_error) return content;
    return json("Error: " + content.get<std::string>());
  }
  json parts = json::array();
  if (is_error) parts.push_back(json{{"text", "Error:"}, {"type", "input_text"}});
  for (const json &inner : ContentParts(content)) {
    std::string_view type = base::json_text_member(inner, "type");
    if (type == "text") {
      parts.push_back(json{{"text", base::json_member_or_null(inner, "text")}, {"type", "input_text"}});
    } else if (type == "image") {
      parts.push_back(input_image_part(inner));
    } else {
      // An unknown part refuses the request rather than silently shortening the tool's result.
      return fail(kToolResultUnconvertible);
    }
  }
  return parts;
}

// One Messages message becomes message, reasoning and tool items, in block order;
// text and image parts collect into one message item until a tool block cuts them.
Status convert_messages_message(const json &message, bool keep_signed_thinking, json &items) {
  const json &role = base::json_member_or_null(message, "role");
  // The Responses form names text by its writer: the assistant's is "output_text", that of any
  // other role "input_text".
  std::string_view text_type =
      role.is_string() && role.get_ref<const std::string &>() == "assistant" ? "output_text" : "input_text";
  const json &content = base::json_member_or_null(message, "content");
  if (content.is_string()) {
    items.push_back(json{
        {"content", json::array({json{{"text", content}, {"type", text_type}}})}, {"role", role}, {"type", "message"}});
    return ok_status();
  }
  json pending = json::array();
  // Closes the message item collected so far. It runs before each tool item and once at the end,
  // so the blocks text, tool_use, text become message, function_call, message. With nothing
  // pending it writes nothing, so a message made only of tool results leaves no empty message
  // item.
  auto flush = [&] {
    if (pending.empty()) return;
    items.push_back(json{{"content", std::move(pending)}, {"role", role}, {"type", "message"}});
    // The array was moved from above, so it is set to a fresh empty one before more parts are
    // collected.
    pending = json::array();
  };
  for (const json &block : ContentParts(content)) {
    std::string_view type = base::json_text_member(block, "type");
    if (type == "text") {
      pending.push_back(json{{"text", base::json_member_or_null(block, "text")}, {"type", text_type}});
    } else if (type == "image") {
      pending.push_back(input_image_part(block));
    } else if (type == "tool_use") {
      flush();
      // The Responses form carries arguments as JSON text, so the input object is serialised here.
      items.push_back(json{{"arguments", base::wire_json(base::json_member_or_null(block, "input"))},
                           {"call_id", base::json_member_or_null(block, "id")},
                           {"name", base::json_member_or_null(block, "name")},
                           {"type", "function_call"}});
    } else if (type == "tool_result") {
      flush();
      // On failure `items` may already hold earlier blocks; the caller gives up the whole list in
      // that case.
      TSY_ASSIGN_OR_RETURN(auto output, tool_result_output(block));
      items.push_back(json{{"call_id", base::json_member_or_null(block, "tool_use_id")},
                           {"output", std::move(output)},
                           {"type", "function_call_output"}});
    } else if (type == "thinking" || type == "redacted_thinking") {
      // Each block is sealed by itself, into its own reasoning item. A redacted block has no
      // readable text, so without a sealed form it is skipped, while an unsigned thinking block
      // still goes on as plain reasoning text.
      const json signed_blocks = keep_signed_thinking ? signed_thinking_blocks(json::array({block})) : json::array();
      if (type == "redacted_thinking" && signed_blocks.empty()) continue;
      json reasoning = {{"content", json::array()}, {"summary", json::array()}, {"type", "reasoning"}};
      if (type == "thinking") {
        reasoning["content"].push_back(
            json{{"text", base::json_member_or_null(block, "thinking")}, {"type", "reasoning_text"}});
      }
      if (!signed_blocks.empty()) reasoning["encrypted_content"] = seal_thinking_blocks(signed_blocks);
      items.push_back(std::move(reasoning));
    } else {
      return fail(kMessagesUnsupportedPrefix + std::string(type) + " 内容，原请求已保留");
    }
  }
  flush();
  return ok_status();
}

double number_or_zero(const json &value) { return value.is_number() ? value.get<double>() : 0.0; }

// The effort word a Messages client's thinking settings stand for, or "" for none.
std::string messages_effort(const json &request) {
  const json &thinking = base::json_member_or_null(request, "thinking");
  std::string_view thinking_type = base::json_text_member(thinking, "type");
  // The order of these tests is the precedence: disabled thinking beats a configured effort, and a
  // configured effort beats both "adaptive" and a token budget.
  if (thinking_type == "disabled") return "none";
  const json *configured = base::json_member(base::json_member_or_null(request, "output_config"), "effort");
  if (configured && configured->is_string()) return configured->get<std::string>();
  if (thinking_type == "adaptive") return "medium";
  if (thinking_type == "enabled") {
    // Each bound belongs to the lower word: 4096 gives "low", 4097 and 16384 give "medium", 16385
    // gives "high". A missing budget reads as 0 and so gives "low".
    double budget = number_or_zero(base::json_member_or_null(thinking, "budget_tokens"));
    if (budget <= 4096) return "low";
    if (budget <= 16384) return "medium";
    return "high";
  }
  return {};
}

// Copies only the members that are present, so a tool without a description gets none instead of a
// null. The schema changes its name from "input_schema" to "parameters"; further members are not
// carried over.
json responses_tool(const json &tool) {
  json converted{{"type", "function"}};
  if (const json *description = base::json_member(tool, "description")) converted["description"] = *description;
  if (const json *name = base::json_member(tool, "name")) converted["name"] = *name;
  if (const json *schema = base::json_member(tool, "input_schema")) converted["parameters"] = *schema;
  return converted;
}

// "any" means that some tool must be called, which the Responses form spells "required". An
// unknown or missing type falls back to "auto".
void convert_tool_choice(const json &choice, json &out) {
  std::string_view type = base::json_text_member(choice, "type");
  if (type == "any") {
    out["tool_choice"] = "required";
  } else if (type == "tool") {
    out["tool_choice"] = json{{"name", base::json_member_or_null(choice, "name")}, {"type", "function"}};
  } else if (type == "none") {
    out["tool_choice"] = "none";
  } else {
    out["tool_choice"] = "auto";
  }
  const json *disable_parallel = base::json_member(choice, "disable_parallel_tool_use");
  // The two forms state the flag in opposite senses, so disable = true becomes parallel = false.
  // With "none" no call can happen and the flag is left out.
  if (type != "none" && disable_parallel && disable_parallel->is_boolean()) {
    out["parallel_tool_calls"] = !disable_parallel->get<bool>();
  }
}

// ---- Responses -> Messages ----

// A member of a value this conversion owns, to move from.
json *mutable_member(json &object, std::string_view name) {
  // The cast is allowed because the caller holds `object` as non-const; only the lookup works on a
  // const value. The result may be null, so callers test it before use.
  return const_cast<json *>(base::json_member(object, name));
}

Result<json> image_block(const json &part) {
  std::string_view url = base::json_text_member(base::json_member_or_null(part, "image_url"), "url");
  if (url.starts_with("data:")) {
    constexpr std::string_view kMarker = ";base64,";
    auto marker = url.find(kMarker);
    // A data URL in another encoding has no base64 data to hand over, so it is refused.
    if (marker == std::string_view::npos) return fail(kImageFormatInvalid);
    // For "data:image/png;base64,AAAA" the marker is at 14: the media type is the 9 characters
    // from 5, and the data starts at 14 + 8 = 22. The prefix "data:" holds no semicolon, so the
    // marker is never before 5 and the subtraction cannot wrap.
    return json{{"source",
                 {{"data", url.substr(marker + kMarker.size())},
                  {"media_type", url.substr(5, marker - 5)},
                  {"type", "base64"}}},
                {"type", "image"}};
  }
  return json{{"source", {{"type", "url"}, {"url", url}}}, {"type", "image"}};
}

// The blocks of one message of a Chat request that is not read again: its values move
// into the blocks.
Status add_chat_message_blocks(json &message, json &blocks) {
  // Signed thinking opens the turn, as its service wrote it.
  if (json *thinking = mutable_member(message, kChatThinkingBlocksMember); thinking && thinking->is_array()) {
    for (json &block : *thinking) blocks.push_back(std::move(block));
  }
  json *content = mutable_member(message, "content");
  if (content && content->is_string()) {
    // The Messages API rejects empty text blocks, so an empty string, common beside tool calls,
    // adds none.
    if (!content->get_ref<const std::string &>().empty()) {
      blocks.push_back(json{{"text", std::move(*content)}, {"type", "text"}});
    }
  } else if (content && content->is_array()) {
    for (json &part : *content) {
      std::string_view type = base::json_text_member(part, "type");
      if (type == "text") {
        // A Chat text part already has the shape of a Messages text block and moves over whole.
        // `type` is a view into the part, so it must not be read after this.
        blocks.push_back(std::move(part));
      } else if (type == "image_url") {
        TSY_ASSIGN_OR_RETURN(auto block, image_block(part));
        blocks.push_back(std::move(block));
      }
    }
  }
  // Calls come after the texts, so the tool_use blocks end the turn and the tool results can
  // follow in the next one.
  if (const json *calls = base::json_member(message, "tool_calls"); calls && calls->is_array()) {
    for (const json &call : *calls) {
      const json &function = base::json_member_or_null(call, "function");
      // Chat holds arguments as text and Messages as a JSON value. Text that does not parse, an
      // empty string included, fails the whole conversion.
      TSY_ASSIGN_OR_RETURN(auto input, base::parse_json(base::json_text_member(function, "arguments")));
      blocks.push_back(json{{"id", base::json_member_or_null(call, "id")},
                            {"input", std::move(input)},
                            {"name", base::json_member_or_null(function, "name")},
                            {"type", "tool_use"}});
    }
  }
  return ok_status();
}

// Joins neighbouring messages of one role. Two tool results in a row thus end up in a single user
// message, where the Messages API expects the results of one assistant turn. A message that
// produced no blocks is dropped.
void append_blocks(json &messages, std::string_view role, json &&blocks) {
  if (blocks.empty()) return;
  if (!messages.empty() && base::json_text_member(messages.back(), "role") == role) {
    json &content = messages.back()["content"];
    for (auto &block : blocks) content.push_back(std::move(block));
    return;
  }
  messages.push_back(json{{"content", std::move(blocks)}, {"role", role}});
}

std::uint64_t max_tokens_for(const json &responses_request, std::optional<std::uint64_t> known_output_limit) {
  auto requested = base::json_unsigned(base::json_member_or_null(responses_request, "max_output_tokens"));
  // Messages requires a limit, so one is always returned. A requested 20000 is used as it is, even
  // above the known limit. Without a request, a known limit of 4096 gives 4096, one of 64000 gives
  // 8192, and no known limit also gives 8192. Zero counts as not set.
  if (requested && *requested > 0) return *requested;
  if (known_output_limit && *known_output_limit > 0) return std::min(*known_output_limit, kDefaultMaxTokens);
  return kDefaultMaxTokens;
}

// Moves the definitions out of `chat`.
void add_messages_tools(json &chat, json &out) {
  json *tools = mutable_member(chat, "tools");
  // Returning here also drops any tool choice, which Messages accepts only together with tools.
  if (!tools || !tools->is_array() || tools->empty()) return;
  json converted = json::array();
  // Moves one member out of the definition; an absent member gives null.
  auto take = [](json &function, const char *name) {
    json *member = mutable_member(function, name);
    return member ? std::move(*member) : json();
  };
  for (json &tool : *tools) {
    json *function = mutable_member(tool, "function");
    json none;
    json &source = function ? *function : none;
    converted.push_back(json{{"description", take(source, "description")},
                             {"input_schema", take(source, "parameters")},
                             {"name", take(source, "name")}});
  }
  out["tools"] = std::move(converted);

  const json *parallel = base::json_member(chat, "parallel_tool_calls");
  bool has_parallel = parallel && parallel->is_boolean();
  // Messages keeps the parallel flag inside "tool_choice", so a flag without a choice needs an
  // "auto" choice to carry it. A choice found below replaces this value and takes the flag itself.
  if (has_parallel) out["tool_choice"] = json{{"disable_parallel_tool_use", !parallel->get<bool>()}, {"type", "auto"}};
  const json *choice = base::json_member(chat, "tool_choice");
  if (!choice) return;
  json mapped;
  if (choice->is_string()) {
    const auto &word = choice->get_ref<const std::string &>();
    // "required" becomes "any" and "none" stays; any other word becomes "auto". A choice that is
    // not a string names one function and becomes type "tool".
    mapped = json{{"type", word == "required" ? "any" : word == "none" ? "none" : "auto"}};
  } else {
    mapped = json{{"name", base::json_member_or_null(base::json_member_or_null(*choice, "function"), "name")},
                  {"type", "tool"}};
  }
  // A "none" choice has no parallel flag in Messages, so the flag is added only to the other
  // types.
  if (base::json_text_member(mapped, "type") != "none" && has_parallel) {
    mapped["disable_parallel_tool_use"] = !parallel->get<bool>();
  }
  out["tool_choice"] = std::move(mapped);
}

}  // namespace

// `keep_signed_thinking` decides whether signed thinking is sealed into the reasoning items or
// only its readable text goes on. The first block that cannot be converted ends the conversion
// with its error.
Result<json> messages_to_responses_request(const json &request, bool keep_signed_thinking) {
  json items = json::array();
  for (const json &message : ContentParts(base::json_member_or_null(request, "messages"))) {
    TSY_TRY(convert_messages_message(message, keep_signed_thinking, items));
  }
  json out{{"input", std::move(items)},
           {"instructions", content_plain_text(base::json_member_or_null(request, "system"))},
           {"max_output_tokens", base::json_member_or_null(request, "max_tokens")},
           {"model", base::json_member_or_null(request, "model")}};
  const json &stream = base::json_member_or_null(request, "stream");
  // Written as a boolean in any case, so a missing or malformed "stream" becomes false.
  out["stream"] = stream.is_boolean() && stream.get<bool>();

  // Without thinking settings the member is left out altogether, which leaves the choice of effort
  // to the upstream.
  if (std::string effort = messages_effort(request); !effort.empty())
    out["reasoning"] = json{{"effort", std::move(effort)}};

  if (const json *tools = base::json_member(request, "tools")) {
    json converted = json::array();
    for (const json &tool : ContentParts(*tools)) converted.push_back(responses_tool(tool));
    // An empty tool list is left out instead of being sent as an empty array.
    if (!converted.empty()) out["tools"] = std::move(converted);
  }
  if (const json *choice = base::json_member(request, "tool_choice")) convert_tool_choice(*choice, out);
  for (std::string_view member : {"temperature", "top_p"}) {
    if (const json *value = base::json_member(request, member)) out[std::string(member)] = *value;
  }
  if (const json *stop = base::json_member(request, "stop_sequences")) out["stop"] = *stop;
  return out;
}

namespace {

// The Messages request made from the Chat conversion of `responses_request`; the Chat
// request is consumed.
Result<MessagesConversion> chat_to_messages_request(Result<ChatConversion> chat_conversion,
                                                    const json &responses_request,
                                                    std::optional<std::uint64_t> known_output_limit) {
  if (!chat_conversion.ok()) return std::move(chat_conversion).take_error();
  // A reference into `chat_conversion`, which therefore has to stay alive until the end of this
  // function.
  json &chat = chat_conversion->request;

  std::vector<std::string> system_texts;
  json messages = json::array();
  json *chat_messages = mutable_member(chat, "messages");
  json no_messages = json::array();
  // Both arms are lvalues, so the loop runs over the Chat request's own messages and can move
  // their content out. Without a message list it runs over the empty array.
  for (json &message : chat_messages ? *chat_messages : no_messages) {
    std::string_view role = base::json_text_member(message, "role");
    if (role == "system") {
      // Messages takes system text outside the message list, so system messages are gathered from
      // any position and leave no turn behind.
      system_texts.push_back(content_plain_text(base::json_member_or_null(message, "content")));
      continue;
    }
    json blocks = json::array();
    if (role == "tool") {
      json *content = mutable_member(message, "content");
      blocks.push_back(json{{"content", content ? std::move(*content) : json()},
                            {"tool_use_id", base::json_member_or_null(message, "tool_call_id")},
                            {"type", "tool_result"}});
    } else {
      TSY_TRY(add_chat_message_blocks(message, blocks));
    }
    // Tool results count as user content in Messages. An assistant message with two calls followed
    // by two tool messages becomes one assistant and one user message, the latter with two
    // tool_result blocks.
    append_blocks(messages, role == "assistant" ? "assistant" : "user", std::move(blocks));
  }
  // A Messages conversation has to open with a user turn, so a history that starts with the
  // assistant gets a short user text in front. An empty list stays empty.
  if (!messages.empty() && base::json_text_member(messages.front(), "role") != "user") {
    messages.insert(
        messages.begin(),
        json{{"content", json::array({json{{"text", "[Conversation resumed]"}, {"type", "text"}}})}, {"role", "user"}});
  }

  MessagesConversion conversion;
  json &out = conversion.request;
  // The limit is read from the Responses request, not from the Chat form of it.
  out = json{{"max_tokens", max_tokens_for(responses_request, known_output_limit)},
             {"messages", std::move(messages)},
             {"model", base::json_member_or_null(chat, "model")}};
  const json &stream = base::json_member_or_null(chat, "stream");
  out["stream"] = stream.is_boolean() && stream.get<bool>();
  if (!system_texts.empty()) {
    // System texts keep their order and are parted by a blank line: "A" and "B" give "A", an empty
    // line, then "B".
    std::string joined;
    for (std::size_t i = 0; i < system_texts.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += system_texts[i];
    }
    out["system"] = std::move(joined);
  }
  add_messages_tools(chat, out);
  for (std::string_view member : {"temperature", "top_p"}) {
    if (const json *value = base::json_member(chat, member)) out[std::string(member)] = *value;
  }
  if (const json *stop = base::json_member(chat, "stop")) {
    // Chat allows a single string here while Messages wants a list, so "END" becomes ["END"]. A
    // list is copied as it is.
    out["stop_sequences"] = stop->is_string() ? json::array({*stop}) : *stop;
  }
  // The caller needs this catalogue for the answer, since map_messages_content uses it to map tool
  // names back.
  conversion.tools = std::move(chat_conversion->tools);
  return conversion;
}

}  // namespace

// Works on a request the caller still needs and leaves it unchanged. Thinking blocks are asked for
// because add_chat_message_blocks puts them back at the start of their turn.
Result<MessagesConversion> responses_to_messages_request(const json &responses_request,
                                                         std::optional<std::uint64_t> known_output_limit) {
  return chat_to_messages_request(responses_to_chat_request(responses_request, /*keep_thinking_blocks=*/true),
                                  responses_request, known_output_limit);
}

// For a caller that is finished with the request: its content may be moved out, so it must not be
// read afterwards.
Result<MessagesConversion> responses_to_messages_request(json &&responses_request,
                                                         std::optional<std::uint64_t> known_output_limit) {
  // Only the texts and tools move out; the limits read below stay.
  auto chat = responses_to_chat_request(std::move(responses_request), /*keep_thinking_blocks=*/true);
  return chat_to_messages_request(std::move(chat), responses_request, known_output_limit);
}

}  // namespace tessary::dialects
