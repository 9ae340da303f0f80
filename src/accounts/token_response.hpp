#pragma once
// The identity service's token endpoint: the form POST and the reading of its answers,
// shared by every OAuth-style exchange of the subscription accounts. The endpoint's
// error codes become the messages the user sees; a code that only a new sign-in can
// cure begins with kReloginPrefix.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/service_clients.hpp"
#include "base/result.hpp"
#include "net/async_http_client.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

inline constexpr std::size_t kTokenResponseLimit = 1048576;

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "application/x-www-form-urlencoded" text of the fields, in their order.
std::string form_encode(const FormFields &fields);

// The answer read whole (at most kTokenResponseLimit bytes) and judged: the JSON of a
// 2xx answer, or the message for its failure.
boost::asio::awaitable<Result<nlohmann::json>> read_token_response(net::AsyncHttpAnswer answer);
// The same for a body already read.
Result<nlohmann::json> judge_token_response(int status, const CappedBody &body);

// The form POSTed to "<identity service>/api/accounts/oauth/token" through the
// OpenAI-family client, its answer read by read_token_response.
boost::asio::awaitable<Result<nlohmann::json>> post_token_request(const SubscriptionStores &stores,
                                                                  const FormFields &fields);

}  // namespace tessary::accounts
