/*
 * Produces Responses events in two phases. During streaming, the delta methods open entries in
 * items_ and note in `streamed` what the client has received. close_items() then pairs each entry
 * with its item in the final answer, sends the missing tail and the done events, and plays the
 * items that never streamed in full. An entry's position in items_ is its output index, so live
 * items are closed first and in opening order. All events pass through emit_live_event(), which
 * shares one sequence counter and one client text.
 */
#include "dialects/live_responses_emitter.hpp"

#include <algorithm>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/sse.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// There is at most one live text item and one live reasoning item, each under its fixed key; tool
// items use "tool:" plus the upstream index, so the keys cannot collide.
constexpr std::string_view kTextKey = "text";
constexpr std::string_view kReasoningKey = "reasoning";

// The event names and the index member of one kind of text item.
struct TextEvents {
  const char *part_added;
  const char *delta;
  const char *text_done;
  const char *part_done;
  const char *index_member;
  // The member of the item that holds its array of parts.
  const char *parts_member;
};

constexpr TextEvents kMessageEvents = {"response.content_part.added",
                                       "response.output_text.delta",
                                       "response.output_text.done",
                                       "response.content_part.done",
                                       "content_index",
                                       "content"};
constexpr TextEvents kReasoningEvents = {"response.reasoning_summary_part.added",
                                         "response.reasoning_summary_text.delta",
                                         "response.reasoning_summary_text.done",
                                         "response.reasoning_summary_part.done",
                                         "summary_index",
                                         "summary"};

const TextEvents &events_for(std::string_view item_type) {
  return item_type == "reasoning" ? kReasoningEvents : kMessageEvents;
}

json located(const json &item_id, std::size_t output_index) {
  return {{"item_id", item_id}, {"output_index", output_index}};
}

// The text of the first part of a message ("content") or reasoning item ("summary").
std::string_view first_part_text(const json &item, const char *parts_member) {
  const json *parts = base::json_member(item, parts_member);
  if (parts == nullptr || !parts->is_array() || parts->empty()) return {};
  return base::json_text_member((*parts)[0], "text");
}

const json &first_part(const json &item, const char *parts_member) {
  // Static, so that a reference to it can be returned; a missing part then reads as null.
  static const json kNone;
  const json *parts = base::json_member(item, parts_member);
  if (parts == nullptr || !parts->is_array() || parts->empty()) return kNone;
  return (*parts)[0];
}

// Text and reasoning items are paired by type alone, because there is only one live item of each.
// Several tool calls may be live, so they are paired by call_id.
bool belongs_to(const json &final_item, std::string_view key, const json &live_item) {
  std::string_view type = base::json_text_member(final_item, "type");
  if (key == kTextKey) return type == "message";
  if (key == kReasoningKey) return type == "reasoning";
  return base::json_member_or_null(final_item, "call_id") == base::json_member_or_null(live_item, "call_id");
}

// Streamed arguments that are not a prefix of the final ones still agree when both
// are the same JSON object; the client then keeps the text it already has.
Status reconcile_arguments(json &final_item, const std::string &streamed) {
  std::string_view arguments = base::json_text_member(final_item, "arguments");
  // A true prefix needs no change: close_tool_item() sends the rest.
  if (arguments.starts_with(streamed)) return ok_status();
  auto streamed_value = base::try_parse_json(streamed);
  if (!streamed_value) return fail(kToolArgumentsDeltaMismatch);
  auto final_value = base::try_parse_json(arguments);
  if (!final_value) return fail(kFinalToolArgumentsInvalid);
  // Streamed {"a": 1} and final {"a":1} differ as text but are equal objects, so they pass.
  // Cut-off streamed text does not parse and has already failed above.
  if (!streamed_value->is_object() || *streamed_value != *final_value) {
    return fail(kToolArgumentsDeltaMismatch);
  }
  // With the streamed text put in place of the final one, the later prefix check holds and no tail
  // is sent.
  final_item["arguments"] = streamed;
  return ok_status();
}

}  // namespace

ResponsesEmitter::ResponsesEmitter(std::string response_id, const ToolMap &tools, FrameSink sink)
    : response_id_(std::move(response_id)), tools_(tools), sink_(std::move(sink)) {}

