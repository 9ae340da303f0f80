/*
 * Carries out account actions: signing out, cancelling sign-ins, handing out a pending
 * authorization URL, and reading or spending official rate-limit credits. A sign-out is routed by
 * the provider kind of its id, and each branch updates that provider's own store. Stores and flows
 * are shared and have a mutex each; locks are held in short blocks and released before a coroutine
 * waits on the network, so state read earlier is looked up again afterwards. The rate-limit calls
 * first turn a login key into an official account id, then send one app-server request for it.
 */
#include "accounts/account_operations.hpp"

#include <algorithm>
#include <variant>

#include "accounts/account_kinds.hpp"
#include "accounts/accounts_messages.hpp"
#include "accounts/accounts_snapshot.hpp"
#include "accounts/claude_logins.hpp"
#include "accounts/copilot_tokens.hpp"
#include "accounts/cursor_service.hpp"
#include "accounts/grok_sign_in.hpp"
#include "accounts/official_logins.hpp"
#include "accounts/official_requests.hpp"
#include "accounts/token_response.hpp"
#include "base/json_members.hpp"
#include "net/async_http_client.hpp"
#include "net/url_parts.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char *kRateLimitsMethod = "account/rateLimits/read";
constexpr const char *kConsumeMethod = "account/rateLimitResetCredit/consume";

// `revoked` speaks of the remote grant alone: false can still go with a completed local sign-out,
// and the warning tells the user what remains.
json sign_out_result(bool revoked, std::string warning) {
  return {{"revoked", revoked}, {"warning", std::move(warning)}};
}

// Changes one account of a vendor list: the change is made on a copy, which is saved
// first and put in place only when the save succeeded. The list's lock is held from the
// lookup to the save, and nothing in between waits on the network.
template <class T, class Change, class Save>
Status change_listed_account(Locked<std::vector<T>> &list, const std::string &id, const char *missing, Change change,
                             Save save) {
  std::lock_guard lock(list.mutex);
  std::vector<T> next = list.value;
  auto it = std::find_if(next.begin(), next.end(), [&](const T &account) { return account.id == id; });
  // Returns before `save`, so an unknown id writes nothing to disk.
  if (it == next.end()) return fail(missing);
  change(*it);
  TSY_TRY(save(next));
  list.value = std::move(next);
  return ok_status();
}

// Asks the identity service to revoke the account's refresh token. True only when the
// revocation endpoint, on the identity service's own origin, answered 200.
asio::awaitable<bool> revoke_chatgpt_grant(const SubscriptionStores &stores, Account account) {
  // The revocation address is not fixed here; it is read from the issuer's discovery document, so
  // revoking takes two requests. A failure in either gives false rather than an error, because the
  // caller signs out locally in both cases.
  net::AsyncHttpRequest discovery;
  discovery.url = stores.endpoints.openai_issuer + "/.well-known/openid-configuration";
  net::HttpSendOutcome sent = co_await stores.clients.openai.send(std::move(discovery));
  if (std::holds_alternative<net::HttpSendFailure>(sent)) co_return false;  // "无法连接授权服务"
  Result<json> document = co_await read_token_response(std::move(std::get<net::AsyncHttpAnswer>(sent)));
  if (!document.ok()) co_return false;
  const std::string endpoint(base::json_text_member(*document, "revocation_endpoint"));
  // An endpoint that does not parse as a URL ends in false below, before the token is put into any
  // request.
  const std::optional<net::UrlParts> target = net::parse_url_parts(endpoint);
  const std::optional<net::UrlParts> issuer = net::parse_url_parts(stores.endpoints.openai_issuer);
  // A token is only ever sent back to the service that issued it.
  if (!target || !issuer || target->has_credentials || net::url_origin(*target) != net::url_origin(*issuer))
    co_return false;  // "无效退出登录端点"
  const FormFields form = {
      {"token", account.refresh}, {"token_type_hint", "refresh_token"}, {"client_id", account.client_id}};
  net::AsyncHttpRequest revoke;
  revoke.method = "POST";
  revoke.url = endpoint;
  revoke.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  revoke.body = form_encode(form);
  net::HttpSendOutcome answer = co_await stores.clients.openai.send(std::move(revoke));
  if (std::holds_alternative<net::HttpSendFailure>(answer)) co_return false;
  const int status = std::get<net::AsyncHttpAnswer>(answer).status;
  co_return status == 200;  // anything else: "远端授权撤销未确认"
}

