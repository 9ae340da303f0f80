/*
 * Pins down the data formats behind subscription accounts: timestamps, account keys, the saved
 * vault, the account list shown to callers and the routing policies, and which account ids may
 * hand out credentials. The functions are called directly on values built in the test; only the
 * vault test writes a file and so needs a temporary home. Many checks compare exact text, because
 * key order and layout are part of what must stay the same.
 */
#include "accounts/subscriptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/credentials.hpp"
#include "accounts/subscription_routing.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Whatever can't be read as a time gives 0, as do times before 1970, so 0 can't be told from the
// epoch itself. Offsets are subtracted: 01:01:00+01:00 is 00:01:00 UTC, which is 60, and 10:00 at
// -02:30 is 12:30 UTC. Fractions in a date are cut off, but a JSON float is refused even when
// whole, as 60.0 shows. The 20-digit text is too large for 64 bits and gives 0 instead of
// wrapping.
TEST(JsonTimestamp, ReadsIntegersDecimalTextAndRfc3339) {
  const struct {
    json value;
    std::uint64_t seconds;
  } cases[] = {
      {1700000000, 1700000000},
      {"1700000000", 1700000000},
      {0, 0},
      {"0", 0},
      {"1970-01-01T00:01:00Z", 60},
      {"1970-01-01t00:01:00z", 60},
      {"1970-01-01 00:01:00Z", 60},
      {"1970-01-01T00:01:00.999Z", 60},
      {"1970-01-01T01:01:00+01:00", 60},
      {"2024-05-01T10:00:00-02:30", 1714566600},
      {"1969-12-31T23:59:00Z", 0},
      {"1900-01-01T00:00:00Z", 0},
      {-5, 0},
      {"-5", 0},
      {60.5, 0},
      {60.0, 0},
      {true, 0},
      {"soon", 0},
      {"", 0},
      {" 60", 0},
      {"60s", 0},
      {"99999999999999999999", 0},
      {nullptr, 0},
      {json::array({60}), 0},
      {json::object({{"at", 60}}), 0},
  };
  for (const auto &c : cases) EXPECT_EQ(json_timestamp(c.value), c.seconds) << c.value.dump();
}

// The fixed hash pins the prefix, the order of the parts and the separator; changing one of them
// would give existing accounts new keys. Without separators, ab with c and a with bc would both be
// hashed as abc.
TEST(AccountKey, IsTheHashOfTheNulSeparatedIdentity) {
  // sha256("api\0sub-1\0a@example.com\0acct-9")
  EXPECT_EQ(account_key("sub-1", "a@example.com", "acct-9"),
            "03b7ec978ff1fef30e11b72de29fe1754b1e8d484f777f7f9edd3599cb6270b0");
  // The separators keep shifted parts apart.
  EXPECT_NE(account_key("ab", "c", ""), account_key("a", "bc", ""));
}

// Accounts made here differ only in id, refresh token and login state. The identity is the same
// for all, so they also share one account key.
Account sample_account(std::string id, std::string refresh, bool needs_login) {
  Account a;
  a.id = std::move(id);
  a.label = "ChatGPT-1";
  a.subject = "sub-1";
  a.email = "a@example.com";
  a.client_id = "client";
  a.access = "at";
  a.refresh = std::move(refresh);
  a.id_token = "it";
  a.scopes = {"openid"};
  a.expires = 1700000000;
  a.earliest_refresh_at = 5;
  a.needs_login = needs_login;
  a.chatgpt_account_id = "acct-9";
  return a;
}

class VaultFile : public tessary::testing::TempHome {};