void ResponsesEmitter::emit_live_event(std::string_view event_name, json &&event) {
  // The new frame is appended to client_text_, so the part after the old length is exactly what
  // the sink must get.
  const std::size_t before = client_text_.size();
  responses_event(sequence_, client_text_, event_name, std::move(event));
  sink_(client_text_.substr(before));
}

// Items are never removed or reordered, so a returned index stays valid. For a known key the
// `item` argument is ignored.
std::size_t ResponsesEmitter::register_output_item(const std::string &key, json item) {
  auto found = std::find_if(items_.begin(), items_.end(), [&](const LiveItem &live) { return live.key == key; });
  if (found != items_.end()) return static_cast<std::size_t>(found - items_.begin());
  const std::size_t index = items_.size();
  // Copied first, because the original is moved into items_, where closing later reads its id and
  // call_id.
  json announced = item;
  items_.push_back({key, std::move(item), {}});
  emit_live_event("response.output_item.added", {{"item", std::move(announced)}, {"output_index", index}});
  return index;
}

void ResponsesEmitter::emit_text_delta(DeltaKind kind, std::string_view text) {
  if (text.empty()) return;
  const bool reasoning = kind == DeltaKind::reasoning;
  const std::string key(reasoning ? kReasoningKey : kTextKey);
  // Has to be determined before register_output_item(), which adds the key and would make the item
  // look already open.
  const bool opened = std::any_of(items_.begin(), items_.end(), [&](const LiveItem &live) { return live.key == key; });
  json item_id = (reasoning ? "rs_" : "msg_") + response_id_;
  std::size_t index = 0;
  if (reasoning) {
    index = register_output_item(key, {{"id", item_id}, {"summary", json::array()}, {"type", "reasoning"}});
  } else {
    index = register_output_item(key, {{"content", json::array()},
                                       {"id", item_id},
                                       {"role", "assistant"},
                                       {"status", "in_progress"},
                                       {"type", "message"}});
  }
  const TextEvents &names = reasoning ? kReasoningEvents : kMessageEvents;
  // Only the first piece announces the part. All live text goes to part 0, so its index is fixed.
  if (!opened) {
    json added = located(item_id, index);
    added[names.index_member] = 0;
    added["part"] = reasoning ? json{{"text", ""}, {"type", "summary_text"}}
                              : json{{"annotations", json::array()}, {"text", ""}, {"type", "output_text"}};
    emit_live_event(names.part_added, std::move(added));
  }
  json delta = located(item_id, index);
  delta[names.index_member] = 0;
  delta["delta"] = text;
  emit_live_event(names.delta, std::move(delta));
  // Closing compares this record with the final text, so it must match the deltas sent.
  items_[index].streamed.append(text);
}

// Pieces are accumulated per upstream index even while the call cannot be opened, so nothing that
// arrives early is lost.
void ResponsesEmitter::emit_tool_call_delta(std::uint64_t index, std::string_view call_id, std::string_view name,
                                            std::string_view arguments) {
  ToolAccumulator &call = tool_calls_[index];
  call.call_id = merge_text_segment(call.call_id, call_id);
  call.name.append(name);
  call.arguments.append(arguments);

  // The lookup uses the name gathered so far: if the tool is "read_file" and the name arrives as
  // "read_" and "file", the first piece finds no such entry and the call waits.
  auto tool = tools_.find(call.name);
  if (tool == tools_.end() || call.call_id.empty()) return;
  const bool custom = tool->second.type == "custom";
  const std::string key = "tool:" + std::to_string(index);
  const bool opened = std::any_of(items_.begin(), items_.end(), [&](const LiveItem &live) { return live.key == key; });
  std::size_t output_index = 0;
  if (!opened) {
    // The client gets the name and namespace from the tool entry, not the key the upstream used.
    // For call_id "c1" the item id is "fc_c1".
    json item = {{"call_id", call.call_id},
                 {"id", "fc_" + call.call_id},
                 {"name", tool->second.name},
                 {"status", "in_progress"},
                 {"type", custom ? "custom_tool_call" : "function_call"}};
    if (!tool->second.namespace_name.empty()) item["namespace"] = tool->second.namespace_name;
    item[custom ? "input" : "arguments"] = "";
    output_index = register_output_item(key, std::move(item));
  } else {
    output_index = register_output_item(key, nullptr);
  }
  // A free-text tool's input is only sent once the final answer is known.
  if (custom) return;
  // The opening delta carries everything held back. If {"a" arrived before the call could open and
  // :1} arrives with the opening, the delta is {"a":1}; later deltas carry just the new piece.
  const std::string_view piece = opened ? arguments : std::string_view(call.arguments);
  // Taken only after registering, since adding to items_ may move its elements and invalidate
  // earlier references.
  LiveItem &live = items_[output_index];
  live.streamed.append(piece);
  if (piece.empty()) return;
  json delta = located(live.item["id"], output_index);
  delta["delta"] = piece;
  emit_live_event("response.function_call_arguments.delta", std::move(delta));
}

