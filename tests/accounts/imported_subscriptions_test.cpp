// Imported subscription accounts: registrations in settings.json, the identity of a
// source login, the re-check of the source on every use, and their snapshot entries.
#include "accounts/imported_subscriptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/accounts_snapshot.hpp"
#include "accounts/official_logins.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/subscriptions.hpp"
#include "accounts/token_fakes.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "support/fixed_clock.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace fs = std::filesystem;
using imported_subscriptions::Registration;
using nlohmann::json;
using tessary::testing::write_file;

using tessary::testing::kNow;
using token_fakes::jwt;

// The expiry exists twice: exp inside the access token follows the argument, while "expires" stays
// an hour ahead. A test can thus let the two disagree. Account id and email are derived from the
// subject, so another subject means another identity.
json api_login(const std::string &subject, std::uint64_t exp) {
  return {{"idToken", jwt({{"sub", subject},
                           {"email", subject + "@example.com"},
                           {"name", "Ann"},
                           {"https://api.openai.com/auth", {{"chatgpt_account_id", "org-" + subject}}}})},
          {"access", jwt({{"exp", exp}})},
          {"expires", base::unix_ms_to_rfc3339(static_cast<std::int64_t>(kNow + 3600) * 1000)},
          {"scopes", {"openid", "chatgpt.tokens.use.direct"}},
          {"clientId", "app-client"}};
}

// Subject and email both follow the account name, so two accounts share no part of their identity.
// The id token has no name claim, which is why the label of such a login falls back to the email.
json codex_login(const std::string &account) {
  return {{"tokens",
           {{"id_token", jwt({{"sub", "sub-" + account}, {"email", account + "@example.com"}})},
            {"access_token", jwt({{"exp", kNow + 3600}})},
            {"account_id", account}}}};
}

// Keeps the application's data folder apart from the source folder: registrations go to data_, the
// login they refer to stays in agents_.
class ImportedSubscriptionsTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    data_ = dir("data");
    agents_ = dir("source") / "agents.json";
  }

  // The agent file with one entry, and its registration.
  Registration register_api(const json &login, const json &extra = json::object()) {
    json entry = {{"agent", "chatgpt-api"}, {"id", "rec-1"}, {"user", "ann"}, {"auth", login}};
    entry.update(extra);
    write_file(agents_, json::array({entry}).dump());
    // The identity is taken from the very entry just written, so registration and source agree
    // until a test rewrites the file.
    auto r = imported_identity(agents_.string(), "chatgpt-api", entry, login);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and an empty registration is returned.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Registration{};
  }
  // Writes settings.json anew with exactly these registrations; a list saved earlier is replaced,
  // not extended.
  void save_settings(const std::vector<Registration> &registrations, json settings = json::object()) {
    json list = json::array();
    for (const auto &r : registrations) list.push_back(serialize_registration(r));
    settings["importedSubscriptionAccounts"] = list;
    write_file(data_ / "settings.json", settings.dump(2));
  }
  // Turns the result into text, with an empty string for a usable login, so a success and each
  // refusal can be compared in the same way.
  std::string check(const Registration &r, std::optional<fs::path> root = std::nullopt) {
    auto out = check_imported_login(r, root, kNow);
    return out.ok() ? "" : out.error();
  }

  fs::path data_;
  fs::path agents_;
};

TEST_F(ImportedSubscriptionsTest, IdentityOfAnApiLoginKeysOnSubjectEmailAndAccount) {
  const Registration r = register_api(api_login("u1", kNow + 3600));
  const std::string key = account_key("u1", "u1@example.com", "org-u1");
  EXPECT_EQ(r.kind, "api");
  EXPECT_EQ(r.identity, key);
  // The id is a prefix for the kind plus the first 24 characters of the identity key, so importing
  // the same login again yields the same id.
  EXPECT_EQ(r.id, "chatgpt-api-import-" + key.substr(0, 24));
  EXPECT_EQ(r.label, "Ann");
  EXPECT_EQ(r.email, "u1@example.com");
  EXPECT_EQ(r.agent, "chatgpt-api");
  EXPECT_EQ(r.record_id, "rec-1");
  EXPECT_EQ(r.user, "ann");
  EXPECT_EQ(r.client_id, "app-client");
  // The literal is parsed and dumped again, so its members come out sorted by name whatever order
  // they are written in. Comparing the whole text also catches a member that was added or dropped,
  // which matters because these records are stored in settings.json.
  EXPECT_EQ(serialize_registration(r).dump(),
            json::parse(R"({"id":")" + r.id + R"(","kind":"api","label":"Ann","email":"u1@example.com","identity":")" +
                        key + R"(","path":")" + agents_.string() +
                        R"(","agent":"chatgpt-api","recordId":"rec-1","user":"ann","clientId":"app-client"})")
                .dump());
}

