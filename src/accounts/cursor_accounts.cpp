/*
 * Reads one Cursor account from its stored JSON record and looks up a token by account id,
 * refusing it once the login has ended or expired.
 */
#include "accounts/cursor_accounts.hpp"

#include <array>
#include <string_view>

#include "accounts/accounts_messages.hpp"
#include "accounts/stored_records.hpp"

namespace tessary::accounts::cursor_accounts {

std::optional<Account> read_account(const nlohmann::json &record, bool repeated_keys) {
  static constexpr std::array<std::string_view, 6> kKeys = {"id", "label", "email", "token", "expires", "signed_out"};
  // The indexes below follow the order of kKeys, so a key added or moved there must be matched
  // here. One value that cannot be read rejects the whole record.
  auto v = record_values(record, kKeys, repeated_keys);
  if (!v) return std::nullopt;
  Account r;
  if (!read_text((*v)[0], r.id) || !read_text((*v)[1], r.label) || !read_text((*v)[2], r.email) ||
      !read_text((*v)[3], r.token) || !read_unsigned((*v)[4], r.expires) || !read_flag((*v)[5], r.signed_out))
    return std::nullopt;
  return r;
}

Result<std::string> check_cursor_token(const std::vector<Account> &accounts, const std::string &id,
                                       std::uint64_t now_ms) {
  for (const Account &account : accounts) {
    if (account.id != id) continue;
    // An expiry equal to `now_ms` already counts as expired.
    if (account.signed_out || account.expires <= now_ms) return fail(kCursorTokenExpired);
    return account.token;
  }
  return fail(kCursorAccountMissing);
}

}  // namespace tessary::accounts::cursor_accounts
