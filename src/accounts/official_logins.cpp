/*
 * Finds official login documents by account id, derives keys and views from them, and saves them
 * or signs them out. An id leads to one of three sources: auth.json in the Codex home, an imported
 * registration that is checked before use, or the saved entries held in memory under the official
 * store's lock. Changes to saved entries are made on a copy and go through save_official_accounts,
 * which writes the file before it updates memory. That function expects the lock to be held, while
 * the others that need it take it themselves and are called without it.
 */
#include "accounts/official_logins.hpp"

#include <algorithm>

#include "accounts/accounts_messages.hpp"
#include "accounts/chatgpt_usage.hpp"
#include "accounts/imported_subscriptions.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/ascii_text.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "store/settings.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;

constexpr const char *kStoreFile = "official-chatgpt-accounts.json";

// A failed read, a missing file and text that is not JSON all give nothing, so this suits only
// callers for which the three mean the same.
std::optional<json> read_json_file(const std::filesystem::path &path) {
  auto text = store::read_state_file(path);
  if (!text.ok() || !text->has_value()) return std::nullopt;
  return base::try_parse_json(**text);
}

bool names_external(const json &value) {
  return value.is_string() && value.get_ref<const std::string &>() == kExternalOfficialId;
}

bool lists_external(const json &value) {
  if (!value.is_array()) return false;
  for (const json &entry : value)
    if (names_external(entry)) return true;
  return false;
}

// Text made only of whitespace counts as blank, unlike with a plain empty() test.
bool blank(std::string_view text) { return base::trim_ascii(text).empty(); }

}  // namespace

std::string official_chatgpt_account_id(const json &login) {
  // The nested id wins whenever it is text, even empty text; the top-level one is read only when
  // the nested value is absent or of another type.
  const json &nested = base::json_member_or_null(base::json_member_or_null(login, "tokens"), "account_id");
  if (nested.is_string()) return nested.get<std::string>();
  return std::string(base::json_text_member(login, "account_id"));
}

std::string official_access_token(const json &login) {
  return std::string(base::json_text_member(base::json_member_or_null(login, "tokens"), "access_token"));
}

json read_token_claims(std::string_view token) {
  const std::size_t first = token.find('.');
  // A token without a first dot passes npos on, so one test below covers both missing dots. For
  // "aaa.bbb.ccc" the dots are at 3 and 7, and the payload is the 3 characters from position 4.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return json::object();
  std::optional<std::string> payload = base::decode_base64url(token.substr(first + 1, second - first - 1));
  std::optional<json> claims = payload ? base::try_parse_json(*payload) : std::nullopt;
  // Valid JSON that is no object, such as a bare number, is turned into an empty object, so
  // callers can look up members without checking the type.
  if (!claims || !claims->is_object()) return json::object();
  return std::move(*claims);
}

json read_id_token_claims(const json &login) {
  return read_token_claims(base::json_text_member(base::json_member_or_null(login, "tokens"), "id_token"));
}

std::string official_login_key(const json &login) {
  const json claims = read_id_token_claims(login);
  std::string text = official_chatgpt_account_id(login);
  // The NUL keeps neighbouring fields apart: without it, account "ab" with sub "c" and account "a"
  // with sub "bc" would give the same hash. Missing claims add empty text, so a login without a
  // readable id token still gets a key.
  text.push_back('\0');
  text += base::json_text_member(claims, "sub");
  text.push_back('\0');
  text += base::json_text_member(claims, "email");
  return base::sha256_hex(text);
}

json official_account_view_entry(const std::string &id, const json &login) {
  const json claims = read_id_token_claims(login);
  const std::string name(base::json_text_member(claims, "name"));
  const std::string email(base::json_text_member(claims, "email"));
  // The label falls back from the name to the email and then to a fixed text; a name of spaces is
  // passed over too. The status tells only whether an access token is present, not whether it has
  // expired.
  return {{"id", id},
          {"platform", "chatgpt"},
          {"authKind", "official"},
          {"accountKey", official_login_key(login)},
          {"externalLogin", id == kExternalOfficialId},
          {"label", !blank(name)     ? name
                    : !email.empty() ? email
                                     : std::string("ChatGPT")},
          {"email", email},
          {"status", official_access_token(login).empty() ? "signed-out" : "connected"}};
}

Result<std::optional<json>> read_official_login_file(const std::filesystem::path &codex_home) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(codex_home / "auth.json"));
  // A missing file is a success holding nothing, which callers can tell from a read error or from
  // text that does not parse.
  if (!text.has_value()) return std::optional<json>();
  std::optional<json> login = base::try_parse_json(*text);
  if (!login) return fail(kOfficialLoginFileUnrecognised);
  return login;
}

