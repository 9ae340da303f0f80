/*
 * Turns a parsed request body, and the values fixed for the request, into the bytes, query and URL
 * that go upstream, or into the answer that refuses it. `prepare_request` runs the helpers in a
 * set order: model and continuation, route check, compaction, translation, then the rules of the
 * backend. They share one `PreparedRequest` and one `changed` flag. A step that edits the tree
 * must set the flag, or the received bytes may be sent and the edit lost. Steps before translation
 * work on `body`; the rules after it mostly go through `sent_body_mut()`, which gives the
 * translated tree once there is one.
 */
#include "gateway/request_preparation.hpp"

#include <algorithm>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/continuation_items.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/reasoning.hpp"
#include "dialects/request_translation.hpp"
#include "gateway/claude_model_alias.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/grok_subscription.hpp"
#include "gateway/upstream_address.hpp"
#include "net/url_parts.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

constexpr std::string_view kVolcengineArkDomain = "volces.com";

using Refusal = std::optional<GatewayResponse>;

// The preset settles it without looking at the URL. Otherwise the host decides, in lower case
// because host names ignore case; a base URL that does not parse counts as some other provider.
bool is_volcengine(const store::Provider &provider) {
  if (provider.provider_preset == "volcengine-ark") return true;
  std::optional<net::UrlParts> parts = net::parse_url_parts(provider.base_url);
  if (!parts) return false;
  const std::string host = base::lower_ascii(parts->host);
  // The character before the suffix must be a dot: "ark.volces.com" matches and "notvolces.com"
  // does not. The size test comes first, so the index of that character cannot go below zero.
  return host == kVolcengineArkDomain ||
         (host.size() > kVolcengineArkDomain.size() && host.ends_with(kVolcengineArkDomain) &&
          host[host.size() - kVolcengineArkDomain.size() - 1] == '.');
}

// `test` sees objects only, so a caller may ask for members without checking the item's type. An
// `input` that is missing or a plain string has no items and gives false.
template <class Test>
bool input_has_item(const json &body, Test test) {
  const json *input = base::json_member(body, "input");
  if (input == nullptr || !input->is_array()) return false;
  return std::any_of(input->begin(), input->end(), [&](const json &item) { return item.is_object() && test(item); });
}

// Sets the body's "model" when it differs; true when it did.
bool set_model(json &body, std::string_view model) {
  // Writing a member into an array or a string would throw, so a body that is not an object is
  // left alone. An equal name returns false, which lets the caller keep the received bytes.
  if (!body.is_object() || base::json_text_member(body, "model") == model) return false;
  body["model"] = std::string(model);
  return true;
}

