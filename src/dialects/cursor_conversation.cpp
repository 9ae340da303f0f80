/*
 * Rewrites a chat history into the message texts, environment bytes and tool definitions of a
 * Cursor request. System and developer texts are gathered first into one leading system message,
 * together with a catalog of the offered tools. The remaining messages are then walked in order,
 * with a ToolRun carrying open tool calls from an assistant message to the results that follow it.
 * Each call thus ends up with exactly one result, real or interrupted, before the next user or
 * assistant message. An attachment or tool argument that cannot be converted fails the whole
 * conversion.
 */
#include "dialects/cursor_conversation.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "dialects/cursor_protobuf.hpp"
#include "dialects/dialects_messages.hpp"
#include "platform/paths.hpp"

namespace tessary::dialects {
namespace {

// The catalog text below spells out this name and the namespace literally, so a change here has to
// be made there too.
constexpr const char *kDynamicTool = "CallDynamicTool";
constexpr const char *kNamespace = "tessary";
constexpr const char *kInterrupted = "Tool use interrupted without a result.";

using nlohmann::json;

json cursor_text_part(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

Result<json> cursor_image_part(const json &element) {
  std::string url;
  if (auto it = element.find("image_url"); it != element.end()) {
    // The member may be the URL itself or an object holding it under "url".
    url = it->is_string() ? it->get<std::string>() : base::json_text_member(*it, "url");
  }
  const std::string marker = ";base64,";
  const auto at = url.find(marker);
  if (url.rfind("data:", 0) != 0 || at == std::string::npos) return fail(kCursorImageNotInline);
  auto bytes = base::decode_base64_strict(std::string_view(url).substr(at + marker.size()));
  if (!bytes) return fail(kImageEncodingInvalid);
  // For "data:image/png;base64,..." the marker is found at 14, so substr(5, 9) yields "image/png".
  return json{{"type", "image"},
              {"image", {{"__type", "Uint8Array"}, {"hex", base::hex_encode(*bytes)}}},
              {"mimeType", url.substr(5, at - 5)}};
}

std::string dynamic_tool_catalog(const std::vector<json> &tools) {
  // The leading line feed sets the catalog off from the instructions it is appended to.
  std::string text = "\n<dynamic_tool_catalog>\n";
  text +=
      "MCP namespace tessary provides the following tools. Call them only through "
      "CallDynamicTool({\"namespace\":\"tessary\",\"toolName\":name,\"arguments\":arguments}).\n";
  for (const auto &tool : tools) {
    const json &fn = base::json_member_or_null(tool, "function");
    text += std::string(base::json_text_member(fn, "name")) + ": " +
            std::string(base::json_text_member(fn, "description")) + "\n";
    const json *params = base::json_member(fn, "parameters");
    // A tool without parameters shows the schema null here, whereas its definition gets the empty
    // object schema of parameter_schema.
    text += "arguments schema: " + (params == nullptr ? std::string("null") : base::wire_json(*params)) + "\n";
  }
  text += "</dynamic_tool_catalog>";
  return text;
}

json parameter_schema(const json &fn) {
  if (auto it = fn.find("parameters"); it != fn.end()) return *it;
  return json{{"properties", json::object()}, {"type", "object"}};
}

// The walk's state: calls of the latest assistant message still waiting for their
// result, and the results collected since.
struct ToolRun {
  std::vector<std::string> pending;
  json results = json::array();
};

// Closes a run of tool results: every call still pending gets an interrupted result
// after the real ones, and the run becomes one tool message.
void flush_tool_results(ToolRun &run, std::vector<json> &out) {
  for (const auto &id : run.pending) {
    run.results.push_back({{"type", "tool-result"},
                           {"toolCallId", id},
                           {"toolName", kDynamicTool},
                           {"result", kInterrupted},
                           {"isError", true}});
  }
  run.pending.clear();
  if (!run.results.empty()) {
    out.push_back({{"role", "tool"}, {"content", std::move(run.results)}});
    // The content was moved out above; start the next run with an empty array again.
    run.results = json::array();
  }
}

void add_tool_result(ToolRun &run, const json &message) {
  // Ids are rewritten the same way when calls are recorded, otherwise the lookup in `pending`
  // would miss.
  const std::string id = cursor_call_id(std::string(base::json_text_member(message, "tool_call_id")));
  auto it = std::find(run.pending.begin(), run.pending.end(), id);
  if (it == run.pending.end()) return;  // a result without its call is dropped
  // Each pending entry takes one result, so a second result for the same call finds nothing and is
  // dropped. The same happens to a result that comes after the run was flushed.
  run.pending.erase(it);
  auto content = message.find("content");
  std::string text = content == message.end() ? std::string() : content_text(*content);
  // Text that parses as JSON is passed on as a value ("42" becomes the number 42), other text as a
  // string. The unparsed text is kept in experimental_content.
  json result = base::try_parse_json(text).value_or(json(text));
  run.results.push_back({{"type", "tool-result"},
                         {"toolCallId", id},
                         {"toolName", kDynamicTool},
                         {"result", std::move(result)},
                         {"experimental_content", json::array({cursor_text_part(text)})}});
}

// Turns text and tool calls into parts and records the call ids in `run`. The caller must have
// flushed the previous run first, or old and new calls would share one pending list.
Result<json> assistant_message(const json &message, ToolRun &run) {
  json parts = json::array();
  auto content = message.find("content");
  std::string text = content == message.end() ? std::string() : content_text(*content);
  if (!text.empty()) parts.push_back(cursor_text_part(std::move(text)));
  auto calls = message.find("tool_calls");
  if (calls != message.end() && calls->is_array()) {
    for (const auto &call : *calls) {
      const json &fn = base::json_member_or_null(call, "function");
      json name = base::json_member_or_null(fn, "name");
      auto arguments = base::try_parse_json(base::json_text_member(fn, "arguments"));
      if (!arguments) return fail(kToolArgumentsNotJson);
      const std::string id = cursor_call_id(std::string(base::json_text_member(call, "id")));
      parts.push_back(
          {{"type", "tool-call"},
           {"toolCallId", id},
           {"toolName", kDynamicTool},
           {"args", {{"namespace", kNamespace}, {"toolName", std::move(name)}, {"arguments", *arguments}}}});
      // Registered in call order, which is also the order in which interrupted results are
      // written.
      run.pending.push_back(id);
    }
  }
  return parts;
}

// Overwrites `prompt` with each text part, so after the walk it holds the last one. A message with
// images only leaves the earlier prompt in place.
Result<json> user_parts(const json &message, std::string &prompt) {
  json parts = json::array();
  auto content = message.find("content");
  if (content == message.end()) return parts;
  if (content->is_string()) {
    prompt = content->get<std::string>();
    parts.push_back(cursor_text_part(prompt));
  } else if (content->is_array()) {
    for (const auto &element : *content) {
      const std::string type = std::string(base::json_text_member(element, "type"));
      if (type == "text") {
        prompt = base::json_text_member(element, "text");
        parts.push_back(cursor_text_part(prompt));
      } else if (type == "image_url") {
        auto image = cursor_image_part(element);
        if (!image.ok()) return image;
        parts.push_back(std::move(*image));
      } else {
        // Refuse unknown part types rather than silently dropping something the user sent.
        return fail(kCursorAttachmentUnsupported);
      }
    }
  }
  return parts;
}

}  // namespace

std::string cursor_call_id(std::string id) {
  std::string out;
  out.reserve(id.size());
  std::size_t pos = 0;
  // Resume after the five matched characters; "a__fc_b" becomes "a", a line feed, then "fc_b".
  for (std::size_t at; (at = id.find("__fc_", pos)) != std::string::npos; pos = at + 5) {
    out.append(id, pos, at - pos);
    out += "\nfc_";
  }
  out.append(id, pos);
  return out;
}

Result<CursorConversation> cursor_conversation_messages(const json &request, const std::vector<json> &tools) {
  auto messages = request.is_object() ? request.find("messages") : request.end();
  if (!request.is_object() || messages == request.end() || !messages->is_array())
    return fail(kCursorConversationInvalid);

  std::vector<json> out;
  std::string instructions;
  const auto texts = instruction_texts(*messages);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator depends on the index, not on the text, so an empty instruction still adds its
    // blank line.
    if (i > 0) instructions += "\n\n";
    instructions += texts[i];
  }
  if (!tools.empty()) instructions += dynamic_tool_catalog(tools);
  if (!instructions.empty()) out.push_back({{"role", "system"}, {"content", instructions}});

