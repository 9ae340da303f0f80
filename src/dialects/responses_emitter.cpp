/*
 * Builds Responses answers in two steps that can be used apart: a Chat Completions answer becomes
 * a response object, and a finished response object becomes event stream text. The object carries
 * reasoning, message and tool calls as separate output items, with usage mapped by a function that
 * takes the dialect as a parameter. The event writer replays the items in order, and one counter
 * passed by reference through the helpers numbers the events across the whole stream.
 */
#include "dialects/responses_emitter.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/time_text.hpp"
#include "dialects/normalised_usage.hpp"
#include "dialects/protocol.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/sse.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// The id is built from the answer's millisecond time, which the message item shares; the prefix
// keeps the two apart.
json reasoning_item(const std::string &now, const std::string &text) {
  return {{"id", "rs_" + now},
          {"summary", json::array({{{"text", text}, {"type", "summary_text"}}})},
          {"type", "reasoning"}};
}

json message_item(const std::string &now, const std::string &text) {
  return {{"content", json::array({{{"annotations", json::array()}, {"text", text}, {"type", "output_text"}}})},
          {"id", "msg_" + now},
          {"role", "assistant"},
          {"status", "completed"},
          {"type", "message"}};
}

// The upstream's call id is kept unchanged in "call_id", by which a later tool output is matched,
// and used again with a prefix as the item's own id: "call_7" gives "fc_call_7".
json tool_call_item(const json &call, const ToolCatalogue &catalogue) {
  const json &function = base::json_member_or_null(call, "function");
  json item = map_tool_call_to_client(catalogue.records, base::json_text_member(function, "name"),
                                      base::json_text_member(function, "arguments"));
  item["call_id"] = base::json_member_or_null(call, "id");
  item["id"] = "fc_" + std::string(base::json_text_member(call, "id"));
  item["status"] = "completed";
  return item;
}

std::string id_text(const json &id) {
  if (id.is_null()) return {};
  return value_text(id);
}

// A usage figure of the normalised usage, 0 when unknown.

}  // namespace

// Output order is fixed: reasoning, then text, then tool calls in upstream order. Absent or empty
// reasoning and text add no item, so an answer with two tool calls alone has two output items.
json build_responses_object(const json &chat_answer, const ToolCatalogue &catalogue) {
  const std::uint64_t now_ms = base::now_unix_ms();
  const std::string now = std::to_string(now_ms);
  const json &choice = first_chat_choice(chat_answer);
  const json &message = base::json_member_or_null(choice, "message");

  json output = json::array();
  const json *reasoning = base::json_member(message, "reasoning_content");
  // The second spelling is looked up only when the first is absent; an empty "reasoning_content"
  // still counts as found and gives no item.
  if (reasoning == nullptr) reasoning = base::json_member(message, "reasoning");
  if (reasoning && reasoning->is_string() && !reasoning->get_ref<const std::string &>().empty()) {
    output.push_back(reasoning_item(now, reasoning->get<std::string>()));
  }
  if (const json *content = base::json_member(message, "content");
      content && content->is_string() && !content->get_ref<const std::string &>().empty()) {
    output.push_back(message_item(now, content->get<std::string>()));
  }
  if (const json *calls = base::json_member(message, "tool_calls"); calls && calls->is_array()) {
    for (const auto &call : *calls) output.push_back(tool_call_item(call, catalogue));
  }

  // Only "length" marks an answer as cut off; any other finish reason, or none, counts as
  // completed.
  const bool truncated = base::json_text_member(choice, "finish_reason") == "length";
  // Milliseconds become whole seconds here: 1700000000123 gives 1700000000.
  return {{"created_at", now_ms / 1000},
          {"error", nullptr},
          {"id", "resp_" + id_text(base::json_member_or_null(chat_answer, "id"))},
          {"incomplete_details", truncated ? json{{"reason", "max_output_tokens"}} : json(nullptr)},
          {"model", base::json_member_or_null(chat_answer, "model")},
          {"object", "response"},
          {"output", std::move(output)},
          {"status", truncated ? "incomplete" : "completed"},
          {"usage", map_usage_fields(chat_answer, kChatCompletionsProtocol)}};
}