Result<json> official_account_login(const SubscriptionStores &stores, const std::string &account_id) {
  // The external id is handled first and from disk, so a login changed by the Codex command is
  // seen at the next call.
  if (account_id == kExternalOfficialId) {
    TSY_ASSIGN_OR_RETURN(auto login, read_official_login_file(stores.codex_home));
    return login.value_or(json::object());
  }
  if (is_imported_account_id(account_id)) {
    TSY_ASSIGN_OR_RETURN(auto registration, find_imported_account(stores.data_root, account_id));
    // The registration alone is not enough: its login is handed out only when this check succeeds,
    // and otherwise the check's error is returned.
    TSY_ASSIGN_OR_RETURN(auto checked,
                         check_imported_login(registration, imported_isolation_root(stores), stores.now_seconds()));
    return std::move(checked.login);
  }
  std::lock_guard lock(stores.official.mutex);
  // The entry is copied into the result while the lock is still held, so the caller owns a
  // document that later saves do not alter.
  for (const auto &entry : stores.official.value.entries)
    if (entry.id == account_id) return entry.auth;
  return fail(kOfficialAccountMissing);
}

Result<std::vector<net::HttpHeader>> official_auth_headers(const SubscriptionStores &stores,
                                                           const std::string &account_id,
                                                           const std::optional<std::string> &expected_access) {
  TSY_ASSIGN_OR_RETURN(auto login, official_account_login(stores, account_id));
  // Guards a caller that already holds a token: if the login was replaced in between, the account
  // header would describe another login than that token.
  if (expected_access && *expected_access != official_access_token(login)) return fail(kOfficialLoginChanged);
  std::vector<net::HttpHeader> headers;
  const std::string chatgpt_account = official_chatgpt_account_id(login);
  if (!chatgpt_account.empty()) headers.push_back({"ChatGPT-Account-Id", chatgpt_account});
  return headers;
}

Status save_official_accounts(SubscriptionStores &stores, official_accounts::Store &store,
                              std::vector<official_accounts::Entry> entries) {
  const std::filesystem::path path = stores.data_root / kStoreFile;
  TSY_ASSIGN_OR_RETURN(auto current, store::read_state_file(path));
  // Both sides are optional, so a file that appeared or vanished since the last read counts as a
  // change, just as edited text does. Nothing has been written at this point.
  if (current != store.file_text) return fail(kOfficialAccountsEditedOutside);
  json list = json::array();
  for (const auto &entry : entries) list.push_back({{"id", entry.id}, {"auth", entry.auth}});
  const std::string text = base::stored_json(list);
  if (Status written = store::replace_file_atomically(path, text); !written.ok()) return written;
  // Memory follows only after the write succeeded. Setting the text earlier would make the next
  // save compare against content that never reached the disk.
  store.file_text = text;
  store.entries = std::move(entries);
  return ok_status();
}

Status check_official_account_identity(SubscriptionStores &stores, const std::string &account_id, const json &login) {
  // The external login is not kept in the store, so there is nothing to compare or save for it.
  if (account_id == kExternalOfficialId) return ok_status();
  std::lock_guard lock(stores.official.mutex);
  // Working on a copy leaves the stored entries as they were when the identity differs or the save
  // fails.
  auto entries = stores.official.value.entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.id == account_id; });
  if (it == entries.end()) return fail(kOfficialAccountSignedOut);
  // Only the ChatGPT account id is compared, not the whole login key, so a refreshed login with a
  // changed email claim is still accepted.
  if (official_chatgpt_account_id(it->auth) != official_chatgpt_account_id(login))
    return fail(kOfficialIdentityChanged);
  it->auth = login;
  return save_official_accounts(stores, stores.official.value, std::move(entries));
}