// Aliases, the override and the continuation. Marks `changed`.
Refusal apply_model_and_continuation(const ForwardValues &values, const PreparationInput &input, PreparedRequest &out,
                                     bool &changed) {
  json &body = out.body;
  const store::Provider &provider = values.target->provider;
  if (values.messages_client && body.is_object()) {
    const json *model = base::json_member(body, "model");
    if (model != nullptr && model->is_string()) {
      // The path goes along as a flag, since Claude Desktop requests are told apart from other
      // Messages clients when the alias is mapped.
      std::string mapped = map_claude_model_alias(input.data_root, provider, model->get_ref<const std::string &>(),
                                                  input.path.starts_with("/claude-desktop/"));
      if (set_model(body, mapped)) out.model_remapped = changed = true;
    }
  }
  // Comes after the alias, so the override wins when both apply. `model_remapped` is set by these
  // two steps and not by the continuation lookup below.
  if (input.model_override && set_model(body, *input.model_override)) out.model_remapped = changed = true;

  const dialects::ContinuationConnection connection = continuation_connection(*values.target);
  // Without a session key the conversation key is this request's own: no earlier answer
  // was kept under it, so there is no stored conversation to read.
  if (!values.session_key.empty()) {
    // Looks up with the model as the alias and the override left it, not with the client's name.
    // An empty result means there is nothing to replace.
    Result<std::string> looked_up = dialects::lookup_continuation(input.data_root, connection, values.conversation_key,
                                                                  base::json_text_member(body, "model"));
    if (!looked_up.ok()) return error_answer(400, values.client_label, looked_up.error());
    if (!looked_up->empty() && set_model(body, *looked_up)) changed = true;
  }

  // A Messages client has its model settled above but takes no part in the history work below.
  if (values.messages_client || values.get || values.wham || !out.body_is_json) return std::nullopt;
  // Only a named previous answer or an opaque item gives the store anything to do;
  // skipping the rest keeps an ordinary request's received bytes.
  const bool named_previous = base::json_member(body, "previous_response_id") != nullptr;
  if (named_previous || input_has_item(body, [](const json &item) { return item.contains("encrypted_content"); })) {
    // The body is moved into the call, so after a failure `out.body` can no longer be relied on
    // and the request has to end with the refusal.
    Result<json> restored = dialects::restore_continuation_now(
        input.data_root, input.codex_home, connection, values.conversation_key, std::move(body), values.transformed);
    if (!restored.ok()) return error_answer(400, values.client_label, restored.error());
    body = std::move(*restored);
    // A body that came here only for an item with "encrypted_content" is not marked as restored.
    out.history_restored = named_previous;
    changed = true;
  }
  // Tested after the restore, so it sees the input as the restore left it, earlier items included.
  if (values.upstream_protocol == "responses" &&
      input_has_item(body, [](const json &item) { return base::json_text_member(item, "type") == "reasoning"; })) {
    Result<json> collected = dialects::collect_continuation_items(std::move(body));
    if (!collected.ok()) return error_answer(400, values.client_label, collected.error());
    body = std::move(*collected);
    changed = true;
  }
  return std::nullopt;
}

// A `wham` request is judged by the target alone, whatever its path. For the others
// "/v1/responses" passes whether or not `get` is set, while "/v1/models" passes only with it.
bool path_is_gateway_route(const ForwardValues &values, std::string_view path) {
  if (values.wham) return values.target->oauth;
  if (path.ends_with("/responses") || path.ends_with("/responses/compact") || path.ends_with("/messages")) return true;
  return values.get && path.ends_with("/models");
}

// An account-login Responses backend refuses automatic truncation.
Refusal apply_truncation_rule(const ForwardValues &values, PreparedRequest &out, bool &changed) {
  if (!values.target->oauth || values.upstream_protocol != "responses" || values.get || values.wham)
    return std::nullopt;
  json &body = out.sent_body_mut();
  // Also the place where a JSON body such as `[]` is turned away for these targets, before a
  // member is looked up or erased.
  if (!body.is_object()) return error_answer(400, values.client_label, kInvalidResponsesRequest);
  auto truncation = body.find("truncation");
  if (truncation == body.end()) return std::nullopt;
  // "disabled" asks for what the backend does anyway, so it is accepted and then removed from the
  // body. Any other value is refused, "auto" and null alike.
  if (*truncation != "disabled") return error_answer(400, values.client_label, kTruncationRefused);
  body.erase(truncation);
  changed = true;
  return std::nullopt;
}

// Volcengine's models think unless told otherwise; the reasoning effort says which.
// The body is read first: the connection's URL is parsed only for a body the rule could change.
void apply_volcengine_thinking(const ForwardValues &values, json &body, bool &changed) {
  if (!body.is_object()) return;
  const json *thinking = base::json_member(body, "thinking");
  // A choice the client made itself is kept; an explicit null counts as no choice.
  if (thinking != nullptr && !thinking->is_null()) return;
  const json *effort = base::json_path(body, "/reasoning/effort");
  if (effort == nullptr || !effort->is_string() || !is_volcengine(values.target->provider)) return;
  // This model is left out of the rule, so its body goes on without a "thinking" member being
  // added.
  if (dialects::sanitize_identifier(base::json_text_member(body, "model")) == "doubao-seed-character-260628") return;
  // An effort of "none" gives {"type":"disabled"}; any other text, "low" as much as "high", gives
  // {"type":"enabled"}.
  body["thinking"] = {{"type", *effort == "none" ? "disabled" : "enabled"}};
  changed = true;
}

