#pragma once
// One Copilot account of `copilot-accounts.json`.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessary::accounts::copilot_accounts {

struct Account {
  std::string id;
  std::string label;
  std::string subject;  // the GitHub user's numeric id, as text
  std::string login;
  std::string github;         // the GitHub OAuth token
  std::string access;         // the current Copilot token
  std::uint64_t expires = 0;  // Unix seconds at which `access` expires
  std::string api;            // the Copilot API base URL, without a trailing "/"
  bool needs_login = false;
};

// A stored record (see accounts/stored_records.hpp); nothing when it is damaged.
std::optional<Account> read_account(const nlohmann::json &record, bool repeated_keys);

}  // namespace tessary::accounts::copilot_accounts
