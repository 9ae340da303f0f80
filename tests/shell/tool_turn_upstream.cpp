/*
 * Plays a model service for one tool turn and answers in the wire format of the chosen dialect.
 * Each request enters serve(), which notes it, answers model lists and token counts at once, and
 * refuses conversations that break the dialect's rules. For the rest it fills a Reply with a text
 * or a tool call, and one of the three answer functions writes it as one JSON body or as a run of
 * events. What the getters report is shared with serve() under one mutex, so a test may ask while
 * requests are being served.
 */
#include "tool_turn_upstream.hpp"

#include <algorithm>
#include <optional>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "support/model_answers.hpp"
#include "support/sse_frames.hpp"

namespace tessary::testing {

namespace {

using nlohmann::json;

constexpr int kInputTokens = kToolTurnInputTokens;
constexpr int kOutputTokens = kToolTurnOutputTokens;
const char *const kModel = "up-model";
const char *const kSideText = "ok";

// What one answer says: a text, or a call of a tool.
struct Reply {
  std::string text;
  // Points into the upstream's calls_ and owns nothing. When it is set, the answer functions use
  // the call and leave the text aside.
  const ToolTurnUpstream::ToolCall *call = nullptr;
};

std::vector<std::string> offered_tools(const std::string &dialect, const json &request) {
  std::vector<std::string> names;
  const json tools = base::json_member_or_null(request, "tools");
  if (!tools.is_array()) return names;
  for (const json &tool : tools) {
    // Chat Completions wraps the name in a "function" object, while the other two dialects put it
    // on the tool itself.
    const json &named = dialect == "chat-completions" ? base::json_member_or_null(tool, "function") : tool;
    names.emplace_back(base::json_text_member(named, "name"));
  }
  return names;
}

// Messages: one text or tool_use block.
void answer_messages(FakeStream &stream, const Reply &reply, bool streamed) {
  // The input stays a JSON object here; the Chat and Responses answers below send the arguments as
  // JSON text.
  json block = reply.call ? json{{"type", "tool_use"},
                                 {"id", "toolu_tsy_1"},
                                 {"name", reply.call->name},
                                 {"input", reply.call->arguments}}
                          : json{{"type", "text"}, {"text", reply.text}};
  const char *stop = reply.call ? "tool_use" : "end_turn";
  json message = {
      {"id", "msg_tsy_1"},        {"type", "message"},
      {"role", "assistant"},      {"model", kModel},
      {"content", {block}},       {"stop_reason", stop},
      {"stop_sequence", nullptr}, {"usage", {{"input_tokens", kInputTokens}, {"output_tokens", kOutputTokens}}}};
  if (!streamed) return answer_json(stream, message);
  json start = message;
  start["content"] = json::array();
  start["stop_reason"] = nullptr;
  // A first count only. message_delta brings the cumulative total, so a client ends at
  // kOutputTokens (6) and must not add the two up.
  start["usage"]["output_tokens"] = 1;
  json opening = block;
  json delta;
  if (reply.call) {
    // A tool block opens with an empty input, and the arguments follow as JSON text in a single
    // delta, which a client has to collect and parse once the block stops.
    opening["input"] = json::object();
    delta = {{"type", "input_json_delta"}, {"partial_json", base::wire_json(reply.call->arguments)}};
  } else {
    opening["text"] = "";
    delta = {{"type", "text_delta"}, {"text", reply.text}};
  }
  answer_events(stream,
                named_event("message_start", {{"message", start}}) +
                    named_event("content_block_start", {{"index", 0}, {"content_block", opening}}) +
                    named_event("content_block_delta", {{"index", 0}, {"delta", delta}}) +
                    named_event("content_block_stop", {{"index", 0}}) +
                    named_event("message_delta", {{"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                                  {"usage", {{"output_tokens", kOutputTokens}}}}) +
                    named_event("message_stop", json::object()));
}

// Chat Completions: one choice with the text or one tool call.
void answer_chat(FakeStream &stream, const Reply &reply, bool streamed) {
  const json usage = {{"prompt_tokens", kInputTokens},
                      {"completion_tokens", kOutputTokens},
                      {"total_tokens", kInputTokens + kOutputTokens}};
  const json call =
      reply.call
          ? json{{"id", "call_tsy_1"},
                 {"type", "function"},
                 {"function", {{"name", reply.call->name}, {"arguments", base::wire_json(reply.call->arguments)}}}}
          : json();
  const char *finish = reply.call ? "tool_calls" : "stop";
  // The whole answer and the chunks share this envelope; only the object name and the choice
  // differ, so each chunk carries the same id.
  auto completion = [&](const char *object, json choice) {
    return json{{"id", "chatcmpl-tsy-1"},
                {"object", object},
                {"created", 1},
                {"model", kModel},
                {"choices", json::array({std::move(choice)})}};
  };
  if (!streamed) {
    // Beside a tool call the content is null, not an empty string.
    json message = {{"role", "assistant"}, {"content", reply.call ? json() : json(reply.text)}};
    if (reply.call) message["tool_calls"] = json::array({call});
    json answer = completion("chat.completion", {{"index", 0}, {"message", message}, {"finish_reason", finish}});
    answer["usage"] = usage;
    return answer_json(stream, answer);
  }
  json delta = {{"role", "assistant"}};
  if (reply.call) {
    json indexed = call;
    // Streamed tool calls carry an index so that a client can join the pieces of one call; the
    // unstreamed form goes without it.
    indexed["index"] = 0;
    delta["tool_calls"] = json::array({indexed});
  } else {
    delta["content"] = reply.text;
  }
  // The closing chunk has an empty delta and brings the finish reason and the usage together; the
  // chunk before it leaves finish_reason null.
  json last = completion("chat.completion.chunk", {{"index", 0}, {"delta", json::object()}, {"finish_reason", finish}});
  last["usage"] = usage;
  answer_events(stream, data_block(completion("chat.completion.chunk",
                                              {{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}})) +
                            data_block(last) + "data: [DONE]\n\n");
}

// Responses: one output item, a message or a function call.
void answer_responses(FakeStream &stream, const Reply &reply, bool streamed) {
  const std::string arguments = reply.call ? base::wire_json(reply.call->arguments) : "";
  json item =
      reply.call
          ? json{{"id", "fc_tsy_1"},        {"type", "function_call"},  {"status", "completed"},
                 {"call_id", "call_tsy_1"}, {"name", reply.call->name}, {"arguments", arguments}}
          : json{{"id", "msg_tsy_1"},
                 {"type", "message"},
                 {"status", "completed"},
                 {"role", "assistant"},
                 {"content",
                  json::array({{{"type", "output_text"}, {"text", reply.text}, {"annotations", json::array()}}})}};
  json response = {{"id", "resp_tsy_1"},
                   {"object", "response"},
                   {"created_at", 1},
                   {"status", "completed"},
                   {"model", kModel},
                   {"output", {item}},
                   {"usage",
                    {{"input_tokens", kInputTokens},
                     {"input_tokens_details", {{"cached_tokens", 0}}},
                     {"output_tokens", kOutputTokens},
                     {"output_tokens_details", {{"reasoning_tokens", 0}}},
                     {"total_tokens", kInputTokens + kOutputTokens}}}};
  if (!streamed) return answer_json(stream, response);
  int sequence = 0;
  auto event = [&](const std::string &type, json payload) {
    payload["sequence_number"] = sequence++;
    return named_event(type, std::move(payload));
  };
  // response.created shows the response before any work: in progress, with no output and no usage
  // yet. The full one follows in response.completed.
  json started = response;
  started["status"] = "in_progress";
  started["output"] = json::array();
  started["usage"] = nullptr;
  json opened = item;
  opened["status"] = "in_progress";
  if (reply.call)
    opened["arguments"] = "";
  else
    opened["content"] = json::array();
  const json place = {{"item_id", item["id"]}, {"output_index", 0}};
  std::string events = event("response.created", {{"response", started}}) +
                       event("response.output_item.added", {{"output_index", 0}, {"item", opened}});
  if (reply.call) {
    json delta = place, done = place;
    delta["delta"] = arguments;
    done["arguments"] = arguments;
    events +=
        event("response.function_call_arguments.delta", delta) + event("response.function_call_arguments.done", done);
  } else {
    // Text needs one level more than a call: the part is opened empty, filled by one delta and
    // closed with the full text before the item itself is closed.
    json part = place, delta = place, done = place, part_done = place;
    part["content_index"] = delta["content_index"] = done["content_index"] = part_done["content_index"] = 0;
    part["part"] = {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}};
    delta["delta"] = reply.text;
    done["text"] = reply.text;
    part_done["part"] = item["content"][0];
    events += event("response.content_part.added", part) + event("response.output_text.delta", delta) +
              event("response.output_text.done", done) + event("response.content_part.done", part_done);
  }
  events += event("response.output_item.done", {{"output_index", 0}, {"item", item}}) +
            event("response.completed", {{"response", response}});
  answer_events(stream, events);
}

// Null (also for a missing member), an empty string and an empty array count as empty. An array
// that holds a block with empty text does not, as blocks are not looked into.
bool is_empty_content(const json &content) {
  return content.is_null() || (content.is_string() && content.get_ref<const std::string &>().empty()) ||
         (content.is_array() && content.empty());
}

// Why a strict service of the dialect refuses the conversation, as some do: two
// assistant turns in a row (Chat), or an assistant turn that says nothing.
std::optional<std::string> conversation_refusal(const std::string &dialect, const json &request) {
  if (dialect == "chat-completions") {
    bool last_assistant = false;
    for (const json &message : base::json_member_or_null(request, "messages")) {
      const bool assistant = base::json_text_member(message, "role") == "assistant";
      if (assistant && last_assistant) return "two assistant messages in a row";
      // Empty content is accepted when tool_calls is an array, which is how the call written by
      // answer_chat() looks when a client sends it back.
      if (assistant && is_empty_content(base::json_member_or_null(message, "content")) &&
          !base::json_member_or_null(message, "tool_calls").is_array())
        return "assistant message without content or tool calls";
      // Messages in between clear the flag: assistant, tool, assistant passes, while assistant,
      // assistant is refused at the second.
      last_assistant = assistant;
    }
  } else if (dialect == "responses") {
    const json &input = base::json_member_or_null(request, "input");
    // The input may be a plain string, which has no turns to check.
    if (!input.is_array()) return std::nullopt;
    for (const json &item : input) {
      if (base::json_text_member(item, "role") == "assistant" &&
          is_empty_content(base::json_member_or_null(item, "content")))
        return "assistant message without content";
    }
  }
  return std::nullopt;
}

void refuse(FakeStream &stream, const std::string &reason) {
  const std::string text = base::wire_json({{"error", {{"message", reason}, {"type", "invalid_request_error"}}}});
  stream.respond(400, {{"content-type", "application/json"}, {"content-length", std::to_string(text.size())}});
  stream.write(text);
  stream.finish();
}

}  // namespace

// server_ comes last in the class, so the members serve() uses are already built when the first
// request can arrive.
ToolTurnUpstream::ToolTurnUpstream(std::string dialect, std::vector<ToolCall> calls, std::string result_marker)
    : dialect_(std::move(dialect)),
      calls_(std::move(calls)),
      result_marker_(std::move(result_marker)),
      server_([this](FakeStream &stream) { serve(stream); }) {}

std::string ToolTurnUpstream::called_tool() const {
  std::lock_guard lock(mutex_);
  return called_;
}

bool ToolTurnUpstream::output_returned() const {
  std::lock_guard lock(mutex_);
  return returned_;
}

std::vector<std::string> ToolTurnUpstream::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<std::string> ToolTurnUpstream::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

std::size_t ToolTurnUpstream::outputs_returned() const {
  std::lock_guard lock(mutex_);
  return outputs_returned_;
}

void ToolTurnUpstream::serve(FakeStream &stream) {
  const std::string body = read_whole_body(stream);
  const std::string &target = stream.request().target;
  // The query is cut off for routing only; seen_ keeps the whole target. Without a "?" find()
  // gives npos and substr() returns the target unchanged.
  const std::string path = target.substr(0, target.find('?'));
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(stream.request().method + " " + target);
  }
  if (path.ends_with("/models")) {
    json list = {{"object", "list"}, {"data", json::array({{{"id", kModel}, {"object", "model"}, {"type", "model"}}})}};
    if (dialect_ == "anthropic-messages") list["has_more"] = false;
    return answer_json(stream, list);
  }
  // Answered before the body is parsed, so a token count request is not held to the conversation
  // rules.
  if (path.ends_with("/count_tokens")) return answer_json(stream, {{"input_tokens", kInputTokens}});

  // A body that does not parse is treated as an empty object, which offers no tools and asks for
  // no stream.
  const json request = base::try_parse_json(body).value_or(json::object());
  if (auto refused = conversation_refusal(dialect_, request)) {
    std::lock_guard lock(mutex_);
    refusals_.push_back(*refused);
    return refuse(stream, *refused);
  }
  Reply reply{kSideText};
  {
    std::lock_guard lock(mutex_);
    // The output is looked for in the raw body before the tools are considered, since a client may
    // offer its tools again along with the result and would then get a second call. The marker
    // must therefore read the same inside JSON, without characters that are escaped there.
    if (body.find(result_marker_) != std::string::npos) {
      returned_ = true;
      ++outputs_returned_;
      reply.text = kToolTurnFinalText;
    } else {
      const std::vector<std::string> offered = offered_tools(dialect_, request);
      // The order of calls_ decides, not the order of the offer: with calls_ {a, b} and an offer
      // of b, a the answer calls a.
      for (const ToolCall &call : calls_) {
        if (std::find(offered.begin(), offered.end(), call.name) == offered.end()) continue;
        // Stays valid after the lock is released, as calls_ does not change after construction.
        reply.call = &call;
        called_ = call.name;
        break;
      }
    }
  }
  const bool streamed = base::json_member_or_null(request, "stream") == true;
  if (dialect_ == "anthropic-messages") return answer_messages(stream, reply, streamed);
  if (dialect_ == "chat-completions") return answer_chat(stream, reply, streamed);
  // Also taken for a dialect name that matches neither test above.
  answer_responses(stream, reply, streamed);
}

}  // namespace tessary::testing
