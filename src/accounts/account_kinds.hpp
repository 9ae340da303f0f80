#pragma once
// The kind of a subscription account follows from its id; routing, refresh and the
// upstream headers all branch on it.
#include <string>
#include <string_view>

namespace tessary::accounts {

// "official-chatgpt" itself and every id beginning "official-chatgpt-".
bool is_official_account_id(std::string_view account_id);

// "chatgpt-official", "cursor", "claude", "copilot", "grok", or "chatgpt" for every
// other id.
std::string account_provider_kind(std::string_view account_id);

}  // namespace tessary::accounts