// Works on a copy of the final items from which each closed item is removed, so what remains is
// what never streamed. "output" is replaced only after all live items have closed.
Status ResponsesEmitter::close_items(json &final_object) {
  json final_items = json::array();
  if (const json *output = base::json_member(final_object, "output"); output && output->is_array()) {
    final_items = *output;
  }
  json output = json::array();
  for (const LiveItem &live : items_) TSY_TRY(close_live_item(live, final_items, output));
  // If a message and a call were live and the final answer also lists a reasoning item first, the
  // order becomes message, call, reasoning, the last at index 2.
  for (const json &item : final_items) {
    emit_unstreamed_item(item, output.size());
    output.push_back(item);
  }
  final_object["output"] = std::move(output);
  return ok_status();
}

Status ResponsesEmitter::close_live_item(const LiveItem &live, json &final_items, json &output) {
  auto found = std::find_if(final_items.begin(), final_items.end(),
                            [&](const json &item) { return belongs_to(item, live.key, live.item); });
  // The client was shown an item that the final answer does not contain.
  if (found == final_items.end()) return fail(kUpstreamStreamMismatch);
  // Removing the match keeps it from being paired again or sent as unstreamed.
  json item = std::move(*found);
  final_items.erase(found);
  // The client knows the item by the id announced at opening, so that id replaces the upstream's.
  item["id"] = live.item["id"];
  // Each closed live item adds one entry to `output`, so this equals the index the item was opened
  // with.
  const std::size_t output_index = output.size();

  std::string_view type = base::json_text_member(item, "type");
  // Must come before final_text is taken, because it may rewrite the arguments.
  if (type == "function_call") TSY_TRY(reconcile_arguments(item, live.streamed));
  const bool text_item = live.key == kTextKey || live.key == kReasoningKey;
  const std::string final_text(text_item ? first_part_text(item, events_for(type).parts_member)
                                         : base::json_text_member(item, "arguments"));
  // Nothing was streamed for a custom tool call, so this check passes for it whatever the item
  // holds.
  if (!std::string_view(final_text).starts_with(live.streamed)) return fail(kUpstreamDeltaMismatch);

  if (text_item) {
    close_text_item(item, output_index, live.streamed, final_text);
  } else {
    close_tool_item(item, output_index, live.streamed, final_text);
  }
  // The event gets a copy, as the item itself is then moved to the output.
  emit_live_event("response.output_item.done", {{"item", item}, {"output_index", output_index}});
  output.push_back(std::move(item));
  return ok_status();
}

void ResponsesEmitter::close_text_item(const json &item, std::size_t output_index, std::string_view streamed,
                                       std::string_view final_text) {
  const TextEvents &names = events_for(base::json_text_member(item, "type"));
  // Indexing a const object requires the key to exist; close_live_item() has set "id" before
  // calling.
  const json &item_id = item["id"];
  // With "Hel" streamed and "Hello" final, the last delta is "lo".
  if (final_text.size() > streamed.size()) {
    json tail = located(item_id, output_index);
    tail[names.index_member] = 0;
    tail["delta"] = final_text.substr(streamed.size());
    emit_live_event(names.delta, std::move(tail));
  }
  json done = located(item_id, output_index);
  done["content_index"] = 0;
  done["summary_index"] = 0;
  // Copied before "text" is added, so the part event carries the location and the final part but
  // no separate text.
  json part_done = done;
  done["text"] = final_text;
  emit_live_event(names.text_done, std::move(done));
  part_done["part"] = first_part(item, names.parts_member);
  emit_live_event(names.part_done, std::move(part_done));
}

