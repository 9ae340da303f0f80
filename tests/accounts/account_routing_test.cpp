// The account router: selection order per strategy, cooldowns, quota classification.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/account_cooldowns.hpp"
#include "accounts/account_selection.hpp"
#include "accounts/routing_state.hpp"
#include "support/fixed_clock.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;
using subscription_routing::Policy;

using tessary::testing::kNow;

// Tests the account router by seeding a shared RoutingState, a policy map and a JSON snapshot,
// then asking for accounts. Most selection tests go through the fixture's select and order helpers
// and check both the chosen id and what the selection wrote back, such as rotation and affinity.
// The later tests drive the functions that feed the same state: cooldowns, stream events, quota
// readings, switch notices and refresh claims. Time comes from an injected clock, so limits are
// tested as exact second offsets from kNow.
json snapshot_of(const std::vector<std::pair<std::string, std::string>> &accounts) {
  json list = json::array();
  for (const auto &[id, status] : accounts) list.push_back({{"id", id}, {"status", status}, {"label", "L-" + id}});
  return {{"accounts", list}};
}

class RoutingTest : public ::testing::Test {
 protected:
  // Replaces the whole policy of the kind, so a test that changes a local Policy must call this
  // again. Ids such as A, B and C fall under "chatgpt", while "cursor-x" does not. Tests that skip
  // this call run on the router's default.
  void set_policy(Policy policy, const std::string &kind = "chatgpt") { policies_.value[kind] = std::move(policy); }
  // Returns only the account id. The lease is dropped on return, so the active request count goes
  // back down, but rotation, affinity and selection counts stay changed for the next call.
  Result<std::string> select(const std::string &session = "", const std::string &model = "",
                             const std::set<std::string> &tried = {}, const std::string &connection = "A") {
    auto lease = select_subscription_account(policies_, routing_, connection, snapshot_, session, model, tried);
    if (!lease.ok()) return std::move(lease).take_error();
    return lease->account_id();
  }
  // The order in which the router hands out accounts when each is tried in turn.
  std::vector<std::string> order(const std::string &model = "") {
    std::vector<std::string> out;
    std::set<std::string> tried;
    // Ends on the first error of any kind, so an empty result means that even the first selection
    // failed. Adding each pick to tried keeps the loop finite.
    while (true) {
      auto chosen = select("", model, tried);
      if (!chosen.ok()) return out;
      out.push_back(*chosen);
      tried.insert(*chosen);
    }
  }

  std::uint64_t now_ = kNow;
  RoutingPolicies policies_;
  // The clock lambda captures this and reads now_ on each call, so a test moves time by changing
  // now_. The state must not be used after the fixture is gone.
  std::shared_ptr<RoutingState> routing_ = std::make_shared<RoutingState>([this] { return now_; });
  json snapshot_ = snapshot_of({{"A", "connected"}, {"B", "connected"}, {"C", "connected"}});
};

using Strings = std::vector<std::string>;

TEST_F(RoutingTest, CandidatesFailingAnyTestAreSkipped) {
  // Accounts that drop out do so for different reasons: cursor-x is of another kind, B is signed
  // out, D is excluded, E is cooling down, and C and G depend on the model asked for.
  snapshot_ = snapshot_of({{"A", "connected"},
                           {"cursor-x", "connected"},
                           {"B", "signed-out"},
                           {"C", "connected"},
                           {"D", "connected"},
                           {"E", "connected"},
                           {"F", "connected"},
                           {"G", "connected"}});
  Policy policy;
  policy.excluded_account_ids = {"D"};
  set_policy(policy);
  // A cooldown holds while now is before its end: kNow + 1 still blocks E, while an end equal to
  // kNow frees F on the next line.
  routing_->cooldowns["E"] = Cooldown{kNow + 1, "暂时限流"};
  routing_->cooldowns["F"] = Cooldown{kNow, "暂时限流"};  // ended
  routing_->unsupported_models.insert({"C", "m1"});
  // A model list acts as an allow list: G serves m2 but not m1. F and C have no list and pass this
  // test, though C is barred from m1 by the entry above.
  routing_->account_models["G"] = {"m2"};
  routing_->account_models["A"] = {};  // the connection's own account passes the model test
  EXPECT_EQ(order("m1"), (Strings{"A", "F"}));
  EXPECT_EQ(order("m2"), (Strings{"A", "C", "F", "G"}));
  // With no model asked for, neither the unsupported pairs nor the model lists apply.
  EXPECT_EQ(order(), (Strings{"A", "C", "F", "G"}));
  EXPECT_EQ(select("", "", {"A", "C", "F", "G"}).error(), "此订阅暂无可用账号，请检查登录和套餐用量");
}

