#pragma once
// One Cursor account of `cursor-accounts.json`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::accounts::cursor_accounts {

struct Account {
  std::string id;
  std::string label;
  std::string email;
  std::string token;
  std::uint64_t expires = 0;  // Unix milliseconds at which `token` expires
  bool signed_out = false;
};

// A stored record (see accounts/stored_records.hpp); nothing when it is damaged.
std::optional<Account> read_account(const nlohmann::json &record, bool repeated_keys);

// The account's token while it is signed in and not expired at `now_ms` (Unix
// milliseconds). A Cursor login cannot be refreshed: an expired one needs a new sign-in.
Result<std::string> check_cursor_token(const std::vector<Account> &accounts, const std::string &id,
                                       std::uint64_t now_ms);

}  // namespace tessary::accounts::cursor_accounts