TEST_F(VaultFile, SavedInFieldOrderAndReadBackTheSame) {
  Vault vault = new_vault().value();
  vault.accounts.push_back(sample_account("A", "rt", false));
  const fs::path path = dir("data") / "subscription-accounts.json";
  ASSERT_TRUE(save_vault(path, vault).ok());
  const std::string text = tessary::testing::read_file(path);
  // Keys in the order of the record, not sorted; no failure member when there is none.
  EXPECT_LT(text.find("\"hostId\""), text.find("\"accounts\""));
  // In each of these pairs the alphabetical order would be the reverse, so a writer that sorts its
  // keys fails here.
  EXPECT_LT(text.find("\"refresh\""), text.find("\"idToken\""));
  EXPECT_LT(text.find("\"needsLogin\""), text.find("\"chatgptAccountId\""));
  EXPECT_EQ(text.find("lastLoginFailure"), std::string::npos);
  // The line break and two spaces pin the indented layout of the file.
  EXPECT_NE(text.find("\n  \"accounts\": ["), std::string::npos);

  auto back = parse_vault(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Parsing and rendering again gives the same bytes, so nothing is lost or reordered when a
  // loaded vault is saved.
  EXPECT_EQ(render_vault(*back), text);

  vault.last_login_failure = LoginFailure{"flow", "失败", 9};
  ASSERT_TRUE(save_vault(path, vault).ok());
  back = parse_vault(tessary::testing::read_file(path));
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->last_login_failure);
  EXPECT_EQ(back->last_login_failure->at, 9u);
  // Comparing as parsed JSON ignores key order, so only the names and values of the failure are
  // checked here.
  EXPECT_EQ(json::parse(tessary::testing::read_file(path))["lastLoginFailure"],
            json({{"at", 9}, {"error", "失败"}, {"id", "flow"}}));
}

TEST(ChatgptAccountsView, ListsAccountsWithARefreshTokenInStoredOrder) {
  Vault vault;
  // B has no refresh token and is left out. C has one but needs a new login, so it stays in the
  // list as signed-out.
  vault.accounts = {sample_account("A", "rt", false), sample_account("B", "", false), sample_account("C", "rt", true)};
  const json view = chatgpt_accounts_view(vault);
  ASSERT_EQ(view.size(), 2u);
  // The whole object is compared, so a further member, such as a token slipping into the view,
  // would fail the test.
  EXPECT_EQ(view[0], json({{"id", "A"},
                           {"label", "ChatGPT-1"},
                           {"email", "a@example.com"},
                           {"platform", "chatgpt"},
                           {"authKind", "api"},
                           {"accountKey", account_key("sub-1", "a@example.com", "acct-9")},
                           {"status", "connected"}}));
  EXPECT_EQ(view[1]["id"], "C");
  EXPECT_EQ(view[1]["status"], "signed-out");
}

TEST(RoutingPolicy, DefaultsAndFieldOrder) {
  const auto policy = subscription_routing::default_policy();
  EXPECT_EQ(policy.strategy, "exhaust");
  // Comparing the dumped text fixes the member order as well as the defaults.
  EXPECT_EQ(subscription_routing::serialize_policy(policy).dump(),
            R"({"strategy":"exhaust","fixedAccountId":"","excludedAccountIds":[],"accountOrder":[]})");
  auto read = subscription_routing::parse_policies(
      R"({"copilot": {"accountOrder": ["b", "a"], "unknown": 1, "fixedAccountId": "a"}})");
  ASSERT_TRUE(read.ok());
  const auto &copilot = read->at("copilot");
  // The file names no strategy, so the default fills in, and the unknown member is skipped. The
  // account order stays b, a as written and isn't sorted.
  EXPECT_EQ(copilot.strategy, "exhaust");
  EXPECT_EQ(copilot.fixed_account_id, "a");
  EXPECT_EQ(copilot.account_order, (std::vector<std::string>{"b", "a"}));
}

TEST(NativeAuth, CursorAndClaudeAccountsNeverHandOutCredentials) {
  // The refusals go by the start of the id: "cursor-abc" is refused but "cursor" without the
  // hyphen is not, and "claude-other" passes where "claude-subscription-1" doesn't. An empty id is
  // refused as well.
  const std::pair<const char *, bool> cases[] = {
      {"", false},
      {"cursor-abc", false},
      {"claude-subscription-1", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAA", true},
      {"official-chatgpt", true},
      {"official-chatgpt-flow", true},
      {"copilot-1", true},
      {"grok-0123", true},
      {"claude-other", true},
      {"cursor", true},
  };
  for (auto [id, want] : cases) EXPECT_EQ(supports_native_auth(id), want) << id;
}

}  // namespace
}  // namespace tessary::accounts
