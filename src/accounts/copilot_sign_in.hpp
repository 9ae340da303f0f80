#pragma once
// Copilot sign-in: GitHub's OAuth device flow under the editor integration's client
// identity, the GitHub user's identity, and the Copilot token GitHub exchanges for the
// login, which shows whether the account has a Copilot plan at all.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/sign_in_flows.hpp"
#include "accounts/token_response.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

inline constexpr std::string_view kCopilotKind = "copilot";
// The editor integration's public GitHub App client id.
inline constexpr std::string_view kCopilotClientId = "Iv1.b507a08c87ecfe98";
inline constexpr std::uint64_t kCopilotMaxInterval = 60;

// The form POSTed to `base_url` + `path` with "accept: application/json"; the JSON reply.
boost::asio::awaitable<Result<nlohmann::json>> github_device_code(const SubscriptionStores &stores,
                                                                  std::string base_url, std::string path,
                                                                  FormFields fields);

// How often and how long a device code is polled, from GitHub's device reply.
struct CopilotPollTiming {
  std::chrono::seconds interval;
  std::chrono::seconds lifetime;
};
CopilotPollTiming copilot_poll_timing(const nlohmann::json &device_reply);
// The interval after GitHub asked to slow down.
std::chrono::seconds copilot_slower_interval(std::chrono::seconds interval);

// Requests a device code (re-signing `account_id` when not empty), records the
// "waiting" flow with the verification address and user code, and starts
// run_copilot_device_sign_in on the context's executor. `context` must outlive it.
boost::asio::awaitable<Status> start_copilot_sign_in(SignInContext &context, std::string account_id);

// The polling task of flow `flow_id`; ends the flow as "complete" or "failed" unless it
// was cancelled first.
boost::asio::awaitable<void> run_copilot_device_sign_in(SignInContext &context, std::string flow_id,
                                                        CopilotPollTiming timing);

// {"accounts": [...], "flow": the pending Copilot flow or null} for the accounts page.
nlohmann::json copilot_accounts_view(const SubscriptionStores &stores, const SignInFlows &flows);

// A Copilot flow in "waiting" or "exchanging" becomes "cancelled" and its task is woken.
void cancel_copilot_flow(SignInFlows &flows);

}  // namespace tessary::accounts
