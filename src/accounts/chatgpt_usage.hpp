#pragma once
// ChatGPT usage windows read from the ChatGPT backend, and the usage cache that lets the
// accounts view show the last good reading of an official account while no live reading
// can be made.
//
// `official-chatgpt-usage-cache.json` (pretty-printed):
//   {"version": 1, "accounts": {<account id>: {"accountKey": <login key>,
//     "quotaDetails": {source, checkedAt, httpStatus, planType, windows,
//                      availableResetCredits}}}}
// A reading is only ever shown for the login whose key it was stored with.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

struct UsageRequest {
  std::filesystem::path login_file;  // <Codex home>/auth.json
  std::string usage_url;
  std::filesystem::path data_root;
  bool use_proxy = true;  // test runs talk to their loopback endpoint directly
};

UsageRequest chatgpt_usage_request(const SubscriptionStores &stores);

// A percentage that counts: a finite number from 0 to 100.
std::optional<double> counted_percent(const nlohmann::json &value);

// Quota details without `checkedAt`, and the headline {remainingPercent, resetsAt} when
// the main limit's reading is complete.
std::pair<nlohmann::json, std::optional<nlohmann::json>> parse_chatgpt_usage(const nlohmann::json &reply);

// A live reading for the user's own login: its view with `quotaDetails`, `quota`,
// `quotaError` and `quotaCached`, or the message of an operation that cannot go on.
// `now` gives Unix seconds. Runs on a single-threaded io_context's executor.
boost::asio::awaitable<Result<nlohmann::json>> read_official_chatgpt_quota(UsageRequest request,
                                                                           std::function<std::uint64_t()> now);

// The user's own login's view with only its cached reading, without any request.
Result<nlohmann::json> official_external_login_view(const std::filesystem::path &login_file,
                                                    const std::filesystem::path &data_root, std::uint64_t now);

nlohmann::json read_usage_cache(const std::filesystem::path &data_root);
void apply_cached_quota(const std::filesystem::path &data_root, nlohmann::json &view, std::uint64_t now);
void write_usage_cache_entry(const std::filesystem::path &data_root, const nlohmann::json &view);
void remove_usage_cache_entry(const std::filesystem::path &data_root, const std::string &account_id);

}  // namespace tessary::accounts
