#pragma once
// One Cursor account of `cursor-accounts.json`.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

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

}  // namespace tessary::accounts::cursor_accounts