asio::awaitable<Result<json>> sign_out_chatgpt(SubscriptionStores &stores, SignInFlows &flows, std::string id,
                                               std::string key) {
  // A copy, since the vault may be changed by others while the revocation request is under way.
  std::optional<Account> found;
  {
    std::lock_guard lock(stores.vault_mutex);
    // An empty key matches on the id alone; a given key must also match the one derived from the
    // stored login, so a request made for an earlier login under the same id is refused.
    for (const Account &account : stores.vault.accounts)
      if (account.id == id &&
          (key.empty() || account_key(account.subject, account.email, account.chatgpt_account_id) == key))
        found = account;
  }
  if (!found) co_return fail(kSubscriptionAccountMissing);
  // Runs between the two locked blocks: holding vault_mutex over this wait would block every other
  // user of the vault for as long as the network takes.
  const bool revoked = co_await revoke_chatgpt_grant(stores, *found);

  {
    // A sign-in still pending for this same account is cancelled before the tokens are cleared;
    // one for another account goes on. `wake` may be unset, hence the test, and notify_all reaches
    // whoever waits on the flow's state.
    std::lock_guard lock(flows.mutex);
    auto flow = flows.by_kind.find(kChatgptKind);
    if (flow != flows.by_kind.end() && flow->second.account_id == id && is_pending_status(flow->second.status)) {
      flow->second.status = "cancelled";
      if (flow->second.wake) flow->second.wake();
      flows.changed.notify_all();
    }
  }
  {
    std::lock_guard lock(stores.vault_mutex);
    // Starts from the vault as it is now, not from `found`, so changes made to it during the
    // request are kept. If the account has gone in the meantime the call fails, even when the
    // remote grant was revoked.
    Vault next = stores.vault;
    auto it = std::find_if(next.accounts.begin(), next.accounts.end(), [&](const Account &a) { return a.id == id; });
    if (it == next.accounts.end()) co_return fail(kSubscriptionAccountMissing);
    it->access.clear();
    it->refresh.clear();
    it->id_token.clear();
    it->needs_login = true;
    // The file is written before memory changes: a failed save leaves the old tokens in both the
    // running vault and the result of the call is the save error.
    if (Status saved = save_vault(stores.data_root / "subscription-accounts.json", next); !saved.ok())
      co_return fail(saved.error());
    stores.vault = std::move(next);
  }
  // An unconfirmed revocation is a warning, not a failure, because the local tokens are already
  // gone.
  co_return sign_out_result(revoked, revoked ? "" : kChatgptRevocationUnconfirmed);
}

Result<json> sign_out_official(SubscriptionStores &stores, RoutingState &routing, const std::string &id,
                               const std::string &key) {
  // The external login is not looked up among the saved entries; any other id must be there. The
  // lock ends with this block, before sign_out_official_login is given the same stores.
  if (id != kExternalOfficialId) {
    std::lock_guard lock(stores.official.mutex);
    const auto &entries = stores.official.value.entries;
    if (std::none_of(entries.begin(), entries.end(), [&](const auto &entry) { return entry.id == id; }))
      return fail(kOfficialAccountInvalid);
  }
  Result<json> signed_out = sign_out_official_login(stores, id, key);
  // Reached with an empty error text after a successful sign-out; a refused one leaves routing
  // untouched.
  if (signed_out.ok()) record_quota_error(routing, id, "");
  return signed_out;
}

