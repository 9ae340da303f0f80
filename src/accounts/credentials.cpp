/*
 * Hands out, for an account id, the access token, base URL and vendor headers of an upstream call,
 * choosing the kind by the form of the id. Tokens come from a vendor step, the stored Cursor
 * login, or the vault and Copilot stores. The last two work alike: the store is checked under its
 * mutex, and a token that is due goes through stores.refreshes, where the check is repeated, the
 * network is used without a lock, and the result is saved to file before it replaces the value in
 * memory.
 */
#include "accounts/credentials.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "accounts/account_kinds.hpp"
#include "accounts/accounts_messages.hpp"
#include "accounts/chatgpt_token_response.hpp"
#include "accounts/copilot_tokens.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_response.hpp"
#include "base/json_members.hpp"
#include "dialects/cursor_connect.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Longer than any service client's own time limit: a waiter gives up only when the
// refresh it waits for has stalled beyond that.
constexpr std::chrono::seconds kRefreshWaitLimit{60};

// Points into the vault's own vector, so the result is good only while the caller holds the vault
// mutex or owns the copy it searched. Null when no account has the id.
Account *find_vault_account(Vault &vault, const std::string &id) {
  for (Account &account : vault.accounts)
    if (account.id == id) return &account;
  return nullptr;
}

copilot_accounts::Account *find_copilot(std::vector<copilot_accounts::Account> &accounts, const std::string &id) {
  for (auto &account : accounts)
    if (account.id == id) return &account;
  return nullptr;
}

// The vault with `change` applied, written first and put in place only when the write
// succeeded, so that memory never runs ahead of the file.
template <class Change>
Status change_vault(SubscriptionStores &stores, const std::string &id, Change change) {
  // Held from the copy to the swap, file write included: two changes running at once would
  // otherwise both start from the same vault, and the later one would drop the earlier. `change`
  // runs under this lock and must not take it again.
  std::lock_guard lock(stores.vault_mutex);
  Vault next = stores.vault;
  Account *account = find_vault_account(next, id);
  if (account == nullptr) return fail(kSubscriptionAccountMissing);
  // A failed change may have altered some fields already, but only in `next`, which is dropped
  // here.
  if (Status changed = change(*account); !changed.ok()) return changed;
  if (Status saved = save_vault(stores.data_root / "subscription-accounts.json", next); !saved.ok()) return saved;
  stores.vault = std::move(next);
  return ok_status();
}

// What the vault says without a refresh: the token, a refusal, or nothing when a
// refresh is due.
std::optional<Result<std::string>> vault_token_without_refresh(SubscriptionStores &stores, const std::string &id,
                                                               std::uint64_t now, Account *copy) {
  std::lock_guard lock(stores.vault_mutex);
  const Account *account = find_vault_account(stores.vault, id);
  if (account == nullptr) return Result<std::string>(fail(kSubscriptionAccountMissing));
  if (account->needs_login || account->refresh.empty()) return Result<std::string>(fail(kSubscriptionNeedsSignIn));
  // With now = 1000, a token expiring at 1061 is returned and one expiring at 1060 is due for a
  // refresh. While earliest_refresh_at lies ahead no refresh is tried: a token expiring at 1030 is
  // still handed out, one that expired at 1000 is an error.
  if (account->expires > now + 60 || account->earliest_refresh_at > now) {
    if (account->expires > now) return Result<std::string>(account->access);
    return Result<std::string>(fail(std::string(kVaultExpired)));
  }
  // The refresh needs the client id and refresh token after the lock is gone, hence a copy and not
  // a pointer. Callers that only ask pass null.
  if (copy != nullptr) *copy = *account;
  return std::nullopt;
}

