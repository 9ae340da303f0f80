#pragma once
// One Claude account of `claude-subscription-accounts.json`; its Claude home is
// `claude-subscription-homes/<directory>` in the data directory.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessary::accounts::claude_accounts {

struct Account {
  std::string id;
  std::string label;
  std::string email;
  std::string directory;
  bool signed_out = false;
};

// A stored record (see accounts/stored_records.hpp); nothing when it is damaged.
std::optional<Account> read_account(const nlohmann::json &record, bool repeated_keys);

}  // namespace tessary::accounts::claude_accounts
