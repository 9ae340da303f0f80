// The accounts snapshot over stores holding one account of each kind.
#include "accounts/accounts_snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "base/json_text.hpp"
#include "support/fixed_clock.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;
using tessary::testing::write_file;

using tessary::testing::kNow;

// Fills a set of stores with fixed accounts and checks the JSON that
// subscription_accounts_snapshot builds from them, and the provider records made by
// subscription_provider. Tests change the settings file, the sign-in flows or the routing state
// and then take a new snapshot, so changes add up within one test. Locks on flows and routing are
// held in short blocks that end before the snapshot is taken. The clock stands still at kNow, so a
// test sets an age through the stored times.
class AccountsSnapshotTest : public tessary::testing::TempHome {
 protected:
  // The base SetUp runs first, since the directories below are made in the temporary home.
  // Endpoints point at the local machine, which keeps the tests off the real services.
  void SetUp() override {
    TempHome::SetUp();
    stores_ = std::make_unique<SubscriptionStores>(make_service_clients(true));
    stores_->test_run = true;
    stores_->endpoints = subscription_endpoints(std::string("http://127.0.0.1:1"));
    stores_->data_root = dir("data");
    stores_->codex_home = dir("codex");
    stores_->claude_homes = dir("claude-homes");
    stores_->now_seconds = [] { return kNow; };
    Account chatgpt;
    chatgpt.id = "acct-chatgpt";
    chatgpt.label = "ChatGPT";
    chatgpt.email = "c@example.com";
    chatgpt.client_id = "client";
    chatgpt.refresh = "refresh";
    chatgpt.expires = kNow + 3600;
    stores_->vault.accounts.push_back(chatgpt);
    // Copied from the listed account so that, apart from the id, the missing refresh token is the
    // only difference that can keep it out of the snapshot.
    Account signed_out = chatgpt;
    signed_out.id = "acct-gone";
    signed_out.refresh.clear();  // no refresh token: not listed
    stores_->vault.accounts.push_back(signed_out);
    stores_->official.value.entries.push_back(
        {"official-chatgpt-one", json{{"tokens", {{"access_token", "oa"}, {"account_id", "org-1"}}}}});
    stores_->grok.value.push_back({"grok-0123456789abcdef", "Grok", "g@example.com"});
    stores_->claude.value.push_back({"claude-subscription-one", "Claude", "cl@example.com", "one", false});
    copilot_accounts::Account copilot;
    copilot.id = "copilot-one";
    copilot.label = "Copilot";
    copilot.login = "octo";
    copilot.github = "gh";
    copilot.api = "http://127.0.0.1:1/copilot";
    stores_->copilot.value.push_back(copilot);
    // The expiry here is in milliseconds, hence the factor of 1000; the ChatGPT account above uses
    // seconds.
    stores_->cursor.value.push_back({"cursor-one", "Cursor", "cu@example.com", "token", (kNow + 3600) * 1000, false});
  }

  // A failed snapshot is recorded as a test failure and replaced by an empty object, so the helper
  // can still return a value.
  json snapshot() {
    auto out = subscription_accounts_snapshot(*stores_, flows_, routing_, false);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? *out : json::object();
  }
  static std::vector<std::string> ids(const json &snap) {
    std::vector<std::string> out;
    for (const json &a : snap["accounts"]) out.push_back(a["id"].get<std::string>());
    return out;
  }
  // Returns JSON null for an id that is not listed, which is how the tests below check that an
  // account is hidden.
  static json account(const json &snap, const std::string &id) {
    for (const json &a : snap["accounts"])
      if (a["id"] == id) return a;
    return nullptr;
  }

  std::unique_ptr<SubscriptionStores> stores_;
  SignInFlows flows_;
  RoutingState routing_{[] { return kNow; }};
};

