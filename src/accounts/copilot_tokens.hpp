#pragma once
// The short-lived Copilot token: exchanged for the account's GitHub token, checked
// against the endpoint allow-list, cached in `copilot-accounts.json`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/copilot_accounts.hpp"
#include "base/result.hpp"
#include "net/async_http_client.hpp"
#include "net/http_client.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

// Any GitHub or Copilot reply: the JSON of a 2xx answer whose body is at most 1 MiB,
// or the message for its failure.
boost::asio::awaitable<Result<nlohmann::json>> read_copilot_reply(net::AsyncHttpAnswer answer);

// The editor headers every request to Copilot's API carries, in order.
std::vector<net::HttpHeader> copilot_headers();

// GET "<GitHub API base>/copilot_internal/v2/token" with the GitHub token; the reply's
// JSON or its message.
boost::asio::awaitable<Result<nlohmann::json>> fetch_copilot_token(const SubscriptionStores &stores,
                                                                   const std::string &github_token);

// The API base of an exchange reply, without trailing "/": "endpoints"."api", else the
// default Copilot API. Test runs accept only http on 127.0.0.1; otherwise https on the
// Copilot API host or a subdomain of the Copilot domain.
Result<std::string> check_copilot_endpoints(const SubscriptionStores &stores, const nlohmann::json &reply);

// A quota reading: the remaining percent and when it resets (Unix seconds).
struct CopilotQuotaReading {
  double remaining = 0;
  std::uint64_t resets_at = 0;
};
// The reading of the "premium_interactions" member of `quota_snapshots` when its
// `percent_remaining` is a number; it resets at the later of its `quota_reset_at` and
// `fallback_reset`. Nothing without it.
std::optional<CopilotQuotaReading> parse_copilot_quota(const nlohmann::json &quota_snapshots,
                                                       std::uint64_t fallback_reset);

// Writes the accounts (two-space JSON, keys in record order) through the atomic writer.
Status save_copilot_accounts(const std::filesystem::path &path, const std::vector<copilot_accounts::Account> &accounts);

}  // namespace tessary::accounts
