#pragma once
// What a signed-in Cursor account does with Cursor's API: Connect RPCs in JSON with the
// account's token, its identity and model list, and the store file of the accounts.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/cursor_accounts.hpp"
#include "base/result.hpp"
#include "net/async_http_client.hpp"

namespace tessary::accounts {

struct SubscriptionStores;
struct SignInFlows;

// Longest Cursor reply read.
inline constexpr std::size_t kCursorReplyLimit = 8388608;

// The JSON of a 2xx answer whose body is at most kCursorReplyLimit bytes, or the message
// for its failure.
boost::asio::awaitable<Result<nlohmann::json>> read_cursor_reply(net::AsyncHttpAnswer answer);

// POST "<Cursor API base>/<rpc_path>" with the token, the JSON body and Cursor's client
// headers; the reply through read_cursor_reply.
boost::asio::awaitable<Result<nlohmann::json>> cursor_rpc(const SubscriptionStores &stores, std::string token,
                                                          std::string rpc_path, nlohmann::json body);

// The stored account's token while it is signed in and unexpired.
Result<std::string> check_cursor_token(const SubscriptionStores &stores, const std::string &account_id);

// The account's AvailableModels reply.
boost::asio::awaitable<Result<nlohmann::json>> fetch_cursor_models(const SubscriptionStores &stores,
                                                                   std::string account_id);

// The usable models of an AvailableModels reply as model-list entries, in its order.
nlohmann::json cursor_models_view(const nlohmann::json &models);

// Writes `cursor-accounts.json` of `data_root` through the atomic writer.
Status save_cursor_accounts(const std::filesystem::path &data_root,
                            const std::vector<cursor_accounts::Account> &accounts);

// {"accounts": [...], "flow": the pending Cursor flow or null} for the accounts page.
nlohmann::json cursor_accounts_view(const SubscriptionStores &stores, const SignInFlows &flows);

// Unix milliseconds now.
std::uint64_t now_milliseconds(const SubscriptionStores &stores);

}  // namespace tessary::accounts
