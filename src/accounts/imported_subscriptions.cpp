/*
 * Resolves imported accounts from their registrations in settings.json to the login that lives in
 * another application's file. Each lookup reads the settings again, and check_imported_login then
 * reads the source, derives the identity anew with imported_identity and compares it with the
 * registered one. The access token step and the account view both go through that check, one
 * passing the failure on and the other showing it as a status. No login is cached between calls.
 */
#include "accounts/imported_subscriptions.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/awaitable.hpp>

#include "accounts/account_kinds.hpp"
#include "accounts/accounts_messages.hpp"
#include "accounts/id_tokens.hpp"
#include "accounts/official_logins.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/subscriptions.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "store/outside_files.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {

namespace fs = std::filesystem;
using imported_subscriptions::Registration;
using nlohmann::json;

namespace {

// The scope an API login must list before check_imported_login accepts it; official logins are not
// tested for it.
constexpr std::string_view kDirectScope = "chatgpt.tokens.use.direct";

// Every key of the record, in the order it is written.
constexpr std::array<std::pair<std::string_view, std::string Registration::*>, 10> kKeys = {{
    {"id", &Registration::id},
    {"kind", &Registration::kind},
    {"label", &Registration::label},
    {"email", &Registration::email},
    {"identity", &Registration::identity},
    {"path", &Registration::path},
    {"agent", &Registration::agent},
    {"recordId", &Registration::record_id},
    {"user", &Registration::user},
    {"clientId", &Registration::client_id},
}};

std::string text_or(std::string_view first, std::string_view second) {
  return std::string(first.empty() ? second : first);
}

// The entry of an agent array file that holds the registration's login.
Result<const json *> find_agent_entry(const json &document, const Registration &r) {
  if (!document.is_array()) return fail(kImportedFileFormatChanged);
  for (const json &entry : document) {
    if (base::json_text_member(entry, "agent") != r.agent) continue;
    // A registered record id decides alone; the user name is compared only when no record id was
    // registered.
    const bool same = r.record_id.empty() ? base::json_text_member(entry, "user") == r.user
                                          : base::json_text_member(entry, "id") == r.record_id;
    if (!same) continue;
    // A lapsed member that is absent, null or false lets the entry pass. Other values, even 0 or
    // an empty string, refuse it, and the search does not go on to a later match.
    const json *lapsed = base::json_member(entry, "lapsed");
    if (lapsed != nullptr && !lapsed->is_null() && *lapsed != json(false)) return fail(kImportedAuthorizationInvalid);
    // Points into document, which must outlive the result.
    return &entry;
  }
  return fail(std::string(kImportedSourceRemoved));
}

// When the login stops holding: the access token's "exp", else its "expires" text.
std::optional<std::uint64_t> login_expiry(const std::string &access, const json &login) {
  // The token's own claim wins over the text beside it. When neither can be read, nothing is
  // returned and check_imported_login skips its expiry test.
  if (auto exp = base::json_unsigned(base::json_member(read_token_claims(access), "exp"))) return exp;
  const json *expires = base::json_member(login, "expires");
  if (expires == nullptr || !expires->is_string()) return std::nullopt;
  const std::optional<std::int64_t> ms = base::rfc3339_to_unix_ms(expires->get_ref<const std::string &>());
  if (!ms) return std::nullopt;
  // Times at or before 1970 become 0, since casting a negative value to unsigned would put the
  // expiry far in the future. 1500 ms becomes second 1.
  return *ms <= 0 ? 0 : static_cast<std::uint64_t>(*ms / 1000);
}

bool has_scope(const json &login, std::string_view wanted) {
  const json &scopes = base::json_member_or_null(login, "scopes");
  return scopes.is_array() && std::any_of(scopes.begin(), scopes.end(), [&](const json &scope) {
           return scope.is_string() && scope.get_ref<const std::string &>() == wanted;
         });
}

// Takes the id by value so the coroutine frame owns it; stores is only referenced and must outlive
// the coroutine.
boost::asio::awaitable<Result<std::string>> imported_access_token(SubscriptionStores &stores, std::string account_id) {
  TSY_CO_ASSIGN_OR_RETURN(auto registration, find_imported_account(stores.data_root, account_id));
  Result<ImportedLogin> checked =
      check_imported_login(registration, imported_isolation_root(stores), stores.now_seconds());
  if (!checked.ok()) co_return fail(checked.error());
  co_return std::string(base::json_text_member(checked->login, "access"));
}

}  // namespace