TEST_F(ImportedSubscriptionsTest, OfficialCodexLoginNeedsItsAccountAndSubject) {
  const json login = codex_login("org-9");
  auto r = imported_identity("/x/auth.json", "codex", nullptr, login);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, "official");
  EXPECT_EQ(r->identity, official_login_key(login));
  EXPECT_EQ(r->id, "official-chatgpt-import-" + r->identity.substr(0, 24));
  EXPECT_EQ(r->label, "org-9@example.com");
  EXPECT_TRUE(is_imported_account_id(r->id));

  // The id token still holds a subject and an email, yet without account_id the login is refused:
  // a partial identity could not be told apart from another account's.
  json no_account = login;
  no_account["tokens"].erase("account_id");
  auto refused = imported_identity("/x/auth.json", "codex", nullptr, no_account);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "账号身份信息不完整，请在来源应用重新登录");
  // An access token alone names nobody, and gets the same message as the missing account.
  auto anonymous = imported_identity("/x/a.json", "chatgpt-api", nullptr, json{{"access", "a"}});
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error(), "账号身份信息不完整，请在来源应用重新登录");
}

TEST_F(ImportedSubscriptionsTest, SourceCheckAnswersWhyTheLoginCannotBeUsed) {
  // This registration stays unchanged for the whole test; the cases change the source file beneath
  // it, as the source application would.
  const Registration r = register_api(api_login("u1", kNow + 3600));
  EXPECT_EQ(check(r), "");

  struct Case {
    const char *name;
    json file;  // written over the agent file; null deletes it
    std::string message;
  };
  // The login inside is still good; the lapsed flag on the entry around it is enough to refuse it.
  json lapsed = json::array(
      {{{"agent", "chatgpt-api"}, {"id", "rec-1"}, {"auth", api_login("u1", kNow + 3600)}, {"lapsed", true}}});
  // The file holds a usable login for the same person under another record id. The check looks for
  // the registered record and does not settle for a matching account.
  json other_entry = json::array({{{"agent", "chatgpt-api"}, {"id", "rec-2"}, {"auth", api_login("u1", kNow + 3600)}}});
  // The record id still matches, but the login under it belongs to u2, so its identity no longer
  // equals the registered one.
  json switched = json::array({{{"agent", "chatgpt-api"}, {"id", "rec-1"}, {"auth", api_login("u2", kNow + 3600)}}});
  // The access token's exp lies in the past although "expires" lies ahead: the claim wins.
  json expired = json::array({{{"agent", "chatgpt-api"}, {"id", "rec-1"}, {"auth", api_login("u1", kNow)}}});
  json no_access = json::array({{{"agent", "chatgpt-api"}, {"id", "rec-1"}, {"auth", api_login("u1", kNow + 3600)}}});
  no_access[0]["auth"]["access"] = "";
  json no_scope = json::array({{{"agent", "chatgpt-api"}, {"id", "rec-1"}, {"auth", api_login("u1", kNow + 3600)}}});
  no_scope[0]["auth"]["scopes"] = {"openid"};
  json other_client =
      json::array({{{"agent", "chatgpt-api"}, {"id", "rec-1"}, {"auth", api_login("u1", kNow + 3600)}}});
  // Subject, email and account are unchanged here. The client id is compared as well, and a
  // difference counts as a switched account.
  other_client[0]["auth"]["clientId"] = "another";
  // The expired case sets exp to kNow itself, so a token is refused from the very second named by
  // exp and gets no leeway. The remaining entries differ from a usable source in one respect each,
  // which ties every message to its cause.
  const Case cases[] = {
      {"source deleted", nullptr, "来源登录无法读取，请在原应用确认登录后重新检测"},
      {"not an array", json::object(), kImportedFileFormatChanged},
      {"entry removed", other_entry, "来源账号已移除，请重新登录或移除导入账号"},
      {"entry lapsed", lapsed, kImportedAuthorizationInvalid},
      {"account switched", switched, kImportedAccountSwitched},
      {"client changed", other_client, kImportedAccountSwitched},
      {"no access token", no_access, kImportedNotSignedIn},
      {"access token expired", expired, kImportedAuthorizationExpired},
      {"scope missing", no_scope, kImportedNoChatgptApi},
  };
  // Each round writes or removes the whole file, so no case depends on what the one before it left
  // behind.
  for (const Case &c : cases) {
    if (c.file.is_null())
      fs::remove(agents_);
    else
      write_file(agents_, c.file.dump());
    EXPECT_EQ(check(r), c.message) << c.name;
  }
}

