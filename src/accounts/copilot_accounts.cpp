/*
 * Turns one stored JSON record into an account, giving nothing at all when a single field cannot
 * be read.
 */
#include "accounts/copilot_accounts.hpp"

#include <array>
#include <string_view>

#include "accounts/stored_records.hpp"

namespace tessary::accounts::copilot_accounts {

std::optional<Account> read_account(const nlohmann::json &record, bool repeated_keys) {
  // The order of these keys fixes the indexes used below: "id" is 0 and "needs_login" is 8. A key
  // added or moved here needs the same change in the reads.
  static constexpr std::array<std::string_view, 9> kKeys = {"id",     "label",   "subject", "login",      "github",
                                                            "access", "expires", "api",     "needs_login"};
  auto v = record_values(record, kKeys, repeated_keys);
  if (!v) return std::nullopt;
  Account r;
  if (!read_text((*v)[0], r.id) || !read_text((*v)[1], r.label) || !read_text((*v)[2], r.subject) ||
      !read_text((*v)[3], r.login) || !read_text((*v)[4], r.github) || !read_text((*v)[5], r.access) ||
      !read_unsigned((*v)[6], r.expires) || !read_text((*v)[7], r.api) || !read_flag((*v)[8], r.needs_login))
    return std::nullopt;
  return r;
}

}  // namespace tessary::accounts::copilot_accounts
