#pragma once
// Official ChatGPT logins: the login documents the Codex command keeps as auth.json, the
// key that identifies one login, their resolution by account id (the user's own login in
// the Codex home, or an entry saved in `official-chatgpt-accounts.json`), the saves of
// that file (never over a change made outside this process) and the account views.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/official_accounts.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

// The id of the user's own login in the Codex home, which is read but never stored.
inline constexpr std::string_view kExternalOfficialId = "official-chatgpt";

// `tokens.account_id`, else `account_id`; empty when neither is text.
std::string official_chatgpt_account_id(const nlohmann::json &login);
// `tokens.access_token`, empty when absent.
std::string official_access_token(const nlohmann::json &login);
// The payload of a JWT as a JSON object, unverified; an empty object when it does not
// split, decode or parse.
nlohmann::json read_token_claims(std::string_view token);
// The claims of `tokens.id_token` read without verification (the tool verified them);
// an empty object when it does not split, decode or parse.
nlohmann::json read_id_token_claims(const nlohmann::json &login);
// SHA-256 hex of account id, NUL, `sub`, NUL, `email`.
std::string official_login_key(const nlohmann::json &login);
// {id, platform "chatgpt", authKind "official", accountKey, externalLogin, label, email,
// status}.
nlohmann::json official_account_view_entry(const std::string &id, const nlohmann::json &login);

// `<codex home>/auth.json`: nothing when missing, "官方登录文件无法识别" when not JSON.
Result<std::optional<nlohmann::json>> read_official_login_file(const std::filesystem::path &codex_home);

// The login of an official account id (an empty object for a missing external login);
// "官方账号不存在" for an unknown saved id. Takes the official store's lock.
Result<nlohmann::json> official_account_login(const SubscriptionStores &stores, const std::string &account_id);

// The vendor header of the account's login; "官方登录已变化，请重试" when an expected
// access token is given and the login now holds another.
Result<std::vector<net::HttpHeader>> official_auth_headers(const SubscriptionStores &stores,
                                                           const std::string &account_id,
                                                           const std::optional<std::string> &expected_access);

// Writes `entries` into `official-chatgpt-accounts.json` unless the file changed since it
// was last read or written ("官方账号库已在外部修改，原文件已保留，请重新打开应用后重试");
// on success the store holds them. The caller holds the official store's lock.
Status save_official_accounts(SubscriptionStores &stores, official_accounts::Store &store,
                              std::vector<official_accounts::Entry> entries);

// Saves a login the app server refreshed for a saved account, when it is still the same
// ChatGPT account. Takes the official store's lock.
Status check_official_account_identity(SubscriptionStores &stores, const std::string &account_id,
                                       const nlohmann::json &login);

// Signs an official login out: the user's own login loses its tokens in auth.json (the
// rest of the file is kept) when `login_key` still names it; a saved account is dropped.
Result<nlohmann::json> sign_out_official_login(SubscriptionStores &stores, const std::string &account_id,
                                               const std::string &login_key);

// {accounts: the user's own login when a connection or policy uses it, then the saved
// accounts, each with its cached reading; flow: `pending_flow`; installed}.
nlohmann::json official_accounts_view(const SubscriptionStores &stores, nlohmann::json pending_flow, bool installed);

// Whether a connection or a routing policy of the data directory names the external
// login. Unreadable or invalid files count as empty.
bool official_account_in_use(const std::filesystem::path &data_root);

}  // namespace tessary::accounts