TEST_F(AccountsSnapshotTest, ListsEveryKindInVendorOrderWithDefaultPolicies) {
  {
    std::lock_guard lock(routing_.mutex);
    // The snapshot takes its load figure from this map; an account without an entry, such as
    // cursor-one, is shown with 0.
    routing_.active_requests["grok-0123456789abcdef"] = 2;
  }
  const json snap = snapshot();
  // The vault's second account is absent, and the rest are grouped by kind in a set order.
  EXPECT_EQ(ids(snap), (std::vector<std::string>{"acct-chatgpt", "official-chatgpt-one", "grok-0123456789abcdef",
                                                 "claude-subscription-one", "copilot-one", "cursor-one"}));
  EXPECT_EQ(account(snap, "grok-0123456789abcdef")["activeRequests"], 2);
  EXPECT_EQ(account(snap, "cursor-one")["activeRequests"], 0);
  EXPECT_EQ(snap["officialLoginInstalled"], false);
  EXPECT_TRUE(snap["grokInstalled"].is_boolean());
  EXPECT_TRUE(snap["claudeInstalled"].is_boolean());
  // Writing the policy out and parsing it again gives plain json to compare with, whatever JSON
  // type serialize_policy returns.
  const json expected =
      json::parse(subscription_routing::serialize_policy(subscription_routing::default_policy()).dump());
  // The count together with the six lookups below rules out any further kind.
  ASSERT_EQ(snap["routing"].size(), 6u);
  for (const char *kind : {"chatgpt", "chatgpt-official", "claude", "grok", "copilot", "cursor"})
    EXPECT_EQ(snap["routing"][kind], expected) << kind;
}

TEST_F(AccountsSnapshotTest, RemovedAccountIsHiddenUnlessAConnectionNamesIt) {
  // Taken from a snapshot before the settings file exists, because the account is hidden once the
  // removal is written.
  const std::string chatgpt_key = account(snapshot(), "acct-chatgpt")["accountKey"];
  // A removal applies when its key equals the account's own or is empty, in which case the id
  // alone decides. So acct-chatgpt and copilot-one disappear, while cursor-one stays because its
  // key differs. The Claude entry would match too, but the connection below names that account.
  json settings = {
      {"removedSubscriptionAccounts",
       {{{"id", "acct-chatgpt"}, {"accountKey", chatgpt_key}, {"flowId", nullptr}},
        {{"id", "cursor-one"}, {"accountKey", "other-key"}, {"flowId", nullptr}},
        {{"id", "copilot-one"}, {"accountKey", ""}, {"flowId", nullptr}},
        {{"id", "claude-subscription-one"}, {"accountKey", ""}, {"flowId", nullptr}}}},
      {"connections", {{{"id", "conn"}, {"name", "C"}, {"subscriptionAccountId", "claude-subscription-one"}}}}};
  write_file(stores_->data_root / "settings.json", settings.dump(2));
  const json snap = snapshot();
  EXPECT_TRUE(account(snap, "acct-chatgpt").is_null());
  EXPECT_TRUE(account(snap, "copilot-one").is_null());
  EXPECT_FALSE(account(snap, "cursor-one").is_null());               // another account key: not this login
  EXPECT_FALSE(account(snap, "claude-subscription-one").is_null());  // still named by a connection
}

// One reading and whether the snapshot shows it. A resets_at of 0 stands for no known reset.
struct QuotaCase {
  const char *name;
  std::string id;
  std::uint64_t checked_at;
  std::uint64_t resets_at;
  bool shown;
};

TEST_F(AccountsSnapshotTest, QuotaReadingIsShownOnlyWhileFresh) {
  // The limits match the router's: 299 seconds is fresh, 300 is not, and a reset equal to now
  // voids the reading. The last row is only 10 seconds old, yet it stays hidden because an
  // official account also needs a cached usage document.
  const std::vector<QuotaCase> cases = {
      {"299 s old", "acct-chatgpt", kNow - 299, 0, true},
      {"300 s old", "acct-chatgpt", kNow - 300, 0, false},
      {"reset passed", "cursor-one", kNow - 10, kNow, false},
      {"reset ahead", "cursor-one", kNow - 10, kNow + 60, true},
      {"official without fresh usage", "official-chatgpt-one", kNow - 10, 0, false},
  };
  for (const QuotaCase &c : cases) {
    {
      std::lock_guard lock(routing_.mutex);
      // Cleared so that the reading of the row before does not remain on another account.
      routing_.quotas.clear();
      routing_.quotas[c.id] = Quota{42, c.resets_at, c.checked_at};
    }
    const json entry = account(snapshot(), c.id);
    EXPECT_EQ(entry.contains("quota"), c.shown) << c.name;
    if (c.shown) {
      EXPECT_EQ(entry["quota"]["remainingPercent"], 42) << c.name;
    }
  }
}

