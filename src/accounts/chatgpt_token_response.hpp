#pragma once
// The check every token reply of a ChatGPT account passes, at sign-in and at each
// refresh: the grant must allow ChatGPT plan models, carry a sane lifetime and a full
// pair of tokens. Only then are the new tokens written into the account.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "accounts/subscriptions.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

// The resource a ChatGPT account's tokens are asked for, at sign-in and at each refresh:
// the public API, also in test runs.
inline constexpr std::string_view kOpenAiResource = "https://api.openai.com/v1";

// `now` in Unix seconds. The account is changed only when every check passes.
Status parse_chatgpt_token_response(const nlohmann::json &reply, Account &account, std::uint64_t now);

}  // namespace tessary::accounts
