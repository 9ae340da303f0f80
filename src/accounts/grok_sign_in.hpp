#pragma once
// Grok sign-ins: the tool's device login runs with a fresh Grok home; the sign-in
// address is taken from its output, and the finished login becomes a registration (or
// replaces the login of the account signed in again).
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/sign_in_flows.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

inline constexpr std::string_view kGrokKind = "grok";

// Starts a Grok sign-in (re-signing `account_id` when not empty) and waits at most
// `address_wait` for the address in the tool's output. `context` must outlive the
// sign-in's task.
boost::asio::awaitable<Status> start_grok_sign_in(SignInContext &context, std::string account_id,
                                                  std::chrono::milliseconds address_wait = std::chrono::seconds(20));

// A pending Grok flow becomes "cancelled" and its task is woken (the tool is killed).
void cancel_grok_flow(SignInFlows &flows);

// The Grok accounts as the UI lists them: {"accounts": [...], "installed", "flow"}.
nlohmann::json grok_accounts_view(const SubscriptionStores &stores, const SignInFlows &flows);

}  // namespace tessary::accounts
