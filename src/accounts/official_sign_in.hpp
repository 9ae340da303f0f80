#pragma once
// Official ChatGPT logins made through the Codex app server: the start asks the server
// for a login address, and a task waits for the server's completion notice, then saves
// the login the server wrote (or recognises it as the user's own login in use).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "accounts/sign_in_flows.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

// Starts the app server, sends "account/login/start", records the "waiting" flow with
// the login address and starts the waiting task. `context` must outlive that task.
boost::asio::awaitable<Status> start_official_sign_in(SignInContext &context, std::string account_id);

// The Codex command of isolated test runs: the value of --official-chatgpt-test-cli.
std::optional<std::filesystem::path> official_test_cli(const std::vector<std::string> &arguments, bool isolated);

}  // namespace tessary::accounts
