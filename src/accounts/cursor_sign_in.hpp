#pragma once
// Cursor sign-in: the user opens a deep link on Cursor's web site, and a task polls
// Cursor's API until the login is granted, then reads the account's identity and stores
// the account. The refresh token Cursor returns is not kept: an expired Cursor login
// needs a new sign-in.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "accounts/sign_in_flows.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

inline constexpr std::string_view kCursorKind = "cursor";
// Polls sent before the sign-in times out.
inline constexpr unsigned kCursorPollLimit = 150;

// How long to wait after poll `n` (0 for the first) was answered "not yet".
std::chrono::milliseconds cursor_poll_wait(unsigned n, bool test_run);

// Unix milliseconds at which an access token expires: its `exp` claim, else 30 days
// after `now_ms`.
std::uint64_t cursor_token_expiry(std::string_view access_token, std::uint64_t now_ms);

// Records the "waiting" flow with its deep link (re-signing `account_id` when not empty)
// and starts poll_cursor_sign_in on the context's executor. `context` must outlive it.
boost::asio::awaitable<Status> start_cursor_sign_in(SignInContext &context, std::string account_id);

// The polling task of flow `flow_id`; ends the flow as "complete" or "failed" unless it
// was cancelled first.
boost::asio::awaitable<void> poll_cursor_sign_in(SignInContext &context, std::string flow_id);

// A pending Cursor flow becomes "cancelled" and its task is woken.
void cancel_cursor_flow(SignInFlows &flows);

}  // namespace tessary::accounts
