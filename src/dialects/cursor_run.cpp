/*
 * Builds the first client message of a run from a chat request and the account's model directory.
 * Conversation texts go into the run's blob store, and the message carries what store_blob returns
 * for them, so the store has to stay with the run to answer later fetches. Nested messages are
 * assembled from the inside out, since each is written into its parent as finished bytes. The
 * model choice feeds both the message and the summary kept for the caller.
 */
#include "dialects/cursor_run.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/cursor_conversation.hpp"
#include "dialects/cursor_protobuf.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// A missing member, or one that is not a boolean such as "true" or 1, counts as not true.
bool is_true(const json &object, const char *name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Not the opposite of is_true: for a missing or non-boolean member both return false.
bool is_false(const json &object, const char *name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

// Returns a pointer into `directory`, valid only as long as that object is, or null when nothing
// usable is found.
const json *find_variant(const std::string &model, const json *directory) {
  if (directory == nullptr || !directory->is_object()) return nullptr;
  auto models = directory->find("models");
  if (models == directory->end() || !models->is_array()) return nullptr;
  for (const auto &entry : *models) {
    auto name = entry.is_object() ? entry.find("name") : entry.end();
    if (!entry.is_object() || name == entry.end() || !name->is_string() || *name != model) continue;
    auto variants = entry.find("variants");
    // The first entry with the right name decides: if it has no variants the search ends, even if
    // a later entry repeats the name.
    if (variants == entry.end() || !variants->is_array() || variants->empty()) return nullptr;
    // The flag is the outer loop, so a default non-max variant wins over a default max one
    // whatever their order. For [max default, non-max default] the second is chosen.
    for (const char *flag : {"isDefaultNonMaxConfig", "isDefaultMaxConfig"})
      for (const auto &v : *variants)
        if (v.is_object() && is_true(v, flag)) return &v;
    // Neither flag is set anywhere, so the first variant is taken. It has not been checked to be
    // an object; choose_cursor_model does that.
    return &variants->front();
  }
  return nullptr;
}

std::string model_details(const CursorModelChoice &model) {
  std::string out;
  put_bytes_field(out, 1, model.slug);
  put_bytes_field(out, 3, model.slug);
  put_bytes_field(out, 4, model.slug);
  if (model.max_mode) put_bool_field(out, 7);
  return out;
}

std::string requested_model(const CursorModelChoice &model) {
  std::string out;
  put_bytes_field(out, 1, model.slug);
  if (model.max_mode) put_bool_field(out, 2);
  // Each parameter becomes its own nested message under a repeated field 3, in directory order.
  for (const auto &[id, value] : model.parameters) {
    std::string parameter;
    put_bytes_field(parameter, 1, id);
    put_bytes_field(parameter, 2, value);
    put_bytes_field(out, 3, parameter);
  }
  return out;
}

}  // namespace

CursorModelChoice choose_cursor_model(const json &request, const json *directory) {
  std::string m = std::string(base::json_text_member(request, "model"));
  // Renamed before the lookup, so the directory is searched for "default", and that is also the
  // slug sent if no variant is found.
  if (m == "auto") m = "default";
  CursorModelChoice choice;
  choice.slug = m;
  const json *variant = find_variant(m, directory);
  if (variant == nullptr || !variant->is_object()) return choice;
  const std::string legacy = std::string(base::json_text_member(*variant, "legacySlug"));
  if (!legacy.empty()) choice.slug = legacy;
  // Either sign is enough: supportsNonMaxMode explicitly false, or isMaxMode true. With both
  // members absent max mode stays off.
  choice.max_mode = is_false(*variant, "supportsNonMaxMode") || is_true(*variant, "isMaxMode");
  auto params = variant->find("parameterValues");
  if (params != variant->end() && params->is_array()) {
    for (const auto &p : *params)
      choice.parameters.emplace_back(base::json_text_member(p, "id"), base::json_text_member(p, "value"));
  }
  return choice;
}

std::vector<json> cursor_offered_tools(const json &request) {
  if (!request.is_object()) return {};
  auto choice = request.find("tool_choice");
  // Only the string "none" withholds the tools. Any other choice, including an object that names
  // one function, still offers all the callable ones.
  if (choice != request.end() && choice->is_string() && choice->get<std::string>() == "none") return {};
  auto tools = request.find("tools");
  return tools == request.end() ? std::vector<json>{} : callable_function_tools(*tools);
}

Result<CursorRun> prepare_cursor_run(const json &request, const json *directory) {
  CursorRun run;
  run.tools = cursor_offered_tools(request);
  TSY_ASSIGN_OR_RETURN(auto conversation, cursor_conversation_messages(request, run.tools));

  std::string state;
  // One field 1 per message, in conversation order; the text itself moves into the store.
  for (auto &text : conversation.messages) put_bytes_field(state, 1, store_blob(run.blobs, std::move(text)));
  TSY_ASSIGN_OR_RETURN(auto turn_id, new_uuid_v4());
  std::string user_blob;
  put_bytes_field(user_blob, 1, conversation.prompt);
  put_bytes_field(user_blob, 2, turn_id);
  put_bool_field(user_blob, 4);
  std::string turn_inner;
  // The user blob must be stored before the turn can refer to it, and the turn before the state
  // can. The same turn_id goes into both the user blob and the turn.
  put_bytes_field(turn_inner, 1, store_blob(run.blobs, std::move(user_blob)));
  put_bytes_field(turn_inner, 10, turn_id);
  std::string turn_blob;
  put_bytes_field(turn_blob, 1, turn_inner);
  put_bytes_field(state, 8, store_blob(run.blobs, std::move(turn_blob)));
  put_bool_field(state, 10);
  put_bytes_field(state, 22, "cli");

  std::string context;
  put_bytes_field(context, 4, cursor_environment());
  std::string tool_list;
  for (const auto &tool : run.tools) {
    // The same definition bytes go into two places, the request context and the separate tool
    // list, so that both describe identical tools in the same order.
    const std::string definition = cursor_tool_definition(tool);
    put_bytes_field(context, 7, definition);
    put_bytes_field(tool_list, 1, definition);
  }
  std::string context_inner, context_outer;
  put_bytes_field(context_inner, 2, context);
  put_bytes_field(context_outer, 2, context_inner);

  const CursorModelChoice model = choose_cursor_model(request, directory);
  TSY_ASSIGN_OR_RETURN(auto conversation_id, new_uuid_v4());

  std::string message;
  put_bytes_field(message, 1, state);
  put_bytes_field(message, 2, context_outer);
  put_bytes_field(message, 3, model_details(model));
  put_bytes_field(message, 4, tool_list);
  put_bytes_field(message, 5, conversation_id);
  put_bytes_field(message, 9, requested_model(model));
  put_bool_field(message, 19);
  // The result is a bare client message; the caller adds the Connect frame header.
  put_bytes_field(run.run_message, 1, message);

  json names = json::array();
  for (const auto &tool : run.tools)
    names.push_back(base::json_member_or_null(base::json_member_or_null(tool, "function"), "name"));
  // Records the slug actually sent, not the requested name: a request for "auto" without a
  // directory shows "default" here.
  run.summary = std::make_unique<json>(
      json{{"conversationId", conversation_id}, {"maxMode", model.max_mode}, {"model", model.slug}, {"tools", names}});
  return run;
}

}  // namespace tessary::dialects
