#pragma once
// The ChatGPT account store `subscription-accounts.json` (`Vault`) and the helpers every
// account store shares: the account key and the time-stamp reader of usage answers.
//
// On disk, keys in this order (pretty-printed, two spaces):
//   {"hostId": "urn:uuid:<v4 uuid>", "accounts": [Account...], "lastLoginFailure": {...}}
// with `lastLoginFailure` written only when present. Times are Unix seconds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::accounts {

// One ChatGPT account signed in through the authorization-code flow.
struct Account {
  std::string id;
  std::string label;
  std::string subject;
  std::string email;
  std::string client_id;
  std::string access;
  std::string refresh;  // an account with an empty refresh token is not listed
  std::string id_token;
  std::vector<std::string> scopes;
  std::uint64_t expires = 0;              // of `access`
  std::uint64_t earliest_refresh_at = 0;  // no refresh before this
  bool needs_login = false;
  std::string chatgpt_account_id;
};

struct LoginFailure {
  std::string id;  // the failed sign-in flow
  std::string error;
  std::uint64_t at = 0;
};

struct Vault {
  std::string host_id;
  std::vector<Account> accounts;  // in the order they were added
  std::optional<LoginFailure> last_login_failure;
};

// A new, empty vault with a fresh host id ("无法生成主机标识" without a random source).
Result<Vault> new_vault();
// The file's text as a vault; "订阅账号文件损坏，原文件已保留" when it is damaged.
Result<Vault> parse_vault(std::string_view text);
// The file's text for a vault.
std::string render_vault(const Vault &vault);
// Writes the vault through the atomic writer; its message on failure.
Status save_vault(const std::filesystem::path &path, const Vault &vault);

// The accounts snapshot's entries for the vault: every account with a refresh token.
nlohmann::json chatgpt_accounts_view(const Vault &vault);
// Lowercase hex SHA-256 of "api" NUL subject NUL email NUL account id: identifies an
// API-kind ChatGPT login across the stores.
std::string account_key(std::string_view subject, std::string_view email, std::string_view chatgpt_account_id);
// Unix seconds of a JSON value: a non-negative integer is its own value; a string is a
// decimal integer or an RFC 3339 date-time (earlier than 1970 gives 0); anything else 0.
std::uint64_t json_timestamp(const nlohmann::json &value);

}  // namespace tessary::accounts