asio::awaitable<Result<std::string>> refresh_vault_account(SubscriptionStores &stores, const std::string &id) {
  // Checked again inside the flight: a refresh that ended just before this one began
  // has already made the token fresh.
  Account account;
  if (auto settled = vault_token_without_refresh(stores, id, stores.now_seconds(), &account)) co_return *settled;
  // Named first: GCC 12 mishandles a braced temporary inside a co_await expression.
  const FormFields form = {{"grant_type", "refresh_token"},
                           {"client_id", account.client_id},
                           {"refresh_token", account.refresh},
                           {"resource", std::string(kOpenAiResource)}};
  Result<json> reply = co_await post_token_request(stores, form);
  if (!reply.ok()) {
    // Only this kind of error marks the account, and vault_token_without_refresh then refuses it
    // without a request until the mark is cleared. After other errors the account stays as it was
    // and the next call may try again.
    if (reply.error().starts_with(kReloginPrefix)) {
      TSY_CO_TRY(change_vault(stores, id, [](Account &a) {
        a.needs_login = true;
        return ok_status();
      }));
    }
    co_return std::move(reply).take_error();
  }
  // A refresh never replaces the id token the sign-in verified.
  if (reply->is_object()) reply->erase("id_token");
  // Read anew because the request took time; both the parser and the final expiry test use this
  // later value.
  const std::uint64_t now = stores.now_seconds();
  std::string access;
  std::uint64_t expires = 0;
  // The reply goes into the account as the vault holds it now, not into the copy made before the
  // request, so other fields changed during the wait survive. An account removed meanwhile gives
  // the missing-account error. Token and expiry are taken out inside the callback, while the lock
  // is still held.
  TSY_CO_TRY(change_vault(stores, id, [&](Account &a) {
    Status parsed = parse_chatgpt_token_response(*reply, a, now);
    access = a.access;
    expires = a.expires;
    return parsed;
  }));
  // A token that is already past its expiry has been saved by now but is not handed to the caller.
  if (expires > now) co_return access;
  co_return fail(std::string(kVaultExpired));
}

asio::awaitable<Result<std::string>> vault_credentials(SubscriptionStores &stores, const std::string &id) {
  // A token that is still good, or a refusal, ends the call here without entering a shared
  // refresh.
  if (auto settled = vault_token_without_refresh(stores, id, stores.now_seconds(), nullptr)) co_return *settled;
  co_return co_await stores.refreshes.run(
      id, [&stores, &id]() { return refresh_vault_account(stores, id); }, kRefreshWaitLimit);
}

std::optional<Result<std::string>> copilot_token_without_exchange(SubscriptionStores &stores, const std::string &id,
                                                                  std::uint64_t now, std::string *github) {
  std::lock_guard lock(stores.copilot.mutex);
  const copilot_accounts::Account *account = find_copilot(stores.copilot.value, id);
  if (account == nullptr) return Result<std::string>(fail(kCopilotAccountMissing));
  if (account->needs_login || account->github.empty()) return Result<std::string>(fail(kCopilotNeedsSignIn));
  // The margin here is 120 seconds: with now = 1000, a token expiring at 1121 is returned, while
  // 1120 leads to an exchange. `github` is filled only in that second case.
  if (account->expires > now + 120) return Result<std::string>(account->access);
  if (github != nullptr) *github = account->github;
  return std::nullopt;
}

asio::awaitable<Result<std::string>> exchange_copilot_token(SubscriptionStores &stores, const std::string &id) {
  std::string github;
  // Repeated inside the flight, since an exchange that has just ended may have stored a fresh
  // token; otherwise it supplies the GitHub token to exchange.
  if (auto settled = copilot_token_without_exchange(stores, id, stores.now_seconds(), &github)) co_return *settled;
  TSY_CO_ASSIGN_OR_RETURN(auto reply, co_await fetch_copilot_token(stores, github));
  const std::string token(base::json_text_member(reply, "token"));
  if (token.empty()) co_return fail(kCopilotNoPlanToken);
  // Without a usable "expires_at" the token is taken to last 1200 seconds, so with the 120-second
  // margin it is reused for about 1080.
  const std::uint64_t expires =
      base::json_unsigned(base::json_member(reply, "expires_at")).value_or(stores.now_seconds() + 1200);
  // Checked before the store is touched: a refused endpoint fails the call and leaves the old
  // token and API base in place.
  TSY_CO_ASSIGN_OR_RETURN(auto api, check_copilot_endpoints(stores, reply));

  // Taken only after the last co_await and held until the coroutine returns. Add no co_await
  // below: the coroutine would suspend with the mutex locked and might resume on another thread.
  std::lock_guard lock(stores.copilot.mutex);
  std::vector<copilot_accounts::Account> next = stores.copilot.value;
  // Searched again because the account may have been removed during the exchange.
  copilot_accounts::Account *account = find_copilot(next, id);
  if (account == nullptr) co_return fail(kCopilotAccountMissing);
  account->access = token;
  account->expires = expires;
  account->api = std::move(api);
  // When the write fails, memory keeps the old token and the caller gets the error, not the new
  // token.
  if (Status saved = save_copilot_accounts(stores.data_root / "copilot-accounts.json", next); !saved.ok())
    co_return std::move(saved).take_error();
  stores.copilot.value = std::move(next);
  co_return token;
}

