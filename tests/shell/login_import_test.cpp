// Logins kept by other tools, imported through the real executable's headless runner:
// a tool's agent list and Codex's own login file inside the isolated root, previewed,
// registered, then found again as already there and listed among the accounts.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "support/rpc_session.hpp"
#include "support/test_home.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// An unsigned token with these claims; the accounts layer reads the claims only.
std::string token(const json &claims) {
  // Three parts joined by dots, as in a JWT: header and claims in base64url, then a fixed text in
  // the place of a signature.
  return base::encode_base64url(R"({"alg":"none"})") + "." + base::encode_base64url(claims.dump()) + ".sig";
}

// The access value starts with "access-", the text the tests later search for to show that no
// login leaks into a preview or the settings. The expiry is the only thing that sets one user's
// login apart in kind from another's.
json api_login(const std::string &subject, const std::string &expires) {
  return {{"idToken", token({{"sub", subject}, {"email", subject + "@example.com"}, {"name", "Api " + subject}})},
          {"access", "access-" + subject},
          {"expires", expires},
          {"scopes", json::array({"chatgpt.tokens.use.direct"})},
          {"clientId", "app_test"}};
}

// The item of `source` whose name is `name`.
json item_named(const json &preview, const std::string &source, const std::string &name) {
  for (const json &s : base::json_member_or_null(preview, "sources"))
    if (base::json_member_or_null(s, "source") == source)
      for (const json &item : base::json_member_or_null(s, "items"))
        if (base::json_member_or_null(item, "name") == name) return item;
  // Records the failure without ending the test, and prints the whole preview so that a renamed or
  // missing item can be seen.
  ADD_FAILURE() << "no item " << name << " of " << source << " in " << preview.dump(2);
  return json::object();
}

// The object anywhere in `value` whose "id" is `id`.
const json *find_id(const json &value, const std::string &id) {
  // An object is tested before its members, so the outermost match on a path wins. The pointer
  // leads into `value`, which must outlive it.
  if (value.is_object() && base::json_member_or_null(value, "id") == id) return &value;
  // Arrays and objects are both walked, and for an object the loop visits the member values. Plain
  // values end the descent.
  if (value.is_structured())
    for (const json &inner : value)
      if (const json *found = find_id(inner, id)) return found;
  return nullptr;
}

// Each test gets a root with two login files and a running session on it. The files are written
// before the session starts, and the session is ended before the base class tears the home down.
class LoginImport : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Done before the session's environment is built, so an environment taken from this process
    // names no display.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    root_ = dir("root");
    // The marker presents the root as one that was already used for isolated runs.
    write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
    agents_ = root_ / "tools" / "agents" / "logins.json";
    auth_ = root_ / "tools" / "codex" / "auth.json";
    // Three records for three outcomes: ada's login runs until 2099 and is new, bob's ended in
    // 2001 and needs a login, and the third has an empty login and is unsupported.
    write_file(
        agents_,
        json::array({
                        {{"agent", "chatgpt-api"},
                         {"id", "rec-1"},
                         {"user", "ada"},
                         {"auth", api_login("ada", "2099-01-01T00:00:00Z")}},
                        {{"agent", "chatgpt-api"},
                         {"id", "rec-2"},
                         {"user", "bob"},
                         {"auth", api_login("bob", "2001-01-01T00:00:00Z")}},
                        {{"agent", "chatgpt-api"}, {"id", "rec-3"}, {"user", "nobody"}, {"auth", json::object()}},
                    })
            .dump());
    // The account id appears in the claims here and again beside the tokens below, with the same
    // value in both places.
    const json claims = {{"sub", "user-c"},
                         {"email", "cy@example.com"},
                         {"name", "Cy"},
                         {"https://api.openai.com/auth", {{"chatgpt_account_id", "acct-c"}}}};
    write_file(auth_,
               json{{"auth_mode", "chatgpt"},
                    {"tokens", {{"id_token", token(claims)}, {"access_token", "access-c"}, {"account_id", "acct-c"}}}}
                   .dump());
    rpc_ = std::make_unique<testing::RpcSession>(root_, testing::isolated_runner_environment(home()));
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(rpc_->started().ok()) << rpc_->started().error();
  }
  void TearDown() override {
    // The pointer is null when SetUp ended before the session was made.
    if (rpc_) rpc_->finish();
    rpc_.reset();
    TempHome::TearDown();
  }

  // Preview and import are given this same list. Its order matters to the checks: the agent list
  // comes first, so it is source 0 in the preview and its account is the first one added.
  json sources() const {
    return json::array({{{"source", "vudozi-accounts"}, {"path", agents_.string()}},
                        {{"source", "codex-auth"}, {"path", auth_.string()}}});
  }
  json preview() {
    auto answer = rpc_->result("previewConfigurationImport", json::array({{{"sources", sources()}}}));
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    // A failed call is already recorded, and the caller gets an empty object instead of an answer.
    return answer.ok() ? *answer : json::object();
  }

  fs::path root_, agents_, auth_;
  // Held by pointer so that a test can end one session and start another on the same root.
  std::unique_ptr<testing::RpcSession> rpc_;
};

