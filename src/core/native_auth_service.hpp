#pragma once
// Token requests of natively authenticated clients, answered from the application's
// subscription stores or, while no application runs, from stores this process opens.
// Every request re-reads the connection from settings.json, so a client is served only
// while the connection still names the account and address it was wired with.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/native_auth.hpp"
#include "accounts/native_auth_tokens.hpp"
#include "base/result.hpp"
#include "store/settings.hpp"

namespace tessary::accounts {
struct SubscriptionStores;
}

namespace tessary::core {

struct SharedPilot;

// The connection `binding` names, read afresh from <data_root>/settings.json (nothing is
// written). Refused when settings are missing or damaged, the connection is gone, its
// recorded binding is missing or differs from `binding`, or it now names another account.
Result<store::Provider> load_subscription_connection(const std::filesystem::path &data_root,
                                                     const accounts::NativeAuthBinding &binding);

// {"token": ...} or {"error": ...} for a request's "binding" value; waits for a refresh
// on an event loop of the calling thread.
nlohmann::json answer_native_auth_token(const std::shared_ptr<accounts::SubscriptionStores> &stores,
                                        const std::filesystem::path &data_root, const nlohmann::json &binding);

// The running application's answer to token requests: the state is held only while
// the stores are picked up, never across the refresh.
accounts::NativeAuthTokenResolver native_auth_token_resolver(std::shared_ptr<SharedPilot> pilot);

// Resolves `binding` without a running application: opens the credential store and the
// subscription stores of `data_root` (isolated forms when `isolated`) and refreshes and
// saves the account's tokens as the application would. The caller holds the data
// directory's lock.
Result<std::string> resolve_native_auth_in_this_process(const std::filesystem::path &data_root, bool isolated,
                                                        const std::vector<std::string> &arguments,
                                                        const nlohmann::json &binding);

}  // namespace tessary::core
