#pragma once
// Imported subscription accounts: ChatGPT logins that another application keeps (the
// official Codex login file, or an agent's record in a file of agent entries). Nothing of
// the login is copied; `settings.json` keeps only a registration saying where the login
// lives and whose it was, and every use reads the source again and checks that it still
// holds the same login.
//
// One element of the settings' "importedSubscriptionAccounts", all ten keys strings,
// written in this order and all required when read:
//   {"id", "kind", "label", "email", "identity", "path", "agent", "recordId", "user", "clientId"}
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

namespace imported_subscriptions {

struct Registration {
  std::string id;    // "official-chatgpt-import-" or "chatgpt-api-import-" + identity[0, 24)
  std::string kind;  // "official" or "api"
  std::string label;
  std::string email;
  std::string identity;  // official login key, or account key of an API login
  std::string path;      // absolute path of the source file
  std::string agent;     // "auth-file" when the file is the login itself
  std::string record_id;
  std::string user;
  std::string client_id;
};

}  // namespace imported_subscriptions

bool is_imported_account_id(std::string_view account_id);

nlohmann::json serialize_registration(const imported_subscriptions::Registration &registration);
// The registration `value` holds (all ten keys strings); nothing when it holds none.
std::optional<imported_subscriptions::Registration> read_registration(const nlohmann::json &value);

// The registrations of the data directory's settings.json; none without the file or
// the member, "导入账号记录无法读取，请修复设置后重试" when they do not read.
Result<std::vector<imported_subscriptions::Registration>> imported_accounts(const std::filesystem::path &data_root);
Result<imported_subscriptions::Registration> find_imported_account(const std::filesystem::path &data_root,
                                                                   const std::string &account_id);

// A new registration for the login `login` found at `source_path`: `source_label` "codex"
// marks an official Codex login, anything else an API login; `entry` is the agent entry
// that holds it (null when the file is the login).
Result<imported_subscriptions::Registration> imported_identity(const std::string &source_path,
                                                               const std::string &source_label,
                                                               const nlohmann::json &entry,
                                                               const nlohmann::json &login);

struct ImportedLogin {
  nlohmann::json login;
  imported_subscriptions::Registration registration;  // as derived from the source now
};

// Reads and checks the registration's source. `isolated_root`: the run is isolated and
// may read nothing outside this directory. `now` in Unix seconds.
Result<ImportedLogin> check_imported_login(const imported_subscriptions::Registration &registration,
                                           const std::optional<std::filesystem::path> &isolated_root,
                                           std::uint64_t now);

// The accounts snapshot's entry: {id, platform, authKind, label, email, accountKey,
// importedLogin, status, sourceLogin, sourceError}.
nlohmann::json imported_account_view(const imported_subscriptions::Registration &registration,
                                     const std::optional<std::filesystem::path> &isolated_root, std::uint64_t now);

// The isolated root of the stores' run, when it is isolated.
std::optional<std::filesystem::path> imported_isolation_root(const SubscriptionStores &stores);

// Sets the stores' step for imported API logins: the source's access token after its check.
void install_imported_steps(SubscriptionStores &stores);

}  // namespace tessary::accounts
