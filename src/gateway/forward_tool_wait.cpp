/*
 * Starts tool-wait tracking for a forwarded request from two views of it. A few members are first
 * copied out of the client's own body; later the tracker is begun with the input of the prepared
 * body in Responses form, and then settles answered calls from the copied members. The caller owns
 * the resulting tracker.
 */
#include "gateway/forward_tool_wait.hpp"

#include "base/json_members.hpp"
#include "dialects/chat_intake.hpp"
#include "dialects/messages_conversion.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

// The "input" of the request's Responses-form body, read in place unless the body had
// to be converted (then `converted` holds it); null when it has none.
const json &responses_form_input(const ForwardValues &values, const PreparedRequest &prepared, json &converted) {
  if (!prepared.body_is_json) return converted;
  if (values.messages_client || values.native_chat) {
    Result<json> form = values.messages_client ? dialects::messages_to_responses_request(prepared.body)
                                               : dialects::chat_to_responses_request(prepared.body);
    // A failed conversion is not reported: `converted` stays null, and tracking begins with a null
    // input.
    if (form.ok()) converted = base::json_member_or_null(*form, "input");
    return converted;
  }
  return base::json_member_or_null(prepared.body, "input");
}

}  // namespace

json tool_wait_request_fields(const json &client_body) {
  json fields = json::object();
  for (std::string_view name : {"model", "previous_response_id"})
    if (const json *member = base::json_member(client_body, name)) fields[std::string(name)] = *member;
  // The input is copied only beside a response id, so a body with just "model" and "input" yields
  // "model" alone.
  if (base::json_member(client_body, "previous_response_id") != nullptr)
    fields["input"] = base::json_member_or_null(client_body, "input");
  return fields;
}

std::unique_ptr<GatewayToolWaitTracker> forwarded_tool_wait(const ForwardValues &values,
                                                            const PreparedRequest &prepared, const Origin *origin,
                                                            const std::shared_ptr<RequestActivity> &activity,
                                                            const json &request_fields) {
  // The target is dereferenced below, so a request without one gets no tracker either.
  if (!activity || !values.target) return nullptr;
  const std::string protocol = origin != nullptr ? origin->protocol : values.client_label;
  // Declared here because `responses_form_input` may return a reference to it, which must stay
  // valid throughout the `begin_tool_wait` call.
  json converted;
  auto tracker = begin_tool_wait(activity, values.request_number, *values.target, values.client_name,
                                 values.session_key, responses_form_input(values, prepared, converted), protocol);
  tracker->settle_answered_tool_calls(request_fields);
  return tracker;
}

}  // namespace tessary::gateway