// A Grok account takes function tools only. A translated body already has
// them (the translation flattens every tool), so only a Responses body is rewritten.
Refusal apply_grok_tool_form(const ForwardValues &values, PreparedRequest &out, bool &changed) {
  // With translated requests ruled out here, `out.body` is itself the body sent, so the rewrite
  // below can work on it directly.
  if (!values.target->provider.subscription_account_id.starts_with(kGrokAccountPrefix) || values.messages_client ||
      values.get || values.transformed)
    return std::nullopt;
  dialects::ToolCatalogue catalogue;
  if (Status rewritten = rewrite_grok_request(out.body, catalogue); !rewritten.ok())
    return error_answer(400, values.client_label, rewritten.error());
  // Stored only once the rewrite has succeeded; a failed one ends in the refusal above and leaves
  // `out.tools` as it was.
  out.tools = std::move(catalogue);
  changed = true;
  return std::nullopt;
}

}  // namespace

// The choice is made at each call. A reference taken before `translated` is filled goes on
// pointing at `body`, so call this again after translation.
json &PreparedRequest::sent_body_mut() { return translated.is_null() ? body : translated; }

// Returns a copy, so the name stays valid when the tree is changed or moved away later.
std::string PreparedRequest::sent_model() const { return std::string(base::json_text_member(sent_body(), "model")); }

// The model is copied out before the move, because reading it afterwards would find an emptied
// tree.
json take_keeping_model(json &body) {
  json model = base::json_member_or_null(body, "model");
  json taken = std::move(body);
  body = json{{"model", std::move(model)}};
  return taken;
}

// Client "codex" with session "s1" gives "codex:s1". Without a session, start 1000 and number 7
// give "codex:request-1000-7"; the number keeps apart two requests begun in the same millisecond.
std::string conversation_key_for(std::string_view client_name, std::string_view session_key, std::uint64_t start_ms,
                                 std::uint64_t request_number) {
  std::string key(client_name);
  if (!session_key.empty()) return key.append(":").append(session_key);
  return key + ":request-" + std::to_string(start_ms) + "-" + std::to_string(request_number);
}

bool is_plain_input_item(const json &item) {
  const std::string_view type = base::json_text_member(item, "type");
  return type != "compaction_trigger" && type != "additional_tools";
}

// Looser than `is_plain_input_item`: a "compaction_trigger" item passes here and is dropped there.
bool is_not_additional_tools_item(const json &item) {
  return base::json_text_member(item, "type") != "additional_tools";
}

// Starts from a copy, so members not named here, such as "model", carry over into the summary
// request.
json compaction_summary_request(const json &body) {
  json out = body.is_object() ? body : json::object();
  std::string instructions(base::json_text_member(body, "instructions"));
  // Added after the client's own instructions; the directive opens with a line break, which keeps
  // the two apart.
  instructions += kCompactionDirective;
  out["instructions"] = std::move(instructions);
  json input = json::array();
  if (const json *items = base::json_member(body, "input"); items != nullptr && items->is_array())
    for (const json &item : *items)
      if (is_plain_input_item(item)) input.push_back(item);
  out["input"] = std::move(input);
  out["tools"] = json::array();
  out["stream"] = false;
  std::uint64_t limit = base::json_unsigned(base::json_member(body, "max_output_tokens")).value_or(4096);
  // No limit from the client gives 4096, 100 stays 100, 0 becomes 1 and 100000 becomes 4096.
  out["max_output_tokens"] = std::clamp<std::uint64_t>(limit, 1, 4096);
  // Erasing a key that is absent does nothing, so no test is needed first.
  for (const char *key : {"tool_choice", "parallel_tool_calls", "context_management", "store"}) out.erase(key);
  return out;
}

dialects::ContinuationConnection continuation_connection(const RouteTarget &target) {
  const store::Provider &p = target.provider;
  dialects::ContinuationConnection c;
  c.id = p.id;
  c.base_url = p.base_url;
  c.adapter = p.adapter;
  c.bearer_token = p.bearer_token;
  c.subscription_account_id = p.subscription_account_id;
  c.codex_provider_id = p.codex_provider_id;
  c.default_model = p.codex_model;
  // OpenAI's own backends, reached with the client's login or an account login, can
  // replay OpenAI's sealed reasoning; their history is portable between the two.
  c.portable_reasoning = target.official || target.oauth;
  return c;
}

