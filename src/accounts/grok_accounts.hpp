#pragma once
// One Grok account, a registration of `grok-accounts/accounts.json`; its Grok home is
// `grok-accounts/<id>/` in the data directory.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessary::accounts::grok_accounts {

struct Registration {
  std::string id;
  std::string label;
  std::string email;
};

// A stored record (see accounts/stored_records.hpp); nothing when it is damaged.
std::optional<Registration> read_registration(const nlohmann::json &record, bool repeated_keys);

}  // namespace tessary::accounts::grok_accounts
