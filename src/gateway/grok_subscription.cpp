/*
 * Rewrites Responses requests into plain function-tool form and turns the answers back into the
 * client's form. On the way out, the offered tools are checked first and then put into a
 * catalogue, and the catalogue supplies the flat names for the conversation's calls and the tool
 * choice, so it must be filled before either is rewritten. On the way back, the catalogue's
 * records are looked up by upstream name, for a whole answer or event by event in a stream. Both
 * ways back share the same per-item restoring step.
 */
#include "gateway/grok_subscription.hpp"

#include <map>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/live.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/request_preparation.hpp"
#include "net/sse_data.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

// Function and custom tools, and namespace groups of them, at any depth.
Status check_tool(const json &tool) {
  const std::string_view type = base::json_text_member(tool, "type");
  if (type == "function" || type == "custom") return ok_status();
  if (type != "namespace") return fail(std::string(kGrokToolUnsupportedPrefix) + std::string(type));
  // A namespace is judged by its members, so one unsupported tool deep inside refuses the whole
  // request. A namespace without a "tools" array passes.
  if (const json *members = base::json_member(tool, "tools"); members != nullptr && members->is_array())
    for (const json &member : *members) TSY_TRY(check_tool(member));
  return ok_status();
}

// Every tool the request offers: its "tools", then those its "additional_tools" items add.
template <class Visit>
Status each_offered_tool(const json &body, Visit visit) {
  // The visit order is the order in which tools enter the catalogue, and the first failing visit
  // ends the walk.
  if (const json *tools = base::json_member(body, "tools"); tools != nullptr && tools->is_array())
    for (const json &tool : *tools) TSY_TRY(visit(tool));
  if (const json *input = base::json_member(body, "input"); input != nullptr && input->is_array())
    for (const json &item : *input) {
      if (base::json_text_member(item, "type") != "additional_tools") continue;
      if (const json *tools = base::json_member(item, "tools"); tools != nullptr && tools->is_array())
        for (const json &tool : *tools) TSY_TRY(visit(tool));
    }
  return ok_status();
}

// A catalogue definition ({"type":"function","function":{...}}) in the Responses form.
json responses_function_tool(const json &definition) {
  // The nested object is lifted to the top level: {"type":"function","function":{"name":"a"}}
  // becomes {"type":"function","name":"a"}.
  json tool = base::json_member_or_null(definition, "function");
  if (!tool.is_object()) tool = json::object();
  tool["type"] = "function";
  return tool;
}

std::string flat_name(const dialects::ToolCatalogue &catalogue, const json &item) {
  return dialects::resolve_namespaced_tool(catalogue, base::json_text_member(item, "name"),
                                           base::json_text_member(item, "namespace"));
}

// One conversation item in function form; false when it is dropped.
bool rewrite_item(json &item, const dialects::ToolCatalogue &catalogue) {
  // Items that are not objects are kept as they came.
  if (!item.is_object()) return true;
  const std::string type(base::json_text_member(item, "type"));
  if (!is_plain_input_item(item)) return false;
  // The call's text is wrapped to match that schema: input "ls" becomes the arguments text
  // {"input":"ls"}. The old member is erased after it has been read.
  if (type == "custom_tool_call") {
    // Custom tools are offered with a one-member {"input": text} schema.
    item["arguments"] = base::wire_json(json{{"input", base::json_member_or_null(item, "input")}});
    item.erase("input");
    item["type"] = "function_call";
  } else if (type == "custom_tool_call_output") {
    // An output needs just its new type; no name is resolved for it.
    item["type"] = "function_call_output";
    return true;
  } else if (type != "function_call") {
    return true;
  }
  // The name is resolved before "namespace" is erased, because the lookup reads both members.
  item["name"] = flat_name(catalogue, item);
  item.erase("namespace");
  return true;
}

// A function_call item whose tool the client knows under another form, rewritten in place.
void restore_call_item(json &item, const dialects::ToolMap &tools) {
  if (base::json_text_member(item, "type") != "function_call") return;
  const std::string name(base::json_text_member(item, "name"));
  // A name without a record is left as the upstream sent it.
  if (!tools.contains(name)) return;
  json call = dialects::map_tool_call_to_client(tools, name, base::json_text_member(item, "arguments"));
  // A custom call carries "input", so the upstream's "arguments" must not stay beside it. The
  // mapping above has to read them first.
  if (call["type"] == "custom_tool_call") item.erase("arguments");
  // Members that the mapping does not return keep their upstream values.
  for (auto &[key, value] : call.items()) item[key] = std::move(value);
}

void restore_output(json &response, const dialects::ToolMap &tools) {
  auto output = response.is_object() ? response.find("output") : response.end();
  if (output == response.end() || !output->is_array()) return;
  for (json &item : *output) restore_call_item(item, tools);
}

// Pulls chunks from the inner stream, cuts them into whole events and hands on the rewritten text.
// Chunk borders need not match event borders, so an unfinished event waits in `events_` for the
// next chunk.
class GrokStream final : public net::BodyStream {
 public:
  GrokStream(net::BodyStreamPtr inner, dialects::ToolMap tools) : inner_(std::move(inner)), tools_(std::move(tools)) {}

