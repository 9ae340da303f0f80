#pragma once
// Which subscription accounts may hand their credentials to a coding client through the
// native-auth socket.
#include <string_view>

namespace tessary::accounts {

// False for an empty id and for Cursor ("cursor-") and Claude ("claude-subscription-")
// accounts; true for ChatGPT, official ChatGPT, Copilot and Grok accounts.
bool supports_native_auth(std::string_view account_id);

}  // namespace tessary::accounts