TEST_F(RoutingTest, FixedUsesOnlyItsAccountAndIgnoresExclusions) {
  Policy policy;
  policy.strategy = "fixed";
  set_policy(policy);
  // A fixed policy without an account id is an error; the router does not fall back to another
  // account.
  EXPECT_EQ(select().error(), "固定账号不可用，请重新登录或调整账号策略");
  policy.fixed_account_id = "B";
  policy.excluded_account_ids = {"B"};
  set_policy(policy);
  // The list stops at B: once B is tried there is no second choice, although A and C are
  // connected.
  EXPECT_EQ(order(), (Strings{"B"}));
  // The model filter does not apply to a fixed account.
  routing_->account_models["B"] = {"other"};
  EXPECT_EQ(select("", "m").value(), "B");
}

TEST_F(RoutingTest, ExhaustStaysOnTheCurrentAccountThenFollowsSnapshotOrder) {
  EXPECT_EQ(order(), (Strings{"A", "B", "C"}));
  // The key is the connection's account and the value is the account now serving it. C comes
  // first, and once it is tried the rest follow in snapshot order.
  routing_->current_account["A"] = "C";
  EXPECT_EQ(order(), (Strings{"C", "A", "B"}));
  Policy policy;
  // An explicit order outranks the current account: C is still current, yet B leads. A is not in
  // the list, so it comes after the listed accounts instead of being dropped.
  policy.account_order = {"B", "C"};
  set_policy(policy);
  EXPECT_EQ(order(), (Strings{"B", "C", "A"}));
}

TEST_F(RoutingTest, BalancedRotatesThroughTheOrderAndFollowsConversations) {
  Policy policy;
  policy.strategy = "balanced";
  policy.account_order = {"A", "B", "C"};
  set_policy(policy);
  // The pointer names the account chosen last, so the next pick is the one after it: B gives C,
  // then C wraps round to A.
  routing_->rotation["chatgpt"] = "B";
  EXPECT_EQ(select().value(), "C");
  EXPECT_EQ(select().value(), "A");
  EXPECT_EQ(routing_->rotation["chatgpt"], "A");
  // Affinity keys are the kind, a colon and the session. A conversation that is already bound gets
  // its account back without moving the rotation pointer, which stays at A.
  routing_->affinity["chatgpt:s1"] = Affinity{"B", kNow};
  EXPECT_EQ(select("s1").value(), "B");
  EXPECT_EQ(routing_->rotation["chatgpt"], "A");
  // A pointer at an account that is no candidate starts again at the front.
  EXPECT_EQ(select("", "", {"A"}).value(), "B");
  routing_->rotation["chatgpt"] = "gone";
  EXPECT_EQ(select().value(), "A");
}