TEST_F(ImportedSubscriptionsTest, AnIsolatedRunReadsNoLoginOutsideItsRoot) {
  const Registration r = register_api(api_login("u1", kNow + 3600));
  // The source file lies in the test home but not under this root, so the run is refused although
  // the login itself is good. With the home as root the same registration passes.
  EXPECT_EQ(check(r, dir("elsewhere")), kIsolatedNoOutsideAccountFiles);
  EXPECT_EQ(check(r, home()), "");
}

TEST_F(ImportedSubscriptionsTest, ViewSaysWhetherTheSourceStillHoldsTheLogin) {
  const Registration r = register_api(api_login("u1", kNow + 3600));
  // The view does not fail when the source does; it carries the outcome in its status, sourceLogin
  // and sourceError members.
  json view = imported_account_view(r, std::nullopt, kNow);
  EXPECT_EQ(view["status"], "connected");
  EXPECT_EQ(view["sourceLogin"], "authenticated");
  EXPECT_TRUE(view["sourceError"].is_null());
  EXPECT_EQ(view["accountKey"], r.identity);
  EXPECT_EQ(view["authKind"], "api");
  EXPECT_EQ(view["importedLogin"], true);

  // The file can be read and the entry is gone, so the answer is a definite "unauthenticated".
  write_file(agents_, json::array().dump());
  view = imported_account_view(r, std::nullopt, kNow);
  EXPECT_EQ(view["status"], "signed-out");
  EXPECT_EQ(view["sourceLogin"], "unauthenticated");

  // Without the file nothing can be said about the login, so the state is "unknown" and the reason
  // is given in sourceError.
  fs::remove(agents_);
  view = imported_account_view(r, std::nullopt, kNow);
  EXPECT_EQ(view["sourceLogin"], "unknown");
  EXPECT_EQ(view["sourceError"], "来源登录无法读取，请在原应用确认登录后重新检测");
}