TEST_F(LoginImport, LoginsOfOtherToolsAreRegisteredOnceAndListedAsAccounts) {
  const json shown = preview();
  const std::string reuse = "复用来源登录，原应用继续负责续期；移除仅解除关联";
  const json ada = item_named(shown, "vudozi-accounts", "Api ada");
  const json bob = item_named(shown, "vudozi-accounts", "Api bob");
  const json cy = item_named(shown, "codex-auth", "Cy");
  EXPECT_EQ(ada["status"], "new") << ada.dump();
  EXPECT_EQ(ada["reason"], reuse);
  EXPECT_EQ(ada["accountKind"], "chatgpt");
  EXPECT_EQ(bob["status"], "needs-login") << bob.dump();
  EXPECT_EQ(bob["reason"], "来源授权已过期，请在原应用刷新登录后重新检测");
  // This login file carries no expiry member, and the login still counts as new.
  EXPECT_EQ(cy["status"], "new") << cy.dump();
  EXPECT_EQ(cy["accountKind"], "chatgpt-official");
  // A login without who it belongs to cannot be reused.
  const json &listed = shown["sources"][0]["items"];
  // Stops here if the count is off, because the lines below read the third item by its index.
  ASSERT_EQ(listed.size(), 3u) << shown.dump(2);
  EXPECT_EQ(listed[2]["status"], "unsupported");
  EXPECT_EQ(listed[2]["reason"], "账号身份信息不完整，请在来源应用重新登录");
  // Nothing of a login is shown.
  EXPECT_EQ(shown.dump().find("access-"), std::string::npos);

  // Kept to compare with the backup: equal bytes show that the backup holds the settings from
  // before the import.
  const std::string settings_before = read_file(root_ / "settings.json");
  // The digest and the fingerprints are handed back as the preview gave them. Only ada and Cy are
  // chosen, so bob must not turn up among the added accounts.
  auto imported = rpc_->result("importConfigurations",
                               json::array({{{"sources", sources()},
                                             {"targetDigest", shown["targetDigest"]},
                                             {"fingerprints", json::array({ada["fingerprint"], cy["fingerprint"]})}}}));
  ASSERT_TRUE(imported.ok()) << imported.error();
  const json &added = (*imported)["addedAccounts"];
  ASSERT_EQ(added.size(), 2u) << imported->dump(2);
  const std::string api_id = added[0];
  const std::string official_id = added[1];
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the id
  // begins with this prefix.
  EXPECT_EQ(api_id.rfind("chatgpt-api-import-", 0), 0u) << api_id;
  EXPECT_EQ(official_id.rfind("official-chatgpt-import-", 0), 0u) << official_id;
  // Imported logins are reported under addedAccounts, and this other list stays empty.
  EXPECT_EQ((*imported)["added"], json::array());
  ASSERT_TRUE((*imported)["backupPath"].is_string());
  EXPECT_EQ(read_file((*imported)["backupPath"].get<std::string>()), settings_before);

  // The settings keep where each login lives, never the login itself, and one
  // connection per account.
  const std::string settings_text = read_file(root_ / "settings.json");
  EXPECT_EQ(settings_text.find("access-"), std::string::npos);
  const json settings = base::try_parse_json(settings_text).value_or(json::object());
  const json &records = settings["importedSubscriptionAccounts"];
  ASSERT_EQ(records.size(), 2u) << settings.dump(2);
  EXPECT_EQ(records[0]["path"], agents_.string());
  EXPECT_EQ(records[0]["agent"], "chatgpt-api");
  // A record from the agent list is found again by its id within that file, so the file's path
  // alone would not be enough.
  EXPECT_EQ(records[0]["recordId"], "rec-1");
  EXPECT_EQ(records[1]["path"], auth_.string());
  EXPECT_EQ(records[1]["agent"], "auth-file");
  for (const std::string &id : {api_id, official_id}) {
    // The connection's id is the account's id with "subscription-" in front, and the connection
    // also names the account in a member of its own.
    const json *connection = find_id(settings["connections"], "subscription-" + id);
    ASSERT_NE(connection, nullptr) << id << settings.dump(2);
    EXPECT_EQ(base::json_member_or_null(*connection, "subscriptionAccountId"), id);
  }

  // Both are accounts now, reading their logins where the other tools keep them.
  auto accounts = rpc_->result("getSubscriptionAccounts");
  ASSERT_TRUE(accounts.ok()) << accounts.error();
  for (const std::string &id : {api_id, official_id}) {
    const json *account = find_id(*accounts, id);
    ASSERT_NE(account, nullptr) << id << accounts->dump(2);
    EXPECT_EQ(base::json_member_or_null(*account, "status"), "connected") << account->dump();
    EXPECT_EQ(base::json_member_or_null(*account, "importedLogin"), true) << account->dump();
  }

  // Shown again, they are already there, and choosing them again writes nothing.
  const json again = preview();
  for (const char *name : {"Api ada", "Cy"}) {
    // The name is compared as a std::string, since comparing two character pointers would compare
    // addresses and not text.
    const json item = item_named(again, name == std::string("Cy") ? "codex-auth" : "vudozi-accounts", name);
    EXPECT_EQ(item["status"], "existing") << item.dump();
    EXPECT_EQ(item["reason"], "已在 Tessary 中复用此登录");
  }
  // Read after the second preview, so the comparison at the end covers the repeated import alone.
  const std::string settings_after = read_file(root_ / "settings.json");
  auto repeated = rpc_->result(
      "importConfigurations",
      json::array({{{"sources", sources()},
                    {"targetDigest", again["targetDigest"]},
                    {"fingerprints", json::array({item_named(again, "codex-auth", "Cy")["fingerprint"]})}}}));
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  // Choosing a login that is already there succeeds as a call but adds nothing, makes no backup
  // and leaves the settings byte for byte the same.
  EXPECT_EQ((*repeated)["addedAccounts"], json::array());
  EXPECT_EQ((*repeated)["backupPath"], nullptr);
  EXPECT_EQ(read_file(root_ / "settings.json"), settings_after);
}