TEST_F(RoutingTest, BalancedWithoutOrderPrefersTheLeastBusyThenTheLeastUsed) {
  Policy policy;
  policy.strategy = "balanced";
  set_policy(policy);
  snapshot_ = snapshot_of({{"A", "connected"}, {"B", "connected"}});
  {
    // The three leases stay alive until the block ends, and the tried sets force which account
    // each one takes: two on A, one on B.
    auto a1 = select_subscription_account(policies_, routing_, "A", snapshot_, "", "", {"B"});
    auto a2 = select_subscription_account(policies_, routing_, "A", snapshot_, "", "", {"B"});
    auto b1 = select_subscription_account(policies_, routing_, "A", snapshot_, "", "", {"A"});
    EXPECT_EQ(routing_->active_requests["A"], 2u);
    EXPECT_EQ(select().value(), "B");  // A serves two, B one
  }
  // Leaving the block dropped the leases. The selection counts remain, so from here usage decides
  // and not load.
  EXPECT_EQ(routing_->active_requests["A"], 0u);
  // Both idle: A was chosen twice, B twice now; then B again is more used.
  EXPECT_EQ(select().value(), "A");
  // The pick before raised A to three selections, so B with two is now the less used.
  EXPECT_EQ(select().value(), "B");
  routing_->selections.clear();
  EXPECT_EQ(select().value(), "A");  // a tie goes to snapshot order
}

TEST_F(RoutingTest, MostRemainingOrdersFreshReadingsFirst) {
  Policy policy;
  policy.strategy = "most-remaining";
  set_policy(policy);
  routing_->quotas["A"] = Quota{40, 0, kNow};
  // At 299 seconds the reading is still fresh, so B's 75 percent beats A's 40. C has no reading
  // and comes after both.
  routing_->quotas["B"] = Quota{75, 0, kNow - 299};
  EXPECT_EQ(order(), (Strings{"B", "A", "C"}));
  routing_->quotas["B"].checked_at = kNow - 300;  // too old
  // Only A has a usable reading now. B and C, without one, keep their snapshot order.
  EXPECT_EQ(order(), (Strings{"A", "B", "C"}));
  // A reset time equal to now already voids the reading, while the zero used above means no reset
  // is known. With no usable reading left, all three fall back to snapshot order.
  routing_->quotas["A"].resets_at = kNow;  // past its reset
  EXPECT_EQ(order(), (Strings{"A", "B", "C"}));
  routing_->quotas["C"] = Quota{0.5, 0, kNow + 10};  // from the future counts as new
  // Even half a percent on a usable reading ranks ahead of accounts without one.
  EXPECT_EQ(order(), (Strings{"C", "A", "B"}));
}

TEST_F(RoutingTest, ResetSoonPutsEmptyAccountsLast) {
  Policy policy;
  policy.strategy = "reset-soon";
  set_policy(policy);
  // A has the earliest reset but nothing left, so it goes last. Of the two others, C resets in 100
  // seconds and B in 500.
  routing_->quotas["A"] = Quota{0, kNow + 10, kNow};
  routing_->quotas["B"] = Quota{50, kNow + 500, kNow};
  routing_->quotas["C"] = Quota{50, kNow + 100, kNow};
  EXPECT_EQ(order(), (Strings{"C", "B", "A"}));
}

TEST_F(RoutingTest, AffinityLastsOneDay) {
  // One second short of a day still holds; at exactly 86400 seconds the binding is ignored.
  routing_->affinity["chatgpt:s"] = Affinity{"C", kNow - 86399};
  EXPECT_EQ(select("s").value(), "C");
  routing_->affinity["chatgpt:s"] = Affinity{"C", kNow - 86400};
  EXPECT_EQ(select("s").value(), "A");
  // The selection that replaced the expired binding wrote its own account and the current time
  // under the same key.
  EXPECT_EQ(routing_->affinity["chatgpt:s"].account_id, "A");
  EXPECT_EQ(routing_->affinity["chatgpt:s"].last_use, kNow);
}

