/*
 * Turns one stored record into an account, all or nothing: a single unusable value makes the whole
 * record yield nothing.
 */
#include "accounts/claude_accounts.hpp"

#include <array>
#include <string_view>

#include "accounts/stored_records.hpp"

namespace tessary::accounts::claude_accounts {

std::optional<Account> read_account(const nlohmann::json &record, bool repeated_keys) {
  // This order fixes the indexes below, where `(*v)[3]` is `directory`; change both together.
  static constexpr std::array<std::string_view, 5> kKeys = {"id", "label", "email", "directory", "signed_out"};
  auto v = record_values(record, kKeys, repeated_keys);
  if (!v) return std::nullopt;
  Account r;
  if (!read_text((*v)[0], r.id) || !read_text((*v)[1], r.label) || !read_text((*v)[2], r.email) ||
      !read_text((*v)[3], r.directory) || !read_flag((*v)[4], r.signed_out))
    return std::nullopt;
  return r;
}

}  // namespace tessary::accounts::claude_accounts
