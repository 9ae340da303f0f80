#pragma once
// The kind of a subscription account follows from its id; routing, refresh and the
// upstream headers all branch on it.
#include <string>
#include <string_view>

namespace tessary::accounts {

// Ids of imported logins: an official Codex login, or an API login, each followed by
// the first 24 characters of the login's identity.
inline constexpr std::string_view kImportedOfficialPrefix = "official-chatgpt-import-";
inline constexpr std::string_view kImportedApiPrefix = "chatgpt-api-import-";

// "official-chatgpt" itself and every id beginning "official-chatgpt-".
bool is_official_account_id(std::string_view account_id);

// "chatgpt-official", "cursor", "claude", "copilot", "grok", or "chatgpt" for every
// other id.
std::string account_provider_kind(std::string_view account_id);

}  // namespace tessary::accounts