TEST_F(RoutingTest, AffinityMapOverTheLimitIsEmptied) {
  // 4096 entries plus the session's own make 4097, one over the limit. The map is emptied before
  // the binding to C can be used, so A is chosen and its new binding is the only entry.
  for (int i = 0; i < 4096; ++i) routing_->affinity["chatgpt:x" + std::to_string(i)] = Affinity{"B", kNow};
  routing_->affinity["chatgpt:s"] = Affinity{"C", kNow};
  EXPECT_EQ(select("s").value(), "A");
  EXPECT_EQ(routing_->affinity.size(), 1u);
  routing_->affinity.clear();
  // With 4095 plus one the map holds exactly 4096, which is within the limit, so C is kept.
  for (int i = 0; i < 4095; ++i) routing_->affinity["chatgpt:x" + std::to_string(i)] = Affinity{"B", kNow};
  routing_->affinity["chatgpt:s"] = Affinity{"C", kNow};
  EXPECT_EQ(select("s").value(), "C");
}

TEST_F(RoutingTest, LeaseCountsDownOnceWhenDropped) {
  auto lease = select_subscription_account(policies_, routing_, "A", snapshot_, "", "", {});
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(routing_->active_requests["A"], 1u);
  // Moving hands over the duty to count down. The second release on the new owner must change
  // nothing, or the count would go below zero.
  AccountLease moved = std::move(*lease);
  moved.release();
  moved.release();
  EXPECT_EQ(routing_->active_requests["A"], 0u);
}