TEST_F(AccountsSnapshotTest, OfficialQuotaNeedsAFreshUsageDocumentOfTheSameLogin) {
  const std::string key = account(snapshot(), "official-chatgpt-one")["accountKey"];
  // An empty key would make the comparison of logins below meaningless, so the test stops here.
  ASSERT_FALSE(key.empty());
  struct Case {
    const char *name;
    json document;
    bool shown;
  };
  // The document must carry this login's key, be under 300 seconds old and not be dated after now.
  // It also fails once one of its windows has reached its reset, however recent the check.
  const std::vector<Case> cases = {
      {"fresh", {{"accountKey", key}, {"checkedAt", kNow - 10}}, true},
      {"other login", {{"accountKey", "other"}, {"checkedAt", kNow - 10}}, false},
      {"300 s old", {{"accountKey", key}, {"checkedAt", kNow - 300}}, false},
      {"from the future", {{"accountKey", key}, {"checkedAt", kNow + 1}}, false},
      {"window reset", {{"accountKey", key}, {"checkedAt", kNow - 10}, {"windows", {{{"resetsAt", kNow}}}}}, false},
  };
  for (const Case &c : cases) {
    {
      std::lock_guard lock(routing_.mutex);
      // The reading itself is valid in each row, so only the document can change the result.
      routing_.quotas["official-chatgpt-one"] = Quota{50, 0, kNow - 10};
      routing_.cached_usage["official-chatgpt-one"] = c.document;
    }
    const json entry = account(snapshot(), "official-chatgpt-one");
    EXPECT_EQ(entry.contains("quota"), c.shown) << c.name;
    // The details are held back together with the figure, so a document from another login is not
    // shown either.
    EXPECT_EQ(entry.contains("quotaDetails"), c.shown) << c.name;
  }
}

TEST_F(AccountsSnapshotTest, OnlyAFutureCooldownAndKnownErrorsAreShown) {
  {
    std::lock_guard lock(routing_.mutex);
    // The stored reason is passed through as the routing status, so its text is what the
    // snapshot's reader gets.
    routing_.cooldowns["acct-chatgpt"] = {kNow + 30, std::string(kCooldownQuota)};
    // Ended a second ago but still in the map: the snapshot must check the time and cannot rely on
    // the entry being absent.
    routing_.cooldowns["cursor-one"] = {kNow - 1, std::string(kCooldownRateLimited)};
    routing_.quota_errors["copilot-one"] = "usage unreadable";
    // The document is shown as the quota details, and its "cached" mark also appears on the
    // account as quotaCached. No quota reading is needed for this kind.
    routing_.cached_usage["grok-0123456789abcdef"] = {{"checkedAt", kNow}, {"cached", true}};
  }
  const json snap = snapshot();
  EXPECT_EQ(account(snap, "acct-chatgpt")["cooldownUntil"], kNow + 30);
  EXPECT_EQ(account(snap, "acct-chatgpt")["routingStatus"], kCooldownQuota);
  EXPECT_FALSE(account(snap, "cursor-one").contains("cooldownUntil"));
  EXPECT_FALSE(account(snap, "cursor-one").contains("routingStatus"));
  EXPECT_EQ(account(snap, "copilot-one")["quotaError"], "usage unreadable");
  EXPECT_EQ(account(snap, "grok-0123456789abcdef")["quotaCached"], true);
  EXPECT_EQ(account(snap, "grok-0123456789abcdef")["quotaDetails"]["checkedAt"], kNow);
}