// An empty `parsed` means the body is not JSON: the steps that edit a tree are skipped and
// `received` is what remains to send. `received` must hold the same body as `parsed`, since it
// goes out whenever no re-encoding is called for.
std::variant<PreparedRequest, GatewayResponse> prepare_request(const ForwardValues &values,
                                                               const PreparationInput &input,
                                                               std::optional<json> parsed, std::string received) {
  PreparedRequest out;
  out.body_is_json = parsed.has_value();
  if (parsed) out.body = std::move(*parsed);
  // Read before the alias, the override and the lookup can replace it, so this stays the name the
  // client sent.
  out.client_model = std::string(base::json_text_member(out.body, "model"));
  bool changed = false;

  if (out.body_is_json) {
    if (Refusal refused = apply_model_and_continuation(values, input, out, changed)) return std::move(*refused);
  }
  // Stands after the continuation step, so a JSON body whose continuation fails is answered 400
  // even on an unknown path.
  if (!path_is_gateway_route(values, input.path))
    return error_answer(404, values.client_label, "Unknown Gateway route");

  if (out.body_is_json) {
    if (values.compaction_emulated) {
      // Done before translation, so a transformed request has its summary form translated and not
      // the original one.
      out.body = compaction_summary_request(out.body);
      changed = true;
    }
    if (values.transformed) {
      // The translator takes a `Result`, so the tree is moved into one and back again. That avoids
      // a copy and leaves `out.body` holding the form before translation.
      Result<json> wrapped(std::move(out.body));
      Result<json> translated = dialects::translate_request_for_upstream(
          wrapped, values.messages_client, values.upstream_protocol, values.target->provider, out.tools,
          base::json_text_member(*wrapped, "model"), input.data_root);
      out.body = std::move(*wrapped);
      if (!translated.ok()) return error_answer(400, values.client_label, translated.error());
      out.translated = std::move(*translated);
    }
    if (Refusal refused = apply_truncation_rule(values, out, changed)) return std::move(*refused);
    apply_volcengine_thinking(values, out.sent_body_mut(), changed);
    if (Refusal refused = apply_grok_tool_form(values, out, changed)) return std::move(*refused);
    if (values.subscription && values.upstream_protocol == "responses" && !values.get &&
        out.sent_body_mut().is_object()) {
      // Overwrites what the client or the compaction step chose: a summary request set to
      // "stream": false above goes out with true here.
      out.sent_body_mut()["store"] = false;
      out.sent_body_mut()["stream"] = true;
      changed = true;
    }
  } else if (values.transformed && !received.empty()) {
    // The parse failure is handed to the translator as a failed `Result`, so a refusal carries the
    // text the translator gives.
    Result<json> broken = fail(dialects::kInvalidRequestJson);
    Result<json> translated =
        dialects::translate_request_for_upstream(broken, values.messages_client, values.upstream_protocol,
                                                 values.target->provider, out.tools, "", input.data_root);
    if (!translated.ok()) return error_answer(400, values.client_label, translated.error());
    out.translated = std::move(*translated);
  }

  // Re-encoding is not neutral even when no value differs: the JSON library keeps object keys
  // sorted, so key order and spacing change.
  const bool reencode =
      out.body_is_json && (changed || values.transformed || values.messages_client || values.subscription);
  out.bytes = reencode ? base::wire_json(out.sent_body()) : std::move(received);

  // "beta" belongs to the Anthropic API, so a Messages client's pair is dropped only when another
  // protocol is spoken upstream.
  out.query =
      values.messages_client && values.upstream_protocol != "anthropic-messages" && find_query_pair(input.query, "beta")
          ? drop_query_pair(input.query, "beta")
          : std::string(input.query);
  // Built from `out.query` and not `input.query`, so it has to follow the step above.
  out.url = upstream_url({.base_url = values.target->provider.base_url,
                          .path = input.path,
                          .query = out.query,
                          .upstream_protocol = values.upstream_protocol,
                          .oauth = values.target->oauth,
                          .get = values.get,
                          .wham = values.wham,
                          .compaction_emulated = values.compaction_emulated});
  return out;
}

}  // namespace tessary::gateway