Result<json> sign_out_grok(SubscriptionStores &stores, SignInFlows &flows, const std::string &id) {
  // Comes before the lookup, so a pending Grok sign-in is cancelled even when the id turns out to
  // be unknown.
  cancel_grok_flow(flows);
  {
    std::lock_guard lock(stores.grok.mutex);
    const auto &list = stores.grok.value;
    // The id becomes a directory name below, so it must first be one from the list.
    if (std::none_of(list.begin(), list.end(), [&](const auto &r) { return r.id == id; }))
      return fail(kGrokAccountMissing);
  }
  std::error_code ec;
  // A file that is already absent sets no error, so signing out twice succeeds. The account's list
  // entry stays.
  fs::remove(stores.data_root / "grok-accounts" / id / "auth.json", ec);
  if (ec) return fail(kGrokLoginFileNotDeletedPrefix + ec.message());
  return sign_out_result(false, "已退出本机 Grok 登录");
}

Result<json> sign_out_vendor(SubscriptionStores &stores, SignInFlows &flows, const std::string &id,
                             const std::string &kind) {
  if (kind == "cursor") {
    // The entry stays in the list, without its token and marked signed out, so the account can
    // still be shown.
    TSY_TRY(change_listed_account(
        stores.cursor, id, "Cursor 账号不存在",
        [](cursor_accounts::Account &a) {
          a.token.clear();
          a.signed_out = true;
        },
        [&](const auto &next) { return save_cursor_accounts(stores.data_root, next); }));
    return sign_out_result(false, "已清除本机的此账号登录；远端授权未撤销。");
  }
  if (kind == "claude") {
    // Filled inside the change, while the list is locked, and used once the save has succeeded. If
    // the save fails, the function returns early and the login files stay in place.
    std::string directory;
    TSY_TRY(change_listed_account(
        stores.claude, id, "Claude 账号不存在",
        [&](claude_accounts::Account &a) {
          a.signed_out = true;
          directory = a.directory;
        },
        [&](const auto &next) { return save_claude_accounts(stores.data_root, next); }));
    remove_claude_login(stores.claude_homes / directory);
    return sign_out_result(false, "已退出此隔离 Claude 账号；其他客户端的登录保持不变。");
  }
  if (kind == "copilot") {
    TSY_TRY(change_listed_account(
        stores.copilot, id, "Copilot 账号不存在",
        [](copilot_accounts::Account &a) {
          // Both the GitHub token and the access token derived from it are cleared; with the first
          // one left, a new access token could be fetched.
          a.github.clear();
          a.access.clear();
          a.needs_login = true;
        },
        [&](const auto &next) { return save_copilot_accounts(stores.data_root / "copilot-accounts.json", next); }));
    return sign_out_result(false, "已清除此账号的本地登录；可在 GitHub 授权设置中撤销授权。");
  }
  // The caller handles "chatgpt" and "chatgpt-official" itself, so "grok" is the one kind left
  // here.
  return sign_out_grok(stores, flows, id);
}

// The official account (the user's own login, a saved or an imported one) whose login
// key is `key`.
Result<std::string> official_account_for_key(const SubscriptionStores &stores, std::string_view key) {
  // An empty key is refused outright; otherwise it would match an account whose view has no key.
  if (!key.empty()) {
    const json view = official_accounts_view(stores, nullptr, false);
    // A view without accounts gives null, which iterates zero times and ends in the failure below.
    for (const json &account : base::json_member_or_null(view, "accounts"))
      if (base::json_text_member(account, "accountKey") == key)
        return std::string(base::json_text_member(account, "id"));
  }
  return fail(kOfficialAccountMissing);
}

// Accepts the usual UUID text, 32 hex digits and 4 dashes making 36 characters. Length and
// characters are checked, not where the dashes stand.
bool is_idempotency_key(std::string_view key) {
  return key.size() == 36 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

}  // namespace