TEST_F(AccountsSnapshotTest, FlowIsTheOneOfTheSignInBegunLast) {
  EXPECT_TRUE(snapshot()["flow"].is_null());
  // With no sign-in flow in memory, the failure kept in the vault is shown as a failed ChatGPT
  // flow.
  stores_->vault.last_login_failure = LoginFailure{"flow-old", "denied", kNow - 5};
  EXPECT_EQ(snapshot()["flow"],
            (json{{"id", "flow-old"}, {"platform", "chatgpt"}, {"status", "failed"}, {"error", "denied"}}));
  SignInFlow chatgpt;
  chatgpt.id = "flow-1";
  chatgpt.status = "complete";
  chatgpt.account_id = "acct-chatgpt";
  SignInFlow cursor;
  cursor.id = "flow-2";
  cursor.status = "waiting";
  {
    std::lock_guard lock(flows_.mutex);
    flows_.by_kind["chatgpt"] = chatgpt;
    flows_.by_kind["cursor"] = cursor;
    // This field picks the flow to show: both kinds have one, and the finished ChatGPT flow is
    // shown although the Cursor one is still waiting.
    flows_.last_kind = "chatgpt";
  }
  // The vault still holds the old failure, but a flow in memory takes its place. The account id is
  // included because this flow has one.
  EXPECT_EQ(snapshot()["flow"], (json{{"id", "flow-1"},
                                      {"platform", "chatgpt"},
                                      {"status", "complete"},
                                      {"error", ""},
                                      {"accountId", "acct-chatgpt"}}));
  // The user removed the account this sign-in completed: the flow is not shown again.
  write_file(
      stores_->data_root / "settings.json",
      json{{"removedSubscriptionAccounts", {{{"id", "acct-chatgpt"}, {"accountKey", ""}, {"flowId", "flow-1"}}}}}.dump(
          2));
  // The removal entry names flow-1 as well as the account, which ties it to this very sign-in.
  EXPECT_TRUE(snapshot()["flow"].is_null());
  {
    std::lock_guard lock(flows_.mutex);
    flows_.last_kind = "cursor";
  }
  // The removal concerned flow-1 only, so the Cursor flow appears as soon as it is the last begun.
  EXPECT_EQ(snapshot()["flow"]["id"], "flow-2");
}

TEST_F(AccountsSnapshotTest, ProviderRecordFollowsTheAccountKind) {
  struct Case {
    // The expected label is the account's email, except for Copilot, which has a login name
    // instead.
    std::string id;
    std::string adapter, format, display, label;
  };
  for (const Case &c :
       std::vector<Case>{{"acct-chatgpt", "responses", "responses", "ChatGPT", "c@example.com"},
                         {"cursor-one", "chat-completions", "chat-completions", "Cursor", "cu@example.com"},
                         {"claude-subscription-one", "anthropic-messages", "responses", "Claude", "cl@example.com"},
                         {"copilot-one", "auto", "chat", "Copilot", "octo"},
                         {"grok-0123456789abcdef", "responses", "responses", "Grok", "g@example.com"}}) {
    auto p = subscription_provider(*stores_, c.id);
    ASSERT_TRUE(p.ok()) << c.id << ": " << p.error();
    EXPECT_EQ(p->id, "subscription-" + c.id);
    EXPECT_EQ(p->codex_provider_id, "tessary");
    EXPECT_EQ(p->provider_preset, "auto");
    EXPECT_EQ(p->subscription_account_id, c.id);
    EXPECT_EQ(p->adapter, c.adapter) << c.id;
    EXPECT_EQ(p->codex_api_format, c.format) << c.id;
    EXPECT_EQ(p->display_name, c.display) << c.id;
    EXPECT_EQ(p->account_label, c.label) << c.id;
    // The record carries no credential for any kind; the account is referred to by its id.
    EXPECT_TRUE(p->bearer_token.empty());
    EXPECT_FALSE(p->base_url.empty()) << c.id;
  }
  // The address comes from the configured endpoints for ChatGPT, but from the account's own api
  // field for Copilot.
  EXPECT_EQ(subscription_provider(*stores_, "acct-chatgpt")->base_url, stores_->endpoints.openai_api);
  EXPECT_EQ(subscription_provider(*stores_, "copilot-one")->base_url, "http://127.0.0.1:1/copilot");
  // The prefix of an unknown id chooses the message, so the user is told which kind of account is
  // missing. An id such as acct-none gets the general one.
  for (const auto &[id, message] :
       std::vector<std::pair<std::string, std::string>>{{"cursor-none", kCursorAccountMissing},
                                                        {"claude-subscription-none", kClaudeAccountMissing},
                                                        {"copilot-none", kCopilotAccountMissing},
                                                        {"grok-none", kGrokAccountMissing},
                                                        {"acct-none", kSubscriptionAccountMissing}}) {
    auto p = subscription_provider(*stores_, id);
    ASSERT_FALSE(p.ok()) << id;
    EXPECT_EQ(p.error(), message);
  }
}

}  // namespace
}  // namespace tessary::accounts
