#pragma once
// What a client wired for native authentication carries, and how a token request for it
// is answered: only with the credentials of the very account and address the client was
// given, freshly refreshed.
//
// Binding, as a JSON object (stored as the connection's "nativeAuthBinding" and given to
// the client's token command):
//   {"accountId": text, "baseUrl": text, "connectionId": text,
//    "headers": {header name: text value, ...}}
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "base/result.hpp"
#include "store/settings.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

struct NativeAuthBinding {
  std::string connection_id;
  std::string account_id;
  std::string base_url;
  std::map<std::string, std::string> headers;  // ordered by name
  bool operator==(const NativeAuthBinding &) const = default;
};

// The four members with their types, else `kInvalidNativeAuthBinding`.
Result<NativeAuthBinding> binding_from_value(const nlohmann::json &value);
nlohmann::json binding_value(const NativeAuthBinding &binding);

// The binding `connection` gives now: its ids, its account's service base URL (for an
// official ChatGPT account with "/codex" after it) and its account's headers. Refused
// when the account's kind offers no client-native authentication.
Result<NativeAuthBinding> build_native_auth_binding(const SubscriptionStores &stores,
                                                    const store::Provider &connection);

// The JSON value of `build_native_auth_binding`; nothing when the account's kind offers
// no client-native authentication.
Result<std::optional<nlohmann::json>> native_auth_binding_value(const SubscriptionStores &stores,
                                                                const store::Provider &connection);

// Finds the connection a binding names, as settings hold it now; its refusals are the
// answer to the client.
using SubscriptionConnectionLoader = std::function<Result<store::Provider>(const NativeAuthBinding &binding)>;

// A fresh access token for `binding`, refused when the connection no longer gives the
// same address and identity (before or after the refresh). `stores` must outlive the
// call.
boost::asio::awaitable<Result<std::string>> resolve_native_auth_binding(SubscriptionStores &stores,
                                                                        NativeAuthBinding binding,
                                                                        SubscriptionConnectionLoader load_connection);

}  // namespace tessary::accounts