json map_usage_fields(const json &answer, std::string_view dialect) {
  const json *raw = base::json_member(answer, "usage");
  if (raw == nullptr || !raw->is_object()) return nullptr;
  const UsageFigures usage = extract_usage_figures(answer, dialect);
  const auto count_or_zero = [](const std::optional<std::uint64_t> &count) { return json(count.value_or(0)); };

  json input_details = {{"cached_tokens", count_or_zero(usage.cache_read_tokens)}};
  // Cache write counts appear only when known, unlike the cached count above, which is 0 when
  // unknown.
  const std::pair<const char *, const std::optional<std::uint64_t> *> writes[] = {
      {"cache_write_tokens", &usage.cache_creation_tokens},
      {"cache_write_5m_tokens", &usage.cache_creation_5m_tokens},
      {"cache_write_1h_tokens", &usage.cache_creation_1h_tokens},
  };
  for (const auto &[name, count] : writes) {
    if (*count) input_details[name] = **count;
  }

  json output_details = json::object();
  // The first of these members that is an object is copied whole, so detail counts that have no
  // field of their own here survive.
  for (const char *name : {"completion_tokens_details", "output_tokens_details", "output_token_details"}) {
    if (const json *details = base::json_member(*raw, name); details && details->is_object()) {
      output_details = *details;
      break;
    }
  }
  // Set after the copy so that the normalised figure replaces the upstream's own.
  output_details["reasoning_tokens"] = count_or_zero(usage.reasoning_tokens);

  // An unknown total stays null and is not summed from the two counts.
  return {{"input_tokens", count_or_zero(usage.input_total_tokens)},
          {"input_tokens_details", std::move(input_details)},
          {"output_tokens", count_or_zero(usage.output_tokens)},
          {"output_tokens_details", std::move(output_details)},
          {"total_tokens", usage.total_tokens ? json(*usage.total_tokens) : json(nullptr)}};
}

namespace {

// Each content part gives four events: added with empty text, the whole text as a delta, text
// done, and part done with the original part. Content that is no array gives none.
void emit_message_parts(std::uint32_t &counter, std::string &out, const json &item, std::size_t output_index) {
  const json *content = base::json_member(item, "content");
  if (content == nullptr || !content->is_array()) return;
  const json &item_id = base::json_member_or_null(item, "id");
  for (std::size_t j = 0; j < content->size(); ++j) {
    const json &part = (*content)[j];
    const json &text = base::json_member_or_null(part, "text");
    // A fresh object is built for each event because each one is moved away.
    auto located = [&] { return json{{"content_index", j}, {"item_id", item_id}, {"output_index", output_index}}; };
    json added = located();
    added["part"] = {{"annotations", json::array()}, {"text", ""}, {"type", "output_text"}};
    responses_event(counter, out, "response.content_part.added", std::move(added));
    json delta = located();
    delta["delta"] = text;
    responses_event(counter, out, "response.output_text.delta", std::move(delta));
    json done = located();
    done["text"] = text;
    responses_event(counter, out, "response.output_text.done", std::move(done));
    json part_done = located();
    part_done["part"] = part;
    responses_event(counter, out, "response.content_part.done", std::move(part_done));
  }
}

void emit_function_arguments(std::uint32_t &counter, std::string &out, const json &item, std::size_t output_index) {
  const json &arguments = base::json_member_or_null(item, "arguments");
  const json &item_id = base::json_member_or_null(item, "id");
  responses_event(counter, out, "response.function_call_arguments.delta",
                  {{"delta", arguments}, {"item_id", item_id}, {"output_index", output_index}});
  responses_event(counter, out, "response.function_call_arguments.done",
                  {{"arguments", arguments}, {"item_id", item_id}, {"output_index", output_index}});
}

}  // namespace

std::string emit_responses_sse(const json &response) {
  // A response with one message of one text part gives nine events, numbered 0 to 8: two to open,
  // item added, four for the part, item done and one to close.
  std::uint32_t counter = 0;
  std::string out;
  // An answer that is not an object streams as an empty response.
  json opening = response.is_object() ? response : json::object();
  // Only the copy is changed: the closing event still needs the real status and output.
  opening["status"] = "in_progress";
  opening["output"] = json::array();
  // The first event must copy the opening, since the second moves it.
  responses_event(counter, out, "response.created", {{"response", opening}});
  responses_event(counter, out, "response.in_progress", {{"response", std::move(opening)}});

  const json *output = base::json_member(response, "output");
  if (output && output->is_array()) {
    for (std::size_t i = 0; i < output->size(); ++i) {
      const json &item = (*output)[i];
      json announced = item;
      if (announced.is_object()) announced["status"] = "in_progress";
      responses_event(counter, out, "response.output_item.added",
                      {{"item", std::move(announced)}, {"output_index", i}});
      // Other item types, such as reasoning, get just the added and done events.
      std::string_view type = base::json_text_member(item, "type");
      if (type == "message") emit_message_parts(counter, out, item, i);
      if (type == "function_call") emit_function_arguments(counter, out, item, i);
      responses_event(counter, out, "response.output_item.done", {{"item", item}, {"output_index", i}});
    }
  }

  const bool incomplete = base::json_text_member(response, "status") == "incomplete";
  responses_event(counter, out, incomplete ? "response.incomplete" : "response.completed", {{"response", response}});
  return out;
}

}  // namespace tessary::dialects
