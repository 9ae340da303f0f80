/*
 * Turns a connection's account into a binding, converts bindings to and from JSON, and answers a
 * token request for one. Building and resolving share the same address computation, so a binding
 * handed out earlier can be compared as plain text with what the stores give now. Resolving runs
 * in a fixed order: load the connection, compare, refresh the credentials, then compute the
 * address once more before the token is released.
 */
#include "accounts/native_auth_tokens.hpp"

#include "accounts/account_kinds.hpp"
#include "accounts/accounts_messages.hpp"
#include "accounts/credentials.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/json_members.hpp"

namespace tessary::accounts {

using nlohmann::json;

namespace {

// Gives nothing both for a missing member and for one that is not a string; an empty string counts
// as present.
std::optional<std::string> text_member(const json &object, std::string_view name) {
  const json *member = base::json_member(object, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The address a client of the account is given: official ChatGPT accounts are served
// under the backend's "/codex" path.
Result<std::string> client_base_url(const SubscriptionStores &stores, const std::string &account_id) {
  auto base = subscription_base_url(stores, account_id);
  // A failure, or the address of any other account, passes through unchanged, trailing slashes
  // included.
  if (!base || !is_official_account_id(account_id)) return base;
  // Trimming keeps the join to one slash: "host/api//" and "host/api" both end as
  // "host/api/codex".
  std::string url = std::move(*base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/codex";
}

}  // namespace

Result<NativeAuthBinding> binding_from_value(const json &value) {
  if (!value.is_object()) return fail(kInvalidNativeAuthBinding);
  auto connection_id = text_member(value, "connectionId");
  auto account_id = text_member(value, "accountId");
  auto base_url = text_member(value, "baseUrl");
  const json *headers = base::json_member(value, "headers");
  if (!connection_id || !account_id || !base_url || headers == nullptr || !headers->is_object())
    return fail(kInvalidNativeAuthBinding);
  NativeAuthBinding binding{*connection_id, *account_id, *base_url, {}};
  // One header that is not text refuses the whole binding, so a caller never gets a partial set.
  for (const auto &[name, header] : headers->items()) {
    if (!header.is_string()) return fail(kInvalidNativeAuthBinding);
    binding.headers[name] = header.get<std::string>();
  }
  return binding;
}

json binding_value(const NativeAuthBinding &binding) {
  json headers = json::object();
  for (const auto &[name, value] : binding.headers) headers[name] = value;
  return {{"accountId", binding.account_id},
          {"baseUrl", binding.base_url},
          {"connectionId", binding.connection_id},
          {"headers", std::move(headers)}};
}

Result<NativeAuthBinding> build_native_auth_binding(const SubscriptionStores &stores,
                                                    const store::Provider &connection) {
  const std::string &account_id = connection.subscription_account_id;
  if (!supports_native_auth(account_id)) return fail(kNativeAuthUnavailable);
  TSY_ASSIGN_OR_RETURN(auto base_url, client_base_url(stores, account_id));
  TSY_ASSIGN_OR_RETURN(auto headers, provider_auth_headers(stores, account_id));
  NativeAuthBinding binding{connection.id, account_id, std::move(base_url), {}};
  // Should a name come twice, the later value replaces the earlier one.
  for (const net::HttpHeader &header : headers) binding.headers[header.name] = header.value;
  return binding;
}

Result<std::optional<json>> native_auth_binding_value(const SubscriptionStores &stores,
                                                      const store::Provider &connection) {
  // Tested before building, since there the same condition is an error; here it yields an empty
  // optional, and other failures still reach the caller.
  if (!supports_native_auth(connection.subscription_account_id)) return std::optional<json>();
  TSY_ASSIGN_OR_RETURN(auto binding, build_native_auth_binding(stores, connection));
  return std::optional<json>(binding_value(binding));
}

boost::asio::awaitable<Result<std::string>> resolve_native_auth_binding(SubscriptionStores &stores,
                                                                        NativeAuthBinding binding,
                                                                        SubscriptionConnectionLoader load_connection) {
  TSY_CO_ASSIGN_OR_RETURN(auto connection, load_connection(binding));
  TSY_CO_ASSIGN_OR_RETURN(auto current, build_native_auth_binding(stores, connection));
  // Headers are left out of the comparison, so a change in them alone does not refuse the request.
  // Comparing first means a stale binding triggers no refresh.
  if (current.base_url != binding.base_url || current.connection_id != binding.connection_id ||
      current.account_id != binding.account_id)
    co_return fail(kSubscriptionBindingChanged);

  TSY_CO_ASSIGN_OR_RETURN(auto token, co_await ensure_fresh_credentials(stores, binding.account_id));
  // A refresh can move the account to another address (Copilot names its own).
  TSY_CO_ASSIGN_OR_RETURN(auto after, client_base_url(stores, binding.account_id));
  // The client would use the token at the address it already holds, so a moved account gets an
  // error instead.
  if (after != binding.base_url) co_return fail(kSubscriptionAddressChangedAfterRenewal);
  if (token.empty()) co_return fail(kSubscriptionNoUsableAccessToken);
  co_return std::move(token);
}

}  // namespace tessary::accounts