TEST_F(RoutingTest, CooldownDurations) {
  struct Case {
    const char *name;
    int status;
    std::vector<net::HttpHeader> headers;
    std::string body;
    std::optional<Quota> quota;
    std::optional<std::uint64_t> seconds;  // none: nothing recorded
    const char *reason;
  };
  const std::string quota_body = R"({"error":{"code":"insufficient_quota"}})";
  // A numeric Retry-After sets the length, with the header name matched in either case and the
  // result held between 1 and 86400 seconds. A date in that header is not read. Without a usable
  // header, a quota error lasts until a known future reset or else 900 seconds, a rate limit lasts
  // 60, and a 401 lasts a day.
  const std::vector<Case> cases = {
      {"quota without reading", 429, {}, quota_body, std::nullopt, 900, "额度已用完"},
      {"quota until reset", 429, {}, quota_body, Quota{0, kNow + 500, kNow}, 500, "额度已用完"},
      {"reset already past", 429, {}, quota_body, Quota{0, kNow, kNow}, 900, "额度已用完"},
      {"retry-after 30", 429, {{"Retry-After", "30"}}, quota_body, std::nullopt, 30, "额度已用完"},
      {"retry-after 0", 429, {{"retry-after", "0"}}, quota_body, std::nullopt, 1, "额度已用完"},
      {"retry-after date",
       429,
       {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       quota_body,
       std::nullopt,
       900,
       "额度已用完"},
      {"rate limit", 429, {}, R"({"error":{"code":"rate_limit_exceeded"}})", std::nullopt, 60, "暂时限流"},
      {"not json", 429, {}, "slow down", std::nullopt, 60, "暂时限流"},
      {"signed out", 401, {}, "", std::nullopt, 86400, "需重新登录"},
      {"sign-in with long retry", 401, {{"retry-after", "200000"}}, "", std::nullopt, 86400, "需重新登录"},
      {"huge retry", 429, {{"retry-after", "99999999999999999999999"}}, "", std::nullopt, 86400, "暂时限流"},
      {"server error", 500, {{"retry-after", "5"}}, quota_body, std::nullopt, std::nullopt, nullptr},
      {"forbidden", 403, {}, quota_body, std::nullopt, std::nullopt, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own state, so a cooldown or quota reading from an earlier row cannot
    // affect the next.
    RoutingState routing([] { return kNow; });
    if (c.quota) routing.quotas["A"] = *c.quota;
    const bool recorded = record_account_cooldown(routing, "A", c.status, c.headers, c.body);
    ASSERT_EQ(recorded, c.seconds.has_value());
    if (!recorded) {
      // Statuses 500 and 403 leave the map untouched, even with a Retry-After header or a quota
      // error in the body.
      EXPECT_TRUE(routing.cooldowns.empty());
      continue;
    }
    EXPECT_EQ(routing.cooldowns["A"].until, kNow + *c.seconds);
    EXPECT_EQ(routing.cooldowns["A"].reason, c.reason);
  }
}

TEST(QuotaClassifier, RecognisesQuotaErrorsOnlyOnRefusalStatuses) {
  struct Case {
    int status;
    std::string body;
    bool quota;
  };
  // The status is tested as well as the text: the same message counts on 400 but not on 500, and a
  // quota code on 401 does not count. The error may sit at the top level or under "response", and
  // is found there even when the top-level error is a plain string. Matching ignores case, and a
  // body must parse as a JSON object.
  const std::vector<Case> cases = {
      {400, R"({"error":{"message":"Usage LIMIT reached for today"}})", true},
      {500, R"({"error":{"message":"Usage limit reached for today"}})", false},
      {402, R"({"error":{"type":"credit_balance_too_low"}})", true},
      {403, R"({"error":{"code":"billing_hard_limit_reached"}})", true},
      {429, R"({"response":{"error":{"code":"usage_limit_reached"}}})", true},
      {429, R"({"error":"insufficient_quota","response":{"error":{"code":"quota_exceeded"}}})", true},
      {429, R"({"error":{"message":"本月额度已用完"}})", true},
      {429, R"({"error":{"message":"账户余额不足"}})", true},
      {429, R"({"error":{"message":"Your credit balance is too low"}})", true},
      {429, R"({"error":{"code":"rate_limit_exceeded","message":"slow down"}})", false},
      {429, R"({"error":{"code":"insufficient_quota"})", false},  // not JSON
      {429, R"("insufficient_quota")", false},
      {401, R"({"error":{"code":"insufficient_quota"}})", false},
  };
  for (const Case &c : cases) EXPECT_EQ(is_quota_exhausted_error(c.status, c.body), c.quota) << c.status << c.body;
}

TEST_F(RoutingTest, StreamEventsBindResponsesAndCoolExhaustedAccounts) {
  // A response id seen in a stream binds later requests for that response to the account that
  // produced it, under the session name "response:" plus the id.
  classify_stream_quota_error(*routing_, "B", R"({"type":"response.created","response":{"id":"resp_R"}})");
  EXPECT_EQ(select("response:resp_R").value(), "B");
  // The id is also taken from a bare response object, without an event around it.
  classify_stream_quota_error(*routing_, "C", R"({"object":"response","id":"resp_S"})");
  EXPECT_EQ(routing_->affinity["chatgpt:response:resp_S"].account_id, "C");
  classify_stream_quota_error(*routing_, "C", R"({"object":"chat.completion","id":"resp_T"})");
  // An id of 257 characters is not bound, which keeps oversized keys out of the affinity map.
  classify_stream_quota_error(*routing_, "C", "{\"response\":{\"id\":\"" + std::string(257, 'x') + "\"}}");
  EXPECT_EQ(routing_->affinity.count("chatgpt:response:resp_T"), 0u);
  EXPECT_EQ(routing_->affinity.size(), 2u);  // resp_R (also the selection's own key) and resp_S

  classify_stream_quota_error(*routing_, "B", "data that is not JSON");
  EXPECT_TRUE(routing_->cooldowns.empty());
  classify_stream_quota_error(*routing_, "B", R"({"type":"error","error":{"type":"usage_limit_reached"}})");
  // The count is asserted first because operator[] would insert an empty cooldown and hide a
  // missing one.
  ASSERT_EQ(routing_->cooldowns.count("B"), 1u);
  EXPECT_EQ(routing_->cooldowns["B"].reason, "额度已用完");
  // The event carries no wait time and B has no reading, so the default of 900 seconds applies.
  EXPECT_EQ(routing_->cooldowns["B"].until, kNow + 900);
}

TEST_F(RoutingTest, QuotaReadingsAreClampedAndLiftQuotaCooldowns) {
  routing_->cooldowns["A"] = Cooldown{kNow + 900, "额度已用完"};
  routing_->cooldowns["B"] = Cooldown{kNow + 60, "暂时限流"};
  routing_->quota_errors["A"] = "failed";
  // NaN is refused outright: no reading is stored and the earlier error stays.
  store_quota_reading(*routing_, "A", kNow + 10, std::nan(""));
  EXPECT_EQ(routing_->quotas.count("A"), 0u);
  EXPECT_EQ(routing_->quota_errors.count("A"), 1u);
  // A reading above the range is stored as 100 and stamped with the state's clock. Having quota
  // left, it also clears the quota cooldown and the recorded error.
  store_quota_reading(*routing_, "A", kNow + 10, 120);
  EXPECT_EQ(routing_->quotas["A"].remaining_percent, 100);
  EXPECT_EQ(routing_->quotas["A"].checked_at, kNow);
  EXPECT_EQ(routing_->cooldowns.count("A"), 0u);
  EXPECT_EQ(routing_->quota_errors.count("A"), 0u);
  store_quota_reading(*routing_, "B", 0, 50);
  EXPECT_EQ(routing_->cooldowns.count("B"), 1u);  // a rate limit is not lifted by a reading
  routing_->cooldowns["C"] = Cooldown{kNow + 900, "额度已用完"};
  // A negative value becomes 0 and is still stored.
  store_quota_reading(*routing_, "C", 0, -3);
  EXPECT_EQ(routing_->quotas["C"].remaining_percent, 0);
  EXPECT_EQ(routing_->cooldowns.count("C"), 1u);  // nothing left: still cooling down

  // Caching adds the time of the check to the document, which the caller did not supply.
  cache_account_usage(*routing_, "A", {{"windows", json::array()}});
  EXPECT_EQ(routing_->cached_usage["A"]["checkedAt"], kNow);
  // A failed reading removes both the stored quota and the cached document, so old numbers are not
  // left beside the error.
  record_quota_error(*routing_, "A", "读取失败");
  EXPECT_EQ(routing_->quotas.count("A"), 0u);
  EXPECT_EQ(routing_->cached_usage.count("A"), 0u);
  EXPECT_EQ(routing_->quota_errors["A"], "读取失败");
}

TEST_F(RoutingTest, WholeSubscriptionIsExhaustedOnlyWhenEveryEligibleAccountIs) {
  // Only A and B count for connection A: C is signed out and cursor-1 is of another kind.
  snapshot_ = snapshot_of({{"A", "connected"}, {"B", "connected"}, {"C", "signed-out"}, {"cursor-1", "connected"}});
  EXPECT_FALSE(subscription_quota_exhausted(policies_, *routing_, "A", snapshot_));
  routing_->cooldowns["A"] = Cooldown{kNow + 10, "额度已用完"};
  EXPECT_FALSE(subscription_quota_exhausted(policies_, *routing_, "A", snapshot_));
  // The reason text matters as well as the end time: an account that is merely rate limited does
  // not count as exhausted.
  routing_->cooldowns["B"] = Cooldown{kNow + 10, "暂时限流"};
  EXPECT_FALSE(subscription_quota_exhausted(policies_, *routing_, "A", snapshot_));
  routing_->cooldowns["B"] = Cooldown{kNow + 10, "额度已用完"};
  EXPECT_TRUE(subscription_quota_exhausted(policies_, *routing_, "A", snapshot_));
  // A cooldown ending exactly now is over, so B is available again.
  routing_->cooldowns["B"].until = kNow;
  EXPECT_FALSE(subscription_quota_exhausted(policies_, *routing_, "A", snapshot_));
  Policy policy;
  // With B excluded, A alone decides, and A is still exhausted.
  policy.excluded_account_ids = {"B"};
  set_policy(policy);
  EXPECT_TRUE(subscription_quota_exhausted(policies_, *routing_, "A", snapshot_));
  policy.strategy = "fixed";
  // A fixed id that matches no account gives false: with nothing to judge, the subscription is not
  // reported as exhausted.
  policy.fixed_account_id = "nobody";
  set_policy(policy);
  EXPECT_FALSE(subscription_quota_exhausted(policies_, *routing_, "A", snapshot_));
}

TEST_F(RoutingTest, SwitchNoticesKeepTheLastSixteen) {
  // A first answer from the connection's own account is not a switch, and neither is a repeat from
  // the account already serving.
  EXPECT_FALSE(record_serving_account(*routing_, "A", "A", "L-A"));
  EXPECT_TRUE(record_serving_account(*routing_, "A", "B", "L-B"));
  EXPECT_FALSE(record_serving_account(*routing_, "A", "B", "L-B"));
  EXPECT_EQ(routing_->current_account["A"], "B");
  EXPECT_EQ(routing_->notices.back(), (json{{"id", 1}, {"message", "订阅账号已切换到 L-B"}}));
  // With no account served before, a first answer from another account is a switch.
  EXPECT_TRUE(record_serving_account(*routing_, "cursor-1", "cursor-2", "C2"));
  // B is serving, so C, A, C and so on make each of the 15 calls a switch. With the two earlier
  // notices the ids reach 17, and keeping 16 drops id 1.
  for (int i = 0; i < 15; ++i) record_serving_account(*routing_, "A", i % 2 ? "A" : "C", "x");
  EXPECT_EQ(routing_->notices.size(), 16u);
  EXPECT_EQ(routing_->notices.front()["id"], 2);
  EXPECT_EQ(routing_->notices.back()["id"], 17);
}

TEST_F(RoutingTest, OneBackgroundUsageRefreshPerKindEveryFiveMinutes) {
  EXPECT_TRUE(claim_usage_refresh(*routing_, "claude"));
  EXPECT_FALSE(claim_usage_refresh(*routing_, "claude"));
  EXPECT_TRUE(claim_usage_refresh(*routing_, "grok"));
  // The window is 300 seconds from the last granted claim and separate for each kind. The refused
  // calls at 0 and 299 seconds do not restart it, or the claim at 300 would fail.
  now_ += 299;
  EXPECT_FALSE(claim_usage_refresh(*routing_, "claude"));
  now_ += 1;
  EXPECT_TRUE(claim_usage_refresh(*routing_, "claude"));
}

TEST(QuotaWindow, UsableWhileFreshAndInRange) {
  struct Case {
    json document;
    std::uint64_t checked_at;
    bool usable;
  };
  // Without a reset time the reading must be under 300 seconds old. With one, the reset decides
  // instead: a future reset is accepted even when checked at 0, and a reset equal to now fails on
  // a new reading. A percentage that is missing, not a number or above 100 is unusable, and so is
  // a reset time that is not a number.
  const std::vector<Case> cases = {
      {{{"remainingPercent", 50}}, kNow - 299, true},
      {{{"remainingPercent", 50}}, kNow - 300, false},
      {{{"remainingPercent", 0}, {"resetsAt", kNow + 1}}, 0, true},
      {{{"remainingPercent", 100}, {"resetsAt", kNow}}, kNow, false},
      {{{"remainingPercent", 100.5}}, kNow, false},
      {{{"remainingPercent", "50"}}, kNow, false},
      {{{"remainingPercent", 50}, {"resetsAt", "later"}}, kNow, false},
      {json::object(), kNow, false},
  };
  for (const Case &c : cases) EXPECT_EQ(quota_window_usable(c.document, kNow, c.checked_at), c.usable) << c.document;
}

}  // namespace
}  // namespace tessary::accounts