TEST_F(ImportedSubscriptionsTest, RegistrationsAreReadFromSettingsOrRefusedWhole) {
  // No settings.json exists yet. That counts as an empty list, not as an error.
  auto none = imported_accounts(data_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  const Registration r = register_api(api_login("u1", kNow + 3600));
  save_settings({r});
  auto found = find_imported_account(data_, r.id);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->identity, r.identity);
  auto missing = find_imported_account(data_, "chatgpt-api-import-none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "导入账号已移除，请重新选择账号");

  // An api registration needs its clientId. One damaged record makes the whole list unreadable, so
  // accounts are not silently dropped from it.
  json broken = serialize_registration(r);
  broken.erase("clientId");
  write_file(data_ / "settings.json", json{{"importedSubscriptionAccounts", {broken}}}.dump());
  // An unexpected success becomes an empty string here and fails the comparison, so both readers
  // must refuse with the same message.
  for (auto out :
       {imported_accounts(data_).ok() ? std::string() : imported_accounts(data_).error(),
        find_imported_account(data_, r.id).ok() ? std::string() : find_imported_account(data_, r.id).error()})
    EXPECT_EQ(out, "导入账号记录无法读取，请修复设置后重试");
}

TEST_F(ImportedSubscriptionsTest, SnapshotListsImportedApiLoginsAndTheirConnectionRecord) {
  const Registration r = register_api(api_login("u1", kNow + 3600));
  save_settings({r});
  SubscriptionStores stores(make_service_clients(true));
  stores.test_run = true;
  // Points the service endpoints at the local machine, so a request made by mistake would not
  // reach the real service.
  stores.endpoints = subscription_endpoints(std::string("http://127.0.0.1:1"));
  stores.data_root = data_;
  stores.codex_home = dir("codex");
  stores.claude_homes = dir("claude-homes");
  // Stores and routing share the fixed clock. The login expires at kNow + 3600, and against the
  // real time its state would depend on the day the test runs.
  stores.now_seconds = [] { return kNow; };
  SignInFlows flows;
  RoutingState routing([] { return kNow; });

  auto snap = subscription_accounts_snapshot(stores, flows, routing, false);
  ASSERT_TRUE(snap.ok()) << snap.error();
  ASSERT_EQ((*snap)["accounts"].size(), 1u);
  EXPECT_EQ((*snap)["accounts"][0]["id"], r.id);
  EXPECT_EQ((*snap)["accounts"][0]["status"], "connected");

  // The same login already listed by the vault is not listed twice.
  Account same;
  // Subject, email and ChatGPT account id are the three inputs of the account key. With all three
  // equal to those of the imported login, both entries have the same key.
  same.id = "acct-1";
  same.subject = "u1";
  same.email = "u1@example.com";
  same.chatgpt_account_id = "org-u1";
  same.refresh = "refresh";
  stores.vault.accounts.push_back(same);
  // One entry remains and it is the vault's: on a duplicate the imported login gives way.
  snap = subscription_accounts_snapshot(stores, flows, routing, false);
  ASSERT_TRUE(snap.ok());
  ASSERT_EQ((*snap)["accounts"].size(), 1u);
  EXPECT_EQ((*snap)["accounts"][0]["id"], "acct-1");

  // The imported id still resolves to a provider although the snapshot now lists the vault account
  // in its place, so a selection saved earlier keeps working. The display name comes from the
  // registration's label, the account label from its email.
  auto provider = subscription_provider(stores, r.id);
  ASSERT_TRUE(provider.ok()) << provider.error();
  EXPECT_EQ(provider->id, "subscription-" + r.id);
  EXPECT_EQ(provider->display_name, "Ann");
  EXPECT_EQ(provider->account_label, "u1@example.com");
  EXPECT_EQ(provider->adapter, "responses");
  EXPECT_EQ(provider->codex_api_format, "responses");
  EXPECT_EQ(provider->subscription_account_id, r.id);

  // Cleared first, so that a step found afterwards can only come from the install call.
  stores.vendor_steps = {};
  install_imported_steps(stores);
  ASSERT_TRUE(static_cast<bool>(stores.vendor_steps.imported));

  // A damaged registration list fails the snapshot with its message.
  write_file(data_ / "settings.json", json{{"importedSubscriptionAccounts", "x"}}.dump());
  snap = subscription_accounts_snapshot(stores, flows, routing, false);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error(), "导入账号记录无法读取，请修复设置后重试");
}

TEST_F(ImportedSubscriptionsTest, ImportedOfficialLoginsResolveThroughTheirSource) {
  // This source is the login document itself, not an array of agent entries like agents.json.
  const fs::path source = dir("source") / "auth.json";
  const json login = codex_login("org-9");
  write_file(source, login.dump());
  auto r = imported_identity(source.string(), "codex", nullptr, login);
  ASSERT_TRUE(r.ok()) << r.error();
  r->agent = "auth-file";
  save_settings({*r});
  SubscriptionStores stores(make_service_clients(true));
  stores.data_root = data_;
  stores.codex_home = dir("codex");
  stores.now_seconds = [] { return kNow; };

  auto resolved = official_account_login(stores, r->id);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  // The login is read from the source file and comes back whole; settings.json holds just the
  // registration.
  EXPECT_EQ(*resolved, login);
  const json view = official_accounts_view(stores, nullptr, false);
  ASSERT_EQ(view["accounts"].size(), 1u);
  EXPECT_EQ(view["accounts"][0]["id"], r->id);
  EXPECT_EQ(view["accounts"][0]["importedLogin"], true);

  // The same path now holds another account's login, complete and unexpired. Resolving compares
  // the identity on each use, so the registration does not quietly follow the file to the new
  // account.
  write_file(source, codex_login("org-other").dump());
  auto changed = official_account_login(stores, r->id);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), kImportedAccountSwitched);
}

}  // namespace
}  // namespace tessary::accounts