// Looks at the prefix alone, so a true result does not mean that the account is still registered.
bool is_imported_account_id(std::string_view account_id) {
  return account_id.starts_with(kImportedOfficialPrefix) || account_id.starts_with(kImportedApiPrefix);
}

// All or nothing: one missing or non-string key rejects the record. It walks the same table as
// serialize_registration, so a key added to kKeys is written and also required at once, which
// makes records saved without it unreadable.
std::optional<Registration> read_registration(const json &value) {
  if (!value.is_object()) return std::nullopt;
  Registration r;
  for (const auto &[key, member] : kKeys) {
    const json *text = base::json_member(value, key);
    if (text == nullptr || !text->is_string()) return std::nullopt;
    r.*member = text->get<std::string>();
  }
  return r;
}

json serialize_registration(const Registration &registration) {
  json out = json::object();
  for (const auto &[key, member] : kKeys) out[std::string(key)] = registration.*member;
  return out;
}

Result<std::vector<Registration>> imported_accounts(const fs::path &data_root) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(data_root / "settings.json"));
  std::vector<Registration> out;
  // No settings file means no imported accounts, which is different from a file that exists but
  // does not parse.
  if (!text.has_value()) return out;
  const std::optional<json> settings = base::try_parse_json(*text);
  if (!settings || !settings->is_object()) return fail(std::string(kImportedRecordsUnreadable));
  const json *list = base::json_member(*settings, "importedSubscriptionAccounts");
  if (list == nullptr) return out;
  if (!list->is_array()) return fail(std::string(kImportedRecordsUnreadable));
  for (const json &value : *list) {
    std::optional<Registration> registration = read_registration(value);
    // One bad record fails the whole list instead of being dropped, so callers do not mistake a
    // damaged record for a removed account.
    if (!registration) return fail(std::string(kImportedRecordsUnreadable));
    out.push_back(std::move(*registration));
  }
  return out;
}

// An error from reading the settings is passed on as it is; the "removed" message is kept for a
// list that was read but lacks the id.
Result<Registration> find_imported_account(const fs::path &data_root, const std::string &account_id) {
  TSY_ASSIGN_OR_RETURN(auto all, imported_accounts(data_root));
  for (Registration &registration : all)
    if (registration.id == account_id) return std::move(registration);
  return fail(std::string(kImportedRemoved));
}

// Derives who a login belongs to, both when registering it and when checking it later, so a change
// to how identity is computed makes existing registrations look switched. Claims of the id token
// take precedence over the login's own members for email and subject.
Result<Registration> imported_identity(const std::string &source_path, const std::string &source_label,
                                       const json &entry, const json &login) {
  const bool official = source_label == "codex";
  // The two layouts differ: an official login nests its tokens under "tokens", while an API login
  // keeps them at the top level under other names.
  const std::string_view id_token = official
                                        ? base::json_text_member(base::json_member_or_null(login, "tokens"), "id_token")
                                        : base::json_text_member(login, "idToken");
  const json claims = read_token_claims(id_token);
  const std::string email = text_or(base::json_text_member(claims, "email"), base::json_text_member(login, "email"));
  const std::string subject = text_or(base::json_text_member(claims, "sub"), base::json_text_member(login, "sub"));
  const std::string name(base::json_text_member(claims, "name"));
  const std::string chatgpt_account(
      base::json_text_member(base::json_member_or_null(claims, kOpenAiAuthClaim), "chatgpt_account_id"));

  Registration r;
  if (official) {
    // An official login needs both an account id and a subject; an API login below gets by with
    // either a subject or an email.
    if (base::json_text_member(base::json_member_or_null(login, "tokens"), "account_id").empty() || subject.empty())
      return fail(std::string(kImportedIdentityIncomplete));
    r.kind = "official";
    r.identity = official_login_key(login);
  } else {
    if (subject.empty() && email.empty()) return fail(std::string(kImportedIdentityIncomplete));
    r.kind = "api";
    r.identity = account_key(subject, email, chatgpt_account);
  }
  // The id depends only on the kind and the first 24 characters of the identity, so importing the
  // same login again yields the same id.
  r.id = std::string(official ? kImportedOfficialPrefix : kImportedApiPrefix) + r.identity.substr(0, 24);
  r.record_id = base::json_text_member(entry, "id");
  r.user = base::json_text_member(entry, "user");
  // The first non-empty of name, email and the entry's user, so the label is not blank.
  r.label = !name.empty() ? name : !email.empty() ? email : !r.user.empty() ? r.user : std::string("ChatGPT");
  r.email = email;
  r.path = source_path;
  r.agent = source_label;
  r.client_id = base::json_text_member(login, "clientId");
  return r;
}