  ToolRun run;
  std::string prompt;
  for (const auto &message : *messages) {
    const std::string role = std::string(base::json_text_member(message, "role"));
    // Already merged into the system message above. Skipping before the flush also means that such
    // a message between a call and its result does not close the run.
    if (role == "system" || role == "developer") continue;
    if (role == "tool") {
      add_tool_result(run, message);
      continue;
    }
    // Must come before assistant_message, which adds new pending calls; flushing afterwards would
    // mark those as interrupted at once.
    flush_tool_results(run, out);
    TSY_ASSIGN_OR_RETURN(auto parts,
                         role == "assistant" ? assistant_message(message, run) : user_parts(message, prompt));
    // A message with nothing to say, such as an assistant message with neither text nor calls, is
    // left out.
    if (parts.empty()) continue;
    out.push_back({{"role", role == "assistant" ? "assistant" : "user"}, {"content", std::move(parts)}});
  }
  // The history may end with tool results or unanswered calls, which no later message would flush.
  flush_tool_results(run, out);

  CursorConversation conversation;
  conversation.prompt = std::move(prompt);
  for (const auto &m : out) conversation.messages.push_back(base::wire_json(m));
  return conversation;
}

std::string cursor_environment() {
  const std::string temp_dir = platform::system_temp_dir().string();
  std::string out;
  // The service only knows the desktop platform it was built for.
  put_bytes_field(out, 1, "macos");
  // A path need not be valid UTF-8, so invalid bytes are replaced before it goes into a text
  // field.
  put_bytes_field(out, 2, base::utf8_lossy(temp_dir));
  put_bytes_field(out, 10, "UTC");
  return out;
}

// The schema travels twice, as an encoded dynamic value in field 3 and as JSON text in field 6.
// Both come from the same `schema`, so they cannot disagree about a missing "parameters" member.
std::string cursor_tool_definition(const json &tool) {
  const json *function = base::json_member(tool, "function");
  const json fn = function != nullptr ? *function : json::object();
  const json schema = parameter_schema(fn);
  const std::string name = std::string(base::json_text_member(fn, "name"));
  std::string out;
  put_bytes_field(out, 1, name);
  put_bytes_field(out, 2, base::json_text_member(fn, "description"));
  put_bytes_field(out, 3, encode_value(schema));
  put_bytes_field(out, 4, kNamespace);
  put_bytes_field(out, 5, name);
  put_bytes_field(out, 6, base::wire_json(schema));
  return out;
}

}  // namespace tessary::dialects