// A login that needs renewing can still be registered: it shows as signed out until the
// other tool renews it. Records that no longer read refuse the import and keep the file.
TEST_F(LoginImport, LoginNeedingRenewalIsRegisteredAndUnreadableRecordsRefuse) {
  const json shown = preview();
  const json bob = item_named(shown, "vudozi-accounts", "Api bob");
  ASSERT_EQ(bob["status"], "needs-login");

  json settings = base::try_parse_json(read_file(root_ / "settings.json")).value_or(json::object());
  // A string where the list of records belongs makes the records unreadable while the file as a
  // whole stays valid JSON.
  settings["importedSubscriptionAccounts"] = "broken";
  write_file(root_ / "settings.json", settings.dump(2));
  // The first process has to end before a new one starts on the same root; the new one then meets
  // the changed settings from its start.
  ASSERT_EQ(rpc_->finish(), 0);
  rpc_ = std::make_unique<testing::RpcSession>(root_, testing::isolated_runner_environment(home()));
  ASSERT_TRUE(rpc_->started().ok());
  const json broken = preview();
  // Read after the restart and the preview, so whatever those may write is not taken for a change
  // made by the refused import.
  const std::string kept = read_file(root_ / "settings.json");
  EXPECT_EQ(
      rpc_->error("importConfigurations",
                  json::array({{{"sources", sources()},
                                {"targetDigest", broken["targetDigest"]},
                                {"fingerprints",
                                 json::array({item_named(broken, "vudozi-accounts", "Api bob")["fingerprint"]})}}})),
      "导入账号记录无法读取，原设置已保留");
  EXPECT_EQ(read_file(root_ / "settings.json"), kept);

  // The broken member is dropped from the test's own copy, which then replaces the file, so the
  // rest of the settings is as it was first read.
  settings.erase("importedSubscriptionAccounts");
  write_file(root_ / "settings.json", settings.dump(2));
  ASSERT_EQ(rpc_->finish(), 0);
  rpc_ = std::make_unique<testing::RpcSession>(root_, testing::isolated_runner_environment(home()));
  ASSERT_TRUE(rpc_->started().ok());
  // The import below needs a digest and a fingerprint that match the repaired settings, so both
  // come from a new preview.
  const json fresh = preview();
  auto imported = rpc_->result(
      "importConfigurations",
      json::array({{{"sources", sources()},
                    {"targetDigest", fresh["targetDigest"]},
                    {"fingerprints", json::array({item_named(fresh, "vudozi-accounts", "Api bob")["fingerprint"]})}}}));
  ASSERT_TRUE(imported.ok()) << imported.error();
  // Exactly one account was added, although the preview marks this login as needing renewal.
  ASSERT_EQ((*imported)["addedAccounts"].size(), 1u);
  auto accounts = rpc_->result("getSubscriptionAccounts");
  ASSERT_TRUE(accounts.ok()) << accounts.error();
  const json *account = find_id(*accounts, (*imported)["addedAccounts"][0].get<std::string>());
  ASSERT_NE(account, nullptr) << accounts->dump(2);
  EXPECT_EQ(base::json_member_or_null(*account, "status"), "signed-out");
  // The account carries the same text that the preview gives as the reason for an expired login.
  EXPECT_EQ(base::json_member_or_null(*account, "sourceError"), "来源授权已过期，请在原应用刷新登录后重新检测");
}

}  // namespace
}  // namespace tessary
