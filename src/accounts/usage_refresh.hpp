#pragma once
// Reading how much of each signed-in account's plan is left, from the vendors' own
// usage interfaces, into the routing state: a quota reading per account, the usage
// document shown beside it, or (for official ChatGPT accounts) the quota error.
#include <filesystem>
#include <functional>
#include <memory>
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

// What a refresh needs; it keeps all of it alive until its last account is read.
struct UsageSources {
  std::shared_ptr<SubscriptionStores> stores;
  std::shared_ptr<SignInFlows> flows;
  std::shared_ptr<RoutingState> routing;
  // The Codex command of the official accounts' app server, when one is found.
  std::function<std::optional<std::filesystem::path>()> official_cli;
};

// Reads every connected account of `kind` ("chatgpt", "chatgpt-official", "copilot",
// "claude", "cursor" or "grok") at once. The kind's usage refresh time becomes now first.
// Every account is read to its end; the failure of the first account in snapshot order
// that failed is returned. Runs on a single-threaded io_context's executor.
boost::asio::awaitable<Status> refresh_subscription_usage(UsageSources sources, std::string kind);

// The refresh started in the background for a platform (the gateway's dispatch under a
// quota-driven strategy): runs refresh_subscription_usage and drops its outcome, since
// what it read is already in the routing state and no one waits for the message.
boost::asio::awaitable<void> refresh_usage_in_background(UsageSources sources, std::string platform);

// Reads one account of the snapshot ({"id", ...}) and stores the outcome in the routing
// state. Runs as refresh_subscription_usage.
boost::asio::awaitable<Status> read_account_usage(UsageSources sources, nlohmann::json account);

}  // namespace tessary::accounts