  boost::asio::awaitable<std::optional<net::BodyChunk>> next() override {
    // Loops until there is something to hand on: a chunk may finish no event, or just events that
    // are left out.
    while (true) {
      std::optional<net::BodyChunk> piece = co_await inner_->next();
      if (!piece) {
        if (events_.buffered() == 0) co_return piece;
        // The end of the body ends its last event.
        std::string rest;
        // A blank line closes an event the upstream left open. When this yields text, the
        // following call asks the inner stream again, so that stream must go on reporting its end.
        events_.append("\n\n");
        while (std::optional<std::string_view> block = events_.next_block()) rewrite_block(*block, rest);
        if (rest.empty()) co_return piece;
        co_return net::BodyChunk(std::move(rest));
      }
      // A read failure goes to the caller as it is; text still buffered is not flushed.
      if (!piece->ok()) co_return piece;
      events_.append(**piece);
      std::string out;
      while (std::optional<std::string_view> block = events_.next_block()) rewrite_block(*block, out);
      if (!out.empty()) co_return net::BodyChunk(std::move(out));
    }
  }

 private:
  void rewrite_block(std::string_view block, std::string &out) {
    std::optional<json> event = base::try_parse_json(net::joined_sse_data_payloads(block));
    if (!event || !event->is_object() || !rewrite_event(*event)) {
      // A block that is not a JSON object, such as "data: [DONE]", is copied with its closing
      // blank line. An event that rewrite_event rejected adds nothing.
      if (!event || !event->is_object()) out.append(block).append("\n\n");
      return;
    }
    // Read after the rewrite, which may have changed the type, so that the "event:" line and the
    // data agree.
    const std::string type(base::json_text_member(*event, "type"));
    out.append("event: ").append(type).append("\ndata: ").append(base::wire_json(*event)).append("\n\n");
  }

  // False when the event is left out.
  bool rewrite_event(json &event) {
    const std::string type(base::json_text_member(event, "type"));
    const std::string item_id(base::json_text_member(event, "item_id"));
    if (type == "response.output_item.added" || type == "response.output_item.done") {
      if (auto item = event.find("item"); item != event.end()) {
        // Saved before the item is restored, because restoring may replace it with the client's
        // name, while `tools_` is keyed by the upstream one.
        std::string upstream_name(base::json_text_member(*item, "name"));
        restore_call_item(*item, tools_);
        if (base::json_text_member(*item, "type") == "custom_tool_call")
          custom_items_[std::string(base::json_text_member(*item, "id"))] = std::move(upstream_name);
      }
    } else if (type == "response.function_call_arguments.delta") {
      // Deltas are recognised by item id, so this relies on the item's "added" event having come
      // first.
      return !custom_items_.contains(item_id);
    } else if (type == "response.function_call_arguments.done" && custom_items_.contains(item_id)) {
      // This event carries the complete arguments, so the input can be mapped here in one piece,
      // using the upstream name saved earlier.
      json call = dialects::map_tool_call_to_client(tools_, custom_items_.find(item_id)->second,
                                                    base::json_text_member(event, "arguments"));
      event["type"] = "response.custom_tool_call_input.done";
      event["input"] = base::json_member_or_null(call, "input");
      event.erase("arguments");
      event.erase("name");
    } else if (type == "response.completed" || type == "response.incomplete" || type == "response.done") {
      // The final response repeats the calls in its "output", which must match the items already
      // streamed.
      if (auto response = event.find("response"); response != event.end()) restore_output(*response, tools_);
    }
    return true;
  }

  net::BodyStreamPtr inner_;
  // Held by value, as the stream is read after the call that made it has returned.
  dialects::ToolMap tools_;
  dialects::SseBlockCutter events_;
  std::map<std::string, std::string, std::less<>> custom_items_;  // custom call item id -> upstream name
};

}  // namespace

net::BodyStreamPtr restore_grok_stream(net::BodyStreamPtr inner, dialects::ToolMap tools) {
  return std::make_unique<GrokStream>(std::move(inner), std::move(tools));
}

Status rewrite_grok_request(json &body, dialects::ToolCatalogue &catalogue) {
  if (!body.is_object()) return ok_status();
  // A separate pass before anything is stored, so an unsupported tool is refused while both the
  // body and the catalogue are untouched.
  TSY_TRY(each_offered_tool(body, check_tool));
  bool offered = false;
  TSY_TRY(each_offered_tool(body, [&](const json &tool) {
    offered = true;
    return dialects::translate_tool_definitions(catalogue, tool, "");
  }));

  // With no tool offered, "tools" stays as it was. Otherwise the whole catalogue is sent, so
  // definitions already in it before this call would go out too.
  if (offered) {
    json tools = json::array();
    for (const json &definition : catalogue.definitions) tools.push_back(responses_function_tool(definition));
    body["tools"] = std::move(tools);
  }
  // Kept items move to a new array in their old order.
  if (auto input = body.find("input"); input != body.end() && input->is_array()) {
    json kept = json::array();
    for (json &item : *input)
      if (rewrite_item(item, catalogue)) kept.push_back(std::move(item));
    *input = std::move(kept);
  }
  // A choice given as text, such as "auto", needs no change. {"type":"custom","name":"x"} becomes
  // a function choice with the flat name its tool was offered under.
  if (auto choice = body.find("tool_choice"); choice != body.end() && choice->is_object()) {
    const std::string_view type = base::json_text_member(*choice, "type");
    if ((type == "function" || type == "custom") && base::json_member(*choice, "name") != nullptr)
      *choice = json{{"type", "function"}, {"name", flat_name(catalogue, *choice)}};
  }
  return ok_status();
}

// Needs the catalogue that rewrite_grok_request filled for this same request.
void restore_grok_answer(json &response, const dialects::ToolCatalogue &catalogue) {
  restore_output(response, catalogue.records);
}

}  // namespace tessary::gateway
