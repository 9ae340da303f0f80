#pragma once
// Requests made on behalf of an official ChatGPT account through a private Codex app
// server (rate limits, reset credits), and the conversion of the app server's rate
// limits into quota windows and reset-credit cards.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

// Runs `method` with `params` in an app server given the account's login and answers its
// `result`. The user's own login and imported logins go in without their refresh token,
// so the child can use them but never rotate them; a saved account's login comes back
// refreshed and is saved after its identity check. Runs on a single-threaded
// io_context's executor.
boost::asio::awaitable<Result<nlohmann::json>> official_app_server_request(
    SubscriptionStores &stores, std::optional<std::filesystem::path> codex_command, std::string account_id,
    std::string method, nlohmann::json params);

// The access token of an official ChatGPT account for a request: the login's own while it
// holds for more than two minutes, else the one an app server's "account/read" with
// {"refreshToken": true} leaves in the saved login. Runs as `official_app_server_request`.
boost::asio::awaitable<Result<std::string>> official_fresh_access_token(
    SubscriptionStores &stores, std::optional<std::filesystem::path> codex_command, std::string account_id);

// Sets the official ChatGPT steps of `stores.vendor_steps` (the token above and the
// login's headers); `official_cli` finds the Codex command when a refresh needs it.
// `stores` must outlive its own steps, as it holds them.
void install_official_credential_steps(SubscriptionStores &stores,
                                       std::function<std::optional<std::filesystem::path>()> official_cli);

// The account view entry enriched with `quotaDetails` and, when the reading is complete,
// `quota`, from the result of "account/rateLimits/read". `now` in Unix seconds.
nlohmann::json official_rate_limits(const std::string &account_id, const nlohmann::json &login,
                                    const nlohmann::json &result, std::uint64_t now);

// The cards of `rateLimitResetCredits.credits`: {id, expiresAt, title, status}.
nlohmann::json reset_credit_cards(const nlohmann::json &result);

}  // namespace tessary::accounts