Result<ImportedLogin> check_imported_login(const Registration &r, const std::optional<fs::path> &isolated_root,
                                           std::uint64_t now) {
  // Tested before the file is opened, so an isolated run does not read a source outside its root.
  if (isolated_root && !store::client_config_has_path_prefix(r.path, *isolated_root))
    return fail(kIsolatedNoOutsideAccountFiles);
  Result<json> document = store::read_client_json_file(r.path);
  if (!document.ok()) return fail(std::string(kImportedSourceUnreadable));
  const json *entry = nullptr;
  // login and entry point into document, so document has to stay alive until the end of the
  // method.
  const json *login = &*document;
  if (r.agent != "auth-file") {
    TSY_ASSIGN_OR_RETURN(auto found, find_agent_entry(*document, r));
    entry = found;
    login = &base::json_member_or_null(*entry, "auth");
  }
  const bool official = r.kind == "official";
  // The label passed here only selects the official or API rules; the derived agent is therefore
  // not the registered one.
  Result<Registration> derived =
      imported_identity(r.path, official ? "codex" : "chatgpt-api", entry ? *entry : json(nullptr), *login);
  if (!derived.ok()) return fail(derived.error());
  // Catches a source file in which someone else has signed in since the import. Label and email
  // are not compared at this point, as they are merely refreshed below.
  if (derived->identity != r.identity || derived->client_id != r.client_id) return fail(kImportedAccountSwitched);
  const std::string access(official
                               ? base::json_text_member(base::json_member_or_null(*login, "tokens"), "access_token")
                               : base::json_text_member(*login, "access"));
  if (access.empty()) return fail(kImportedNotSignedIn);
  // The expiry second itself already counts as expired: with an expiry of 1000, now = 999 passes
  // and now = 1000 fails. No leeway is given.
  if (const std::optional<std::uint64_t> expiry = login_expiry(access, *login); expiry && now >= *expiry)
    return fail(kImportedAuthorizationExpired);
  if (!official && !has_scope(*login, kDirectScope)) return fail(kImportedNoChatgptApi);
  // Starts from the stored record and takes over just the two display fields, because the derived
  // one carries the rule label in agent instead of the registered value.
  Registration refreshed = r;
  refreshed.label = derived->label;
  refreshed.email = derived->email;
  // Copies the login out, since the pointer would dangle once document is destroyed.
  return ImportedLogin{*login, std::move(refreshed)};
}

// Runs the full check, so building one entry reads the source file unless isolation refuses it. A
// failure becomes part of the entry, and the label and email shown are the stored ones.
json imported_account_view(const Registration &r, const std::optional<fs::path> &isolated_root, std::uint64_t now) {
  Result<ImportedLogin> checked = check_imported_login(r, isolated_root, now);
  const bool ok = checked.ok();
  // Only a vanished source entry counts as "unauthenticated". An expired token, for example, gives
  // status "signed-out", sourceLogin "unknown" and the reason in sourceError.
  const char *source = ok ? "authenticated" : checked.error() == kImportedSourceRemoved ? "unauthenticated" : "unknown";
  return {{"id", r.id},
          {"platform", "chatgpt"},
          {"authKind", r.kind},
          {"label", r.label},
          {"email", r.email},
          {"accountKey", r.identity},
          {"importedLogin", true},
          {"status", ok ? "connected" : "signed-out"},
          {"sourceLogin", source},
          {"sourceError", ok ? json(nullptr) : json(checked.error())}};
}

std::optional<fs::path> imported_isolation_root(const SubscriptionStores &stores) {
  return stores.isolated ? std::optional<fs::path>(stores.data_root) : std::nullopt;
}

// The step is stored inside stores and captures it by reference, so stores must stay at the same
// address for as long as the step can be called.
void install_imported_steps(SubscriptionStores &stores) {
  stores.vendor_steps.imported = [&stores](std::string account_id) {
    return imported_access_token(stores, std::move(account_id));
  };
}

}  // namespace tessary::accounts
