#pragma once
// What the user can do to one subscription account besides signing in: sign it out
// (asking the identity service to revoke a ChatGPT grant), cancel a pending sign-in,
// read the pending authorization address, and read or spend the reset credits of an
// official ChatGPT account.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/sign_in_flows.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

// Signs out the account named by `argument` (its id, or {"accountId", "accountKey"}):
// {"revoked", "warning"}, or the message when the account is not found. The local login
// is cleared even when the remote revocation fails; no store lock is held while the
// identity service is asked. Runs on a single-threaded io_context's executor.
boost::asio::awaitable<Result<nlohmann::json>> sign_out_subscription_accounts(SubscriptionStores &stores,
                                                                              SignInFlows &flows, RoutingState &routing,
                                                                              nlohmann::json argument);

// Cancels every pending sign-in and answers the accounts snapshot.
Result<nlohmann::json> cancel_pending_sign_ins(const SubscriptionStores &stores, SignInFlows &flows,
                                               RoutingState &routing, bool official_installed);

// The authorization address of the sign-in begun last while it waits for the user.
Result<std::string> pending_authorization_url(const SignInFlows &flows);

// The official account whose login key is `account_key` (the argument: the key as text),
// its rate limits read through an app server, with its reset-credit cards.
boost::asio::awaitable<Result<nlohmann::json>> read_official_rate_limits(
    SubscriptionStores &stores, std::optional<std::filesystem::path> codex_command, nlohmann::json arguments);

// Spends one reset credit: {"creditId", "idempotencyKey" (36 of hex digits and "-"),
// "__tessaryAccountKey"}; the app server's answer.
boost::asio::awaitable<Result<nlohmann::json>> consume_official_reset_credit(
    SubscriptionStores &stores, std::optional<std::filesystem::path> codex_command, nlohmann::json params);

}  // namespace tessary::accounts