asio::awaitable<Result<json>> sign_out_subscription_accounts(SubscriptionStores &stores, SignInFlows &flows,
                                                             RoutingState &routing, json argument) {
  std::string id;
  std::string key;
  // A bare string is the id alone and leaves the key empty, which skips the key comparison for
  // vault accounts.
  if (argument.is_string()) {
    id = argument.get<std::string>();
  } else {
    id = base::json_text_member(argument, "accountId");
    key = base::json_text_member(argument, "accountKey");
  }
  // An unrecognised id gets kind "chatgpt" and then fails the vault lookup as a missing account.
  const std::string kind = account_provider_kind(id);
  if (kind == "chatgpt-official") co_return sign_out_official(stores, routing, id, key);
  if (kind != "chatgpt") co_return sign_out_vendor(stores, flows, id, kind);
  co_return co_await sign_out_chatgpt(stores, flows, std::move(id), std::move(key));
}

Result<json> cancel_pending_sign_ins(const SubscriptionStores &stores, SignInFlows &flows, RoutingState &routing,
                                     bool official_installed) {
  // Calls the overload that takes the flows alone; the snapshot is taken afterwards so that it
  // shows the cancelled state.
  cancel_pending_sign_ins(flows);
  return subscription_accounts_snapshot(stores, flows, routing, official_installed);
}

Result<std::string> pending_authorization_url(const SignInFlows &flows) {
  std::lock_guard lock(flows.mutex);
  // A reference into `flows`, valid because the lock is held until the function returns.
  const std::string &kind = flows.last_kind;
  auto flow = flows.by_kind.find(kind);
  // Just the most recently started kind is considered. A flow in another state, or one with no URL
  // yet, falls through to the message for its kind.
  if (flow != flows.by_kind.end() && flow->second.status == "waiting") {
    const std::string url(base::json_text_member(flow->second.authorization, "url"));
    if (!url.empty()) return url;
  }
  if (kind == kOfficialKind) return fail(kOfficialAuthorizationNotStarted);
  if (kind == "cursor") return fail(kNoPendingCursorSignIn);
  if (kind == "claude") return fail(kNoPendingClaudeSignIn);
  if (kind == "copilot") return fail(kNoPendingCopilotSignIn);
  if (kind == "grok") return fail(kNoPendingGrokSignIn);
  return fail(kNoPendingSignIn);
}

asio::awaitable<Result<json>> read_official_rate_limits(SubscriptionStores &stores,
                                                        std::optional<fs::path> codex_command, json arguments) {
  // An argument that is not a string becomes an empty key, which official_account_for_key refuses.
  const std::string key = arguments.is_string() ? arguments.get<std::string>() : std::string();
  TSY_CO_ASSIGN_OR_RETURN(auto id, official_account_for_key(stores, key));
  std::string method = kRateLimitsMethod;
  json params = json::object();
  Result<json> result =
      co_await official_app_server_request(stores, std::move(codex_command), id, std::move(method), std::move(params));
  if (!result.ok()) co_return fail(result.error());
  // Read after the answer has come, so the result is built with the login as it stands then.
  TSY_CO_ASSIGN_OR_RETURN(auto login, official_account_login(stores, id));
  co_return official_rate_limits(id, login, *result, stores.now_seconds());
}

asio::awaitable<Result<json>> consume_official_reset_credit(SubscriptionStores &stores,
                                                            std::optional<fs::path> codex_command, json params) {
  const std::string credit(base::json_text_member(params, "creditId"));
  const std::string idempotency(base::json_text_member(params, "idempotencyKey"));
  // Both are checked before any lookup or request. The idempotency key must come from the caller
  // and is passed on unchanged, so that a repeat of one attempt can carry the same key instead of
  // counting as a new one.
  if (credit.empty() || !is_idempotency_key(idempotency)) co_return fail(kResetCreditNotChosen);
  const std::string key(base::json_text_member(params, "__tessaryAccountKey"));
  TSY_CO_ASSIGN_OR_RETURN(auto id, official_account_for_key(stores, key));
  // Built afresh from three fields, so anything else in the caller's params is not forwarded.
  json sent = {{"__tessaryAccountKey", key}, {"creditId", credit}, {"idempotencyKey", idempotency}};
  std::string method = kConsumeMethod;
  co_return co_await official_app_server_request(stores, std::move(codex_command), id, std::move(method),
                                                 std::move(sent));
}

}  // namespace tessary::accounts
