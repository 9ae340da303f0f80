#pragma once
// Claude sign-ins: the tool's own login runs in a fresh isolated home; its sign-in
// address is taken from the file its browser command writes or from its output, and the
// finished login is checked, given an identity and saved as an account.
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "accounts/sign_in_flows.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

inline constexpr std::string_view kClaudeKind = "claude";

class CliChildRun;

// What the waiting task of one Claude sign-in works with.
struct ClaudeSignIn {
  std::string flow_id;
  std::string account_id;  // the re-sign target, or empty
  std::filesystem::path tool;
  std::filesystem::path home;
  std::shared_ptr<CliChildRun> run;
  // Woken when the address is published or the sign-in ends (the start waits on it).
  std::shared_ptr<boost::asio::steady_timer> address_ready;
};

// Starts a Claude sign-in (re-signing `account_id` when not empty) and waits at most
// `address_wait` for its sign-in address. `context` must outlive the sign-in's task.
boost::asio::awaitable<Status> start_claude_sign_in(SignInContext &context, std::string account_id,
                                                    std::chrono::milliseconds address_wait = std::chrono::seconds(20));

// The waiting task of a started sign-in (the tool's own run is limited to ten minutes).
boost::asio::awaitable<void> run_claude_sign_in(SignInContext &context, std::shared_ptr<ClaudeSignIn> sign_in);

// A pending Claude flow becomes "cancelled" and its task is woken (the tool is killed).
void cancel_claude_flow(SignInFlows &flows);

// The Claude accounts as the UI lists them: {"accounts": [...], "installed", "flow"}.
nlohmann::json claude_accounts_view(const SubscriptionStores &stores, const SignInFlows &flows);

}  // namespace tessary::accounts
