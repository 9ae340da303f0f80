/*
 * Calls Cursor's API for a stored account and shapes models and accounts for display and storage.
 * fetch_cursor_models takes the token from the store, cursor_rpc posts the request, and
 * read_cursor_reply turns the answer into JSON or a message; cursor_models_view reduces such a
 * reply to a list. The store's mutex is released before a request starts. save_cursor_accounts
 * takes no lock, so its caller must keep the list from changing meanwhile.
 */
#include "accounts/cursor_service.hpp"

#include <mutex>
#include <variant>

#include "accounts/accounts_messages.hpp"
#include "accounts/service_clients.hpp"
#include "accounts/sign_in_flows.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/cursor_connect.hpp"
#include "dialects/dialects_messages.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;

// True only when the member exists, is a boolean and equals `value`; an absent flag matches
// neither true nor false.
bool flag_is(const json &model, std::string_view name, bool value) {
  const json *member = base::json_member(model, name);
  return member != nullptr && member->is_boolean() && member->get<bool>() == value;
}

}  // namespace

// The clock counts whole seconds while Cursor expiries are in milliseconds: 1700000000 becomes
// 1700000000000.
std::uint64_t now_milliseconds(const SubscriptionStores &stores) { return stores.now_seconds() * 1000; }

boost::asio::awaitable<Result<json>> read_cursor_reply(net::AsyncHttpAnswer answer) {
  const int status = answer.status;
  // Judged before the body is read, so the body of an error answer is never waited for.
  if (status < 200 || status > 299) co_return fail(kCursorRequestHttpPrefix + std::to_string(status) + "）");
  CappedBody body = co_await read_capped_body(*answer.body, kCursorReplyLimit);
  if (body.broken) co_return fail(dialects::kCursorResponseInterrupted);
  if (body.too_large) co_return fail(kCursorReplyTooLarge);
  std::optional<json> parsed = base::try_parse_json(body.bytes);
  if (!parsed) co_return fail(kCursorReplyInvalid);
  co_return std::move(*parsed);
}

// The text and body are taken by value because the coroutine outlives the caller's expression once
// it suspends; `stores` is a reference and must stay alive until the reply is read.
boost::asio::awaitable<Result<json>> cursor_rpc(const SubscriptionStores &stores, std::string token,
                                                std::string rpc_path, json body) {
  net::AsyncHttpRequest request;
  request.method = "POST";
  request.url = stores.endpoints.cursor_api + "/" + rpc_path;
  request.headers.push_back({"authorization", "Bearer " + token});
  request.headers.push_back({"content-type", "application/json"});
  for (net::HttpHeader &header : dialects::cursor_client_headers()) request.headers.push_back(std::move(header));
  request.body = base::wire_json(body);
  net::HttpSendOutcome outcome = co_await stores.clients.cursor.send(std::move(request));
  // This covers a request that got no HTTP answer; an answer with an error status is reported by
  // read_cursor_reply.
  if (std::holds_alternative<net::HttpSendFailure>(outcome)) co_return fail(kCursorConnectFailed);
  co_return co_await read_cursor_reply(std::move(std::get<net::AsyncHttpAnswer>(outcome)));
}

Result<std::string> check_cursor_token(const SubscriptionStores &stores, const std::string &account_id) {
  std::lock_guard lock(stores.cursor.mutex);
  return cursor_accounts::check_cursor_token(stores.cursor.value, account_id, now_milliseconds(stores));
}

boost::asio::awaitable<Result<json>> fetch_cursor_models(const SubscriptionStores &stores, std::string account_id) {
  // A missing, signed-out or expired account ends here, before any request is sent.
  TSY_CO_ASSIGN_OR_RETURN(auto token, check_cursor_token(stores, account_id));
  json body = json::object();
  body["useModelParameters"] = true;
  body["doNotUseMarkdown"] = true;
  co_return co_await cursor_rpc(stores, std::move(token), "aiserver.v1.AiService/AvailableModels", std::move(body));
}

json cursor_models_view(const json &models) {
  json out = json::array();
  const json *list = base::json_member(models, "models");
  // A reply without a model array gives an empty list, which a caller cannot tell from an account
  // without models.
  if (list == nullptr || !list->is_array()) return out;
  for (const json &model : *list) {
    // Only an explicit false for "supportsAgent" drops a model; one that lacks the flag stays
    // listed.
    if (flag_is(model, "isHidden", true) || flag_is(model, "isChatOnly", true) ||
        flag_is(model, "onlySupportsCmdK", true) || flag_is(model, "supportsAgent", false))
      continue;
    const json *name = base::json_member(model, "name");
    if (name == nullptr || !name->is_string()) continue;
    const std::string text = name->get<std::string>();
    const json *display = base::json_member(model, "clientDisplayName");
    // The id "default" is published as "auto", but the display name falls back to the original
    // text: without "clientDisplayName" that model shows as "default".
    out.push_back({{"id", text == "default" ? "auto" : text},
                   {"object", "model"},
                   {"owned_by", "cursor"},
                   {"display_name", display != nullptr && display->is_string() ? display->get<std::string>() : text}});
  }
  return out;
}

Status save_cursor_accounts(const std::filesystem::path &data_root,
                            const std::vector<cursor_accounts::Account> &accounts) {
  json out = json::array();
  for (const cursor_accounts::Account &a : accounts) {
    // This json type sorts its keys, so the file has "email" first whatever the order here.
    out.push_back({{"id", a.id},
                   {"label", a.label},
                   {"email", a.email},
                   {"token", a.token},
                   {"expires", a.expires},
                   {"signed_out", a.signed_out}});
  }
  // Text that is not valid UTF-8 is written with replacement characters, where the default handler
  // would throw.
  return store::replace_file_atomically(data_root / "cursor-accounts.json",
                                        out.dump(2, ' ', false, json::error_handler_t::replace));
}

json cursor_accounts_view(const SubscriptionStores &stores, const SignInFlows &flows) {
  json accounts = json::array();
  {
    // The store and flow locks are taken in separate blocks, one after the other, so no lock order
    // has to be kept between them.
    std::lock_guard lock(stores.cursor.mutex);
    const std::uint64_t now = now_milliseconds(stores);
    for (const cursor_accounts::Account &a : stores.cursor.value) {
      // The token is left out of the view. The status uses the same test as the token check, so
      // "signed-out" is shown exactly when a token would be refused as expired.
      accounts.push_back({{"id", a.id},
                          {"label", a.label},
                          {"email", a.email},
                          {"platform", "cursor"},
                          {"status", a.signed_out || a.expires <= now ? "signed-out" : "connected"}});
    }
  }
  // Stays null when no Cursor flow is recorded; a finished flow still in the map is shown with its
  // status and error.
  json flow = nullptr;
  {
    std::lock_guard lock(flows.mutex);
    auto it = flows.by_kind.find("cursor");
    if (it != flows.by_kind.end()) {
      const SignInFlow &f = it->second;
      flow = {
          {"id", f.id}, {"platform", "cursor"}, {"status", f.status}, {"error", f.error}, {"accountId", f.account_id}};
    }
  }
  return {{"accounts", std::move(accounts)}, {"flow", std::move(flow)}};
}

}  // namespace tessary::accounts