Result<json> sign_out_official_login(SubscriptionStores &stores, const std::string &account_id,
                                     const std::string &login_key) {
  std::lock_guard lock(stores.official.mutex);
  if (account_id != kExternalOfficialId) {
    auto entries = stores.official.value.entries;
    // An unknown id removes nothing and the save still runs, so signing out twice succeeds. The
    // login key plays no part for saved accounts.
    std::erase_if(entries, [&](const auto &e) { return e.id == account_id; });
    // The cached usage is removed only after the save went through; a refused save returns here
    // and keeps both the account and its reading.
    TSY_TRY(save_official_accounts(stores, stores.official.value, std::move(entries)));
    remove_usage_cache_entry(stores.data_root, account_id);
    return json::object();
  }
  const std::filesystem::path path = stores.codex_home / "auth.json";
  auto text = store::read_state_file(path);
  if (!text.ok()) return fail(kOfficialLoginFileUnreadable);
  if (!text->has_value()) return fail(kOfficialAccountAlreadySignedOut);
  std::optional<json> login = base::try_parse_json(**text);
  if (!login) return fail(kOfficialLoginFileUnreadableKept);
  // The key was computed from the login the caller saw. If auth.json now holds another login, or
  // none with an access token, the sign-out is refused and the file stays untouched.
  if (official_access_token(*login).empty() || official_login_key(*login) != login_key)
    return fail(kOfficialLoginChangedConfirmSignOut);
  if (!login->is_object()) return fail(kOfficialLoginFileUnreadable);
  login->erase("tokens");
  login->erase("last_refresh");
  login->erase("account_id");
  // Only the mode that belongs to the removed tokens goes; any other auth_mode value stays in the
  // file.
  if (base::json_text_member(*login, "auth_mode") == "chatgpt") login->erase("auth_mode");
  // Passes the text read above as the expected content, since the Codex command may write the same
  // file and does not know this process's lock.
  TSY_TRY(store::replace_file_if_unchanged(path, **text, base::stored_json(*login)));
  remove_usage_cache_entry(stores.data_root, std::string(kExternalOfficialId));
  // Reports that the tokens were cleared locally but not revoked, as no request to a server is
  // made here.
  return json{{"revoked", false}, {"localCredentialsCleared", true}};
}

json official_accounts_view(const SubscriptionStores &stores, json pending_flow, bool installed) {
  const std::uint64_t now = stores.now_seconds();
  // The store's lock covers the copy only: the files below are read without it.
  std::vector<official_accounts::Entry> saved;
  {
    std::lock_guard lock(stores.official.mutex);
    saved = stores.official.value.entries;
  }
  json accounts = json::array();
  auto external = read_official_login_file(stores.codex_home);
  // The external login is listed only if it could be read, something in the data directory refers
  // to it, and it holds an access token. A read error leaves it out without failing the whole
  // view.
  if (external.ok() && external->has_value() && official_account_in_use(stores.data_root) &&
      !official_access_token(**external).empty())
    accounts.push_back(official_account_view_entry(std::string(kExternalOfficialId), **external));
  for (const auto &entry : saved) accounts.push_back(official_account_view_entry(entry.id, entry.auth));
  if (auto imported = imported_accounts(stores.data_root); imported.ok()) {
    for (const auto &registration : *imported) {
      if (registration.kind != "official") continue;
      // An imported login is skipped when its identity equals the accountKey of a view already in
      // the list, so one login reached by two routes appears once. The list grows during the loop,
      // so earlier imported views count as well.
      const bool listed = std::any_of(accounts.begin(), accounts.end(), [&](const json &account) {
        return base::json_text_member(account, "accountKey") == registration.identity;
      });
      if (!listed) accounts.push_back(imported_account_view(registration, imported_isolation_root(stores), now));
    }
  }
  // Runs after the list is complete, so external, saved and imported views get their cached
  // readings alike.
  for (json &view : accounts) apply_cached_quota(stores.data_root, view, now);
  return {{"accounts", std::move(accounts)}, {"flow", std::move(pending_flow)}, {"installed", installed}};
}

bool official_account_in_use(const std::filesystem::path &data_root) {
  if (std::optional<json> settings = read_json_file(data_root / "settings.json"); settings && settings->is_object()) {
    // Must come before the lookup of "connections", as it works on the parsed settings in place.
    // Only this copy changes; the file is not written.
    store::lift_older_connections(*settings);
    const json &connections = base::json_member_or_null(*settings, "connections");
    if (connections.is_array())
      for (const json &connection : connections)
        if (names_external(base::json_member_or_null(connection, "subscriptionAccountId"))) return true;
  }
  if (std::optional<json> policies = read_json_file(data_root / "subscription-routing.json");
      policies && policies->is_object()) {
    // Any mention counts, even in the excluded list: a policy that shuts the external login out
    // still refers to it.
    for (const auto &[kind, policy] : policies->items()) {
      if (names_external(base::json_member_or_null(policy, "fixedAccountId")) ||
          lists_external(base::json_member_or_null(policy, "accountOrder")) ||
          lists_external(base::json_member_or_null(policy, "excludedAccountIds")))
        return true;
    }
  }
  return false;
}

}  // namespace tessary::accounts
