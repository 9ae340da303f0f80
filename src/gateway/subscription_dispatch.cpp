/*
 * Serves a request on a subscription connection by trying accounts one after another. The entry
 * function sends requests that need no account choice straight to forward_upstream; for the others
 * the body is read whole, the session key and model are taken from it, and one accounts snapshot
 * is fetched. The attempt loop then leases an account, refreshes its credentials, forwards the
 * request, and either returns the answer or records the refusal and goes round again. The routing
 * state in SubscriptionRouter is shared across requests, while Attempts belongs to one request.
 */
#include "gateway/subscription_dispatch.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "accounts/account_cooldowns.hpp"
#include "accounts/account_kinds.hpp"
#include "accounts/account_selection.hpp"
#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "gateway/claude_model_alias.hpp"
#include "gateway/client_session_key.hpp"
#include "gateway/decoded_body.hpp"
#include "gateway/routed_response_body.hpp"
#include "net/loopback_http.hpp"

namespace tessary::gateway {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::size_t kRefusalBodyLimit = 1048576;

// What one request carries through its attempts.
struct Attempts {
  bool claude_form = false;
  RouteTargetPtr record;  // the connection's own record
  std::string connection_account_id;
  std::string body;  // as received, decoded
  // Handed to every account selection of this request; empty when the request gives nothing to
  // identify the session and has no origin.
  std::string session_key;
  // The name after any override or alias mapping, so an account is marked as lacking this name and
  // not the one the client sent.
  std::string model;
  // Ids chosen so far. It only grows, and each selection receives it, which is what moves the loop
  // on to another account.
  std::set<std::string> tried;
  // The latest refusal that let the loop move on. It is the client's answer if no further account
  // can be leased.
  std::optional<GatewayResponse> saved_failure;
};

// The body with only the members the dispatch reads: those the session key is taken
// from (client_session_key.hpp), "previous_response_id" and "model". The rest, the
// conversation above all, is only checked here; the forwarding pipeline parses the
// body for itself. Null when the body is not JSON.
json routing_members(std::string_view body) {
  static constexpr std::array<std::string_view, 5> kRead = {"client_metadata", "metadata", "model",
                                                            "previous_response_id", "prompt_cache_key"};
  json parsed = json::parse(
      body,
      [](int depth, json::parse_event_t event, json &value) {
        // Keys of the top-level object arrive at depth 1, so only those are filtered. Keys nested
        // inside a kept member, such as those under "metadata", come at depth 2 or more and all
        // stay.
        if (depth != 1 || event != json::parse_event_t::key || !value.is_string()) return true;
        return std::find(kRead.begin(), kRead.end(), value.get_ref<const std::string &>()) != kRead.end();
      },
      false);
  if (parsed.is_discarded()) return json();
  return parsed;
}

std::string session_key_of(const GatewayRequest &request, const json &body, bool claude_form) {
  std::string key = client_session_key(request.head, body, !claude_form).value_or("");
  // Fallback for requests without a client session key: "previous_response_id" of "r1" gives
  // "response:r1", and an origin whose client is "x" then makes it "x:response:r1".
  if (key.empty())
    if (const json *previous = base::json_member(body, "previous_response_id"); previous && previous->is_string())
      key = "response:" + previous->get<std::string>();
  if (const Origin *origin = request.extensions.origin.get()) key = origin->client + ":" + key;
  return key;
}

std::string requested_model(const GatewayRequest &request, const json &body, const Attempts &a,
                            const ForwardingContext &context) {
  // An override is taken as it stands, before any alias mapping; service switching sets it when a
  // backup serves the request.
  if (context.model_override) return *context.model_override;
  const std::string_view model = base::json_text_member(body, "model");
  if (a.claude_form)
    return map_claude_model_alias(context.snapshot.services->data_root, a.record->provider, model,
                                  request.path().starts_with("/claude-desktop/"));
  return model.empty() ? a.record->provider.codex_model : std::string(model);
}

std::vector<net::HttpHeader> header_list(const http::fields &fields) {
  std::vector<net::HttpHeader> out;
  for (const auto &field : fields) out.push_back({std::string(field.name_string()), std::string(field.value())});
  return out;
}

// True only for a string at error.code that equals one of three codes, as in
// {"error":{"code":"model_not_found"}}. A body that is not JSON, or a numeric code, gives false.
bool offers_no_such_model(std::string_view body) {
  std::optional<json> parsed = base::try_parse_json(body);
  if (!parsed) return false;
  const json *code = base::json_path(*parsed, "/error/code");
  if (code == nullptr || !code->is_string()) return false;
  const std::string &text = code->get_ref<const std::string &>();
  return text == "model_not_found" || text == "model_not_supported" || text == "unsupported_model";
}

void start_background_usage_refresh(const asio::any_io_executor &executor, SubscriptionRouter &router,
                                    const std::string &connection_account_id) {
  const std::string kind = accounts::account_provider_kind(connection_account_id);
  if (kind == "chatgpt") return;
  const std::string strategy = accounts::policy_for_kind(router.stores->policies, kind).strategy;
  if (strategy != "most-remaining" && strategy != "reset-soon") return;
  // The claim is taken last, so a kind whose strategy does not call for a refresh never uses one
  // up.
  if (accounts::claim_usage_refresh(*router.routing, kind)) router.directory->start_usage_refresh(executor, kind);
}

// The account's credentials could not be made fresh: true when its entry in a fresh
// snapshot shows it signed out, so the next account may serve.
asio::awaitable<bool> signed_out_now(SubscriptionRouter &router, const std::string &account_id) {
  Result<json> fresh = co_await router.directory->accounts_snapshot();
  // A failed snapshot or an account missing from it counts as not signed out, which makes the
  // caller stop with a 503 instead of trying another account.
  if (!fresh.ok()) co_return false;
  const json *entry = accounts::find_by_json_id(base::json_member_or_null(*fresh, "accounts"), account_id);
  co_return entry != nullptr &&base::json_text_member(*entry, "status") == "signed-out";
}

asio::awaitable<GatewayResponse> attempt_loop(SubscriptionRouter &router, Attempts &a, const GatewayRequest &request,
                                              const ForwardingContext &context, const json &snapshot) {
  const std::string_view form_label = a.claude_form ? "anthropic-messages" : "responses";
  for (;;) {
    Result<accounts::AccountLease> lease = accounts::select_subscription_account(
        router.stores->policies, router.routing, a.connection_account_id, snapshot, a.session_key, a.model, a.tried);
    if (!lease.ok()) {
      // A real refusal tells the client more than the selection error. If account A answers 429
      // and B then 401, both recorded, and no third can be leased, the client gets B's 401.
      if (a.saved_failure) co_return std::move(*a.saved_failure);
      co_return error_answer(503, form_label, lease.error());
    }
    const std::string chosen = lease->account_id();
    a.tried.insert(chosen);

    Result<store::Provider> provider = router.directory->subscription_provider(chosen);
    if (!provider.ok()) co_return error_answer(401, "responses", provider.error());
    // The account supplies the provider record, but the models and the official and oauth switches
    // come from the connection the user configured, whichever account serves.
    provider->codex_model = a.record->provider.codex_model;
    provider->claude_models = a.record->provider.claude_models;
    // A fresh copy for each attempt, because forward_upstream consumes it and the next account
    // must start from the unchanged context.
    ForwardingContext attempt_context = context;
    auto target = std::make_shared<RouteTarget>(RouteTarget{std::move(*provider), a.record->official, a.record->oauth});
    (a.claude_form ? attempt_context.snapshot.claude : attempt_context.snapshot.codex) = std::move(target);

    if (!context.shared->subscriptions) co_return error_answer(401, "responses", kSubscriptionStoreClosed);
    Result<std::string> fresh = co_await context.shared->subscriptions->ensure_fresh_credentials(chosen);
    if (!fresh.ok()) {
      if (!co_await signed_out_now(router, chosen)) co_return error_answer(503, "responses", fresh.error());
      // There is no upstream answer here, so the sign-out is recorded as a 401 with no headers and
      // an empty body.
      accounts::record_account_cooldown(*router.routing, chosen, 401, {}, "");
      a.saved_failure = error_answer(401, "responses", fresh.error());
      continue;
    }

    // The request's own stream was already read by dispatch_to_account, so every attempt is
    // rebuilt from the kept text.
    GatewayResponse answer = co_await forward_upstream(request_with_body(request, a.body), std::move(attempt_context));
    const unsigned status = answer.status;
    // Only these statuses may lead to another account. Any other, such as 500, skips the block and
    // is passed on without a cooldown.
    if (status == 400 || status == 401 || status == 403 || status == 404 || status == 429) {
      std::optional<std::string> body;
      if (answer.body)
        body = co_await net::read_body_capped(*answer.body, kRefusalBodyLimit);
      else
        body = std::string();
      // Without the text the refusal can be neither classified nor replayed, so a general message
      // goes out under the same status.
      if (!body) co_return error_answer(status, "responses", "订阅请求被拒绝");
      // Reading the body used up the answer's stream, so answer_read_back puts the text back
      // before the answer is saved or returned. The model check below is reached only when no
      // cooldown was recorded.
      if (accounts::record_account_cooldown(*router.routing, chosen, static_cast<int>(status),
                                            header_list(answer.headers), *body)) {
        a.saved_failure = answer_read_back(answer, std::move(*body));
        continue;
      }
      if (offers_no_such_model(*body)) {
        accounts::mark_model_unsupported(*router.routing, chosen, a.model);
        a.saved_failure = answer_read_back(answer, std::move(*body));
        continue;
      }
      // Neither the account nor its model list explains the refusal, so the client gets it and no
      // other account is tried.
      co_return answer_read_back(answer, std::move(*body));
    }

    if (status >= 200 && status <= 299) {
      // The label comes from the snapshot taken before the first attempt; a missing or non-string
      // label falls back to a fixed text.
      const json *entry = accounts::find_by_json_id(base::json_member_or_null(snapshot, "accounts"), chosen);
      const json *label = base::json_member(entry, "label");
      accounts::record_serving_account(
          *router.routing, a.connection_account_id, chosen,
          label != nullptr && label->is_string() ? label->get<std::string>() : std::string("其他账号"));
    }
    // Lowercased and searched as a substring, so "Text/Event-Stream; charset=utf-8" counts as a
    // stream too.
    const bool event_stream =
        base::lower_ascii(net::visible_header(answer.headers, "content-type")).find("text/event-stream") !=
        std::string::npos;
    // The lease moves into the body and so outlives this coroutine along with the answer. On the
    // paths that continue, it ends with the pass, before the next selection.
    answer.body = routed_response_body(std::move(answer.body), event_stream, std::move(*lease), router.routing);
    co_return answer;
  }
}

// A request for a subscription connection: its account is chosen here.
asio::awaitable<GatewayResponse> dispatch_to_account(GatewayRequest request, ForwardingContext context,
                                                     bool claude_form, RouteTargetPtr record) {
  // Attempts, request and context live in this frame; attempt_loop takes them by reference and is
  // awaited here, so they outlast it.
  Attempts a;
  a.claude_form = claude_form;
  a.record = std::move(record);
  a.connection_account_id = a.record->provider.subscription_account_id;

  auto read = co_await read_decoded_body(request);
  if (auto *refusal = std::get_if<GatewayResponse>(&read)) co_return std::move(*refusal);
  a.body = std::move(std::get<std::string>(read));
  const json body = routing_members(a.body);
  a.session_key = session_key_of(request, body, a.claude_form);
  a.model = requested_model(request, body, a, context);

  SubscriptionRouter &router = *context.shared->router;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  start_background_usage_refresh(executor, router, a.connection_account_id);
  Result<json> snapshot = co_await router.directory->accounts_snapshot();
  if (!snapshot.ok()) co_return error_answer(503, a.claude_form ? "anthropic-messages" : "responses", snapshot.error());
  co_return co_await attempt_loop(router, a, request, context, *snapshot);
}

}  // namespace

// Not a coroutine: a request for an ordinary connection goes on without a frame of its own.
asio::awaitable<GatewayResponse> dispatch_to_subscription(GatewayRequest request, ForwardingContext context) {
  // A Responses WebSocket stays on the connection's own account.
  if (!request.header("upgrade").empty() || !context.shared->router)
    return forward_upstream(std::move(request), std::move(context));
  // Path and form are worked out before request is moved below. A path ending in "/messages"
  // selects the Claude record, one ending in "/responses" the Codex record unless it starts with
  // "/claude-desktop/".
  const std::string_view path = request.path();
  const bool claude_form = path.ends_with("/messages") || path.starts_with("/claude-desktop/");
  RouteTargetPtr record = claude_form ? context.snapshot.claude : context.snapshot.codex;
  if (!record || record->provider.subscription_account_id.empty())
    return forward_upstream(std::move(request), std::move(context));
  return dispatch_to_account(std::move(request), std::move(context), claude_form, std::move(record));
}

}  // namespace tessary::gateway