void ResponsesEmitter::close_tool_item(const json &item, std::size_t output_index, std::string_view streamed,
                                       std::string_view final_text) {
  const json &item_id = item["id"];
  const bool custom = base::json_text_member(item, "type") == "custom_tool_call";
  // The input was held back during streaming, so it goes out here whole, as one delta.
  if (custom) {
    json input = located(item_id, output_index);
    input["delta"] = base::json_member_or_null(item, "input");
    emit_live_event("response.custom_tool_call_input.delta", std::move(input));
  } else if (final_text.size() > streamed.size()) {
    // Sends the arguments the client lacks. After reconcile_arguments() has substituted the
    // streamed text, both lengths are equal and this is skipped.
    json tail = located(item_id, output_index);
    tail["delta"] = final_text.substr(streamed.size());
    emit_live_event("response.function_call_arguments.delta", std::move(tail));
  }
  json done = located(item_id, output_index);
  done["arguments"] = base::json_member_or_null(item, "arguments");
  done["input"] = base::json_member_or_null(item, "input");
  emit_live_event(custom ? "response.custom_tool_call_input.done" : "response.function_call_arguments.done",
                  std::move(done));
}

// Replays a finished item as if it had streamed: announced with its contents emptied, then its
// content as deltas, then done. Types other than the four handled here get only the added and done
// events.
void ResponsesEmitter::emit_unstreamed_item(const json &item, std::size_t output_index) {
  std::string_view type = base::json_text_member(item, "type");
  json announced = item;
  // Elements of the final output are not checked earlier, and setting a key on a non-object such
  // as a string would throw.
  if (announced.is_object()) {
    announced["status"] = "in_progress";
    if (type == "message") announced["content"] = json::array();
    if (type == "reasoning") announced["summary"] = json::array();
    if (type == "function_call") announced["arguments"] = "";
    if (type == "custom_tool_call") announced["input"] = "";
  }
  emit_live_event("response.output_item.added", {{"item", std::move(announced)}, {"output_index", output_index}});
  // No id was announced before, so the item keeps its own, or null if it has none.
  const json &item_id = base::json_member_or_null(item, "id");

  if (type == "message" || type == "reasoning") {
    const TextEvents &names = events_for(type);
    const json *parts = base::json_member(item, names.parts_member);
    const std::size_t count = parts && parts->is_array() ? parts->size() : 0;
    // Unlike live text, which uses part 0 alone, every part is sent with its own index; a missing
    // parts array sends none.
    for (std::size_t i = 0; i < count; ++i) {
      const json &part = (*parts)[i];
      json where = located(item_id, output_index);
      where["content_index"] = i;
      where["summary_index"] = i;
      json added = where;
      json emptied = part;
      // The part is announced with empty text but its other members intact, since the text follows
      // in the delta.
      if (emptied.is_object()) emptied["text"] = "";
      added["part"] = std::move(emptied);
      emit_live_event(names.part_added, std::move(added));
      json delta = where;
      delta["delta"] = base::json_member_or_null(part, "text");
      emit_live_event(names.delta, std::move(delta));
      json done = where;
      done["text"] = base::json_member_or_null(part, "text");
      emit_live_event(names.text_done, std::move(done));
      where["part"] = part;
      emit_live_event(names.part_done, std::move(where));
    }
  } else if (type == "function_call" || type == "custom_tool_call") {
    const bool custom = type == "custom_tool_call";
    const char *member = custom ? "input" : "arguments";
    json delta = located(item_id, output_index);
    delta["delta"] = base::json_member_or_null(item, member);
    emit_live_event(custom ? "response.custom_tool_call_input.delta" : "response.function_call_arguments.delta",
                    std::move(delta));
    json done = located(item_id, output_index);
    done[member] = base::json_member_or_null(item, member);
    emit_live_event(custom ? "response.custom_tool_call_input.done" : "response.function_call_arguments.done",
                    std::move(done));
  }
  // Sends the item unchanged, so its final status replaces the "in_progress" announced above.
  emit_live_event("response.output_item.done", {{"item", item}, {"output_index", output_index}});
}

// Uses the same counter and client text as other events, so it continues their numbering. Items
// still open get no done events here.
void ResponsesEmitter::emit_failure(std::string_view code, std::string_view message) {
  emit_live_event(
      "response.failed",
      {{"response", {{"error", {{"message", message}, {"type", code}}}, {"id", response_id_}, {"status", "failed"}}}});
}

}  // namespace tessary::dialects
