#pragma once
// The model directory of a subscription account, read from its vendor with the
// account's fresh credentials, and the account's model set the router filters by. Runs
// without the application lock: everything it needs is in the subscription stores,
// which lock themselves.
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/routing_state.hpp"
#include "accounts/sign_in_flows.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/result.hpp"
#include "core/core_messages.hpp"
#include "store/settings.hpp"

namespace tessary::core {

// The account's models as model entries (a JSON array), by the kind of its id: Cursor's
// model list, or GET <base>/models (official ChatGPT: <base>/codex/models) read with the
// size cap of the token answers. A Copilot account's directory is also kept as
// {baseUrl, adapter, entries} in the connection's model file of the data directory.
Result<nlohmann::json> fetch_subscription_model_directory(accounts::SubscriptionStores &stores,
                                                          const store::Provider &connection,
                                                          const std::string &account_id);

// The directory of the account the router chooses for the connection's account (no
// conversation, no model), whose model ids then become that account's model set.
Result<nlohmann::json> load_subscription_models(const std::shared_ptr<accounts::SubscriptionStores> &stores,
                                                const std::shared_ptr<accounts::SignInFlows> &flows,
                                                const std::shared_ptr<accounts::RoutingState> &routing,
                                                const std::string &account_id, bool official_installed);

}  // namespace tessary::core
