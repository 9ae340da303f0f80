/*
 * Derives an account's provider from the prefix of its id; an id that matches no prefix counts as
 * "chatgpt".
 */
#include "accounts/account_kinds.hpp"

namespace tessary::accounts {

bool is_official_account_id(std::string_view account_id) {
  // The trailing dash keeps an id such as "official-chatgpt2" out.
  return account_id == "official-chatgpt" || account_id.starts_with("official-chatgpt-");
}

std::string account_provider_kind(std::string_view account_id) {
  if (account_id.starts_with("official-chatgpt")) return "chatgpt-official";
  if (account_id.starts_with("cursor-")) return "cursor";
  if (account_id.starts_with("claude-subscription-")) return "claude";
  if (account_id.starts_with("copilot-")) return "copilot";
  if (account_id.starts_with("grok-")) return "grok";
  return "chatgpt";
}

}  // namespace tessary::accounts