asio::awaitable<Result<std::string>> copilot_credentials(SubscriptionStores &stores, const std::string &id) {
  if (auto settled = copilot_token_without_exchange(stores, id, stores.now_seconds(), nullptr)) co_return *settled;
  co_return co_await stores.refreshes.run(
      id, [&stores, &id]() { return exchange_copilot_token(stores, id); }, kRefreshWaitLimit);
}

asio::awaitable<Result<std::string>> vendor_step(const VendorCredentialSteps::Token &step, const std::string &id) {
  // A step that was not set tests false and becomes an error message; calling it would fail.
  if (!step) co_return fail(std::string(kSubscriptionKindUnsupported));
  co_return co_await step(id);
}

}  // namespace

bool supports_native_auth(std::string_view account_id) {
  return !account_id.empty() && !account_id.starts_with("cursor-") && !account_id.starts_with("claude-subscription-");
}

asio::awaitable<Result<std::string>> ensure_fresh_credentials(SubscriptionStores &stores, std::string account_id) {
  // The id was taken by value, so it lives in this coroutine's frame until the awaited step ends,
  // and the helpers can take it by reference.
  const std::string &id = account_id;
  if (id.starts_with(kImportedApiPrefix)) co_return co_await vendor_step(stores.vendor_steps.imported, id);
  if (is_official_account_id(id)) co_return co_await vendor_step(stores.vendor_steps.official, id);
  if (id.starts_with("cursor-")) {
    std::lock_guard lock(stores.cursor.mutex);
    // Cursor expiries are in milliseconds, the store's clock in seconds. There is no co_await
    // while this lock is held.
    co_return cursor_accounts::check_cursor_token(stores.cursor.value, id, stores.now_seconds() * 1000);
  }
  if (id.starts_with("claude-subscription-")) co_return co_await vendor_step(stores.vendor_steps.claude, id);
  if (id.starts_with("copilot-")) co_return co_await copilot_credentials(stores, id);
  if (id.starts_with("grok-")) co_return co_await vendor_step(stores.vendor_steps.grok, id);
  // Whatever matched no test above is looked up in the vault, so a new kind of account needs its
  // own branch before this line.
  co_return co_await vault_credentials(stores, id);
}

Result<std::string> subscription_base_url(const SubscriptionStores &stores, const std::string &account_id) {
  const SubscriptionEndpoints &e = stores.endpoints;
  if (is_official_account_id(account_id)) return e.chatgpt_backend;
  if (account_id.starts_with("cursor-")) return e.cursor_api;
  if (account_id.starts_with("claude-subscription-")) return e.anthropic_api;
  if (account_id.starts_with("copilot-")) {
    // Copilot is the one kind with a base per account, stored by exchange_copilot_token together
    // with the token. Call ensure_fresh_credentials first, or this may be the base of an earlier
    // exchange.
    std::lock_guard lock(stores.copilot.mutex);
    for (const auto &account : stores.copilot.value)
      if (account.id == account_id) return account.api;
    return fail(kCopilotAccountMissing);
  }
  if (account_id.starts_with("grok-")) return e.grok_chat;
  return e.openai_api;
}

Result<std::vector<net::HttpHeader>> provider_auth_headers(const SubscriptionStores &stores,
                                                           const std::string &account_id) {
  const VendorCredentialSteps &steps = stores.vendor_steps;
  if (is_official_account_id(account_id)) {
    if (!steps.official_headers) return fail(std::string(kSubscriptionKindUnsupported));
    return steps.official_headers(account_id);
  }
  if (account_id.starts_with("cursor-")) return dialects::cursor_client_headers();
  if (account_id.starts_with("claude-subscription-"))
    return std::vector<net::HttpHeader>{{"anthropic-version", "2023-06-01"},
                                        {"anthropic-beta", "claude-code-20250219,oauth-2025-04-20"}};
  if (account_id.starts_with("copilot-")) return copilot_headers();
  if (account_id.starts_with("grok-")) {
    if (!steps.grok_headers) return fail(std::string(kSubscriptionKindUnsupported));
    return steps.grok_headers(account_id);
  }
  // Vault accounts need no extra headers; the empty list is a success, not a failure.
  return std::vector<net::HttpHeader>{};
}

Result<std::vector<net::HttpHeader>> subscription_auth_headers(const SubscriptionStores &stores,
                                                               const std::string &account_id) {
  return provider_auth_headers(stores, account_id);
}

}  // namespace tessary::accounts
