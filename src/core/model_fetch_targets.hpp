#pragma once
// The three places a model directory comes from, for "fetchProviderModels" and
// "fetchModels": a connection's own list (its cache, its imported models or its
// service), the official directory of the login Codex uses on its own (no connection
// selected for Codex), and a subscription account's vendor (a connection that stands
// for an account). Prepared under the state's lock, fetched without it, applied under
// it again unless what the fetch depended on changed meanwhile.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/routing_state.hpp"
#include "accounts/sign_in_flows.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/result.hpp"
#include "catalog/model_fetch.hpp"
#include "clients/provider_probe.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// The model-directory view of the state.
catalog::ModelCatalogState model_catalog_state(const Dadod &state);

struct TargetedModelFetch {
  enum class Target { connection, official, subscription };
  Target target = Target::connection;
  catalog::PreparedModelFetch prepared;
  // Official directory: Codex's built-in provider with its credential, the ChatGPT
  // account it is signed in to, and what the request needs to be sent.
  store::Provider official;
  std::string official_account;
  clients::ProbeContext probe;
  // Subscription account: the stores and the account the connection stands for.
  std::shared_ptr<accounts::SubscriptionStores> stores;
  std::shared_ptr<accounts::SignInFlows> flows;
  std::shared_ptr<accounts::RoutingState> routing;
  std::string account_id;
  bool official_installed = false;
};

// Under the lock. The refusals of the request itself ("连接已删除，请重新加载",
// "连接已切换，请重新加载模型目录", a changed or unreadable Codex login) come here.
Result<TargetedModelFetch> prepare_targeted_model_fetch(Dadod &state, std::string_view method,
                                                        const nlohmann::json &params);
// Without the lock.
Result<nlohmann::json> fetch_targeted_models(const TargetedModelFetch &fetch);
// Under the lock again: the directory to answer, refused when it no longer fits.
Result<nlohmann::json> apply_targeted_models(Dadod &state, const TargetedModelFetch &fetch,
                                             const nlohmann::json &fetched);

}  // namespace tessary::core
