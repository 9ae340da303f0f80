#include "accounts/credentials.hpp"

namespace tessary::accounts {

bool supports_native_auth(std::string_view account_id) {
  return !account_id.empty() && !account_id.starts_with("cursor-") && !account_id.starts_with("claude-subscription-");
}

}  // namespace tessary::accounts
