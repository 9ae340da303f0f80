#pragma once
// Methods that wait on the network or on other processes for seconds. Each takes the
// state's lock only to copy out what it needs (or to clone a shared handle) and, where
// it applies a result, to apply it; the wait itself runs with the lock released, so
// every other method, the status pump and the tray go on meanwhile. Whatever is applied
// after the wait is checked again against the state as it then stands.
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// "fetchProviderModels" and "fetchModels" with their argument object: prepared under
// the lock, fetched without it, applied under it unless the connection or the Codex
// selection changed meanwhile. A request that needs no fetch goes to the core
// dispatcher's branch of the same name, under the lock.
Result<nlohmann::json> fetch_models_outside_lock(SharedPilot &pilot, std::string_view method,
                                                 const nlohmann::json &params);

// "validateProvider" with {providerId, model}: the connection is read under the lock,
// the test question is sent without it.
Result<nlohmann::json> validate_provider_outside_lock(SharedPilot &pilot, const nlohmann::json &params);

// "refreshSubscriptionUsage" with {platform}: reads the platform's usage, then answers
// the accounts snapshot.
Result<nlohmann::json> refresh_usage_outside_lock(SharedPilot &pilot, const nlohmann::json &params);
// "getSubscriptionAccounts".
Result<nlohmann::json> subscription_accounts_outside_lock(SharedPilot &pilot);
// "cancelSubscriptionSignIn": answers the accounts snapshot.
Result<nlohmann::json> cancel_sign_ins_outside_lock(SharedPilot &pilot);
// "getOfficialChatgptResetCredits" with the official login key as text.
Result<nlohmann::json> official_reset_credits_outside_lock(SharedPilot &pilot, const nlohmann::json &params);
// "consumeOfficialChatgptResetCredit" with {creditId, idempotencyKey, __tessaryAccountKey}.
Result<nlohmann::json> consume_reset_credit_outside_lock(SharedPilot &pilot, const nlohmann::json &params);
// "getOfficialChatgptAccount": with {refresh: false} only the login file and the cached
// reading are read, with no request; otherwise the usage is read live.
Result<nlohmann::json> official_account_outside_lock(SharedPilot &pilot, const nlohmann::json &params);
// "signOutSubscriptionAccount" with an account id or {accountId, accountKey}. An
// imported account only loses its registration in the settings, which is the core
// dispatcher's work under the lock.
Result<nlohmann::json> sign_out_outside_lock(SharedPilot &pilot, const nlohmann::json &params);

// "beginSubscriptionSignIn" with {platform, accountId}: starts the sign-in on the state's
// sign-in runtime (started here the first time) and answers the accounts snapshot. Opens
// nothing: the caller shows the pending authorization address if it has a screen.
Result<nlohmann::json> begin_sign_in_outside_lock(SharedPilot &pilot, const nlohmann::json &params);

// "refreshMetadata" with options merged over {"topics": [all], "reason": "manual"}.
Result<nlohmann::json> refresh_metadata_outside_lock(SharedPilot &pilot, const nlohmann::json &params);

}  // namespace tessary::core
