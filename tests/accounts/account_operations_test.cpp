// Signing accounts out (with the ChatGPT revocation against a fake identity service on
// loopback), cancelling and reading pending sign-ins, and the reset-credit checks.
#include "accounts/account_operations.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/accounts_snapshot.hpp"
#include "accounts/token_fakes.hpp"
#include "accounts/usage_refresh.hpp"
#include "base/json_text.hpp"
#include "support/fake_http_server.hpp"
#include "support/fixed_clock.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::FakeStream;
using tessary::testing::RecordedRequest;
using tessary::testing::ScriptedResponse;
using tessary::testing::write_file;

using tessary::testing::kNow;
using token_fakes::json_reply;

// A fake service whose answers are chosen per path; a path may be held until released.
class FakeService {
 public:
  // Each request is drained, recorded and then answered by its path without the query; a path with
  // no route gets a 404 with an empty object. The route is looked up only after a hold has ended,
  // so a reply set or changed while a request is held still applies to that request.
  FakeService()
      : server_([this](FakeStream &stream) {
          while (stream.read_body()) {
          }
          const RecordedRequest &request = stream.request();
          const std::string path = request.target.substr(0, request.target.find('?'));
          std::function<ScriptedResponse()> answer;
          {
            // Guards the log, the hold and the routes. The wait below gives the mutex up while it
            // sleeps, so a test can still call `release`, `route` or `seen` while a request is
            // held.
            std::unique_lock lock(mutex_);
            seen_.push_back(request);
            if (path == held_) {
              ++waiting_;
              changed_.notify_all();
              // Only an empty `held_` ends the wait early; holding another path does not. After 20
              // seconds the request goes on to its normal answer, so a test that never releases
              // cannot hang the server for good.
              changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.empty(); });
            }
            if (auto it = routes_.find(path); it != routes_.end()) answer = it->second;
          }
          // The reply is built and played after the mutex is dropped, from the copy in `answer`,
          // so sending one reply does not block other requests or a concurrent `clear`.
          FakeHttpServer::play(stream, answer ? answer() : json_reply(json::object(), 404));
        }) {}

  std::string url(const std::string &path = "") const { return server_.url(path); }
  // Replaces an earlier reply for the same path. The reply is captured by value, so it can be
  // played for any number of requests.
  void route(const std::string &path, ScriptedResponse reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = [reply] { return reply; };
  }
  // Forgets the replies only. Recorded requests, a hold and the count of held requests stay, so
  // `seen` keeps counting across the cases of one test.
  void clear() {
    std::lock_guard lock(mutex_);
    routes_.clear();
  }
  // Holds one path at a time, and has to be set before the request is started, since a request
  // checks it once on arrival.
  void hold(const std::string &path) {
    std::lock_guard lock(mutex_);
    held_ = path;
  }
  // True once a request has reached the held path, false after 10 seconds without one. It tests a
  // count that never goes down, so after a first hold on this service it answers true at once and
  // cannot tell whether a second one was reached.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
  }
  // Emptying `held_` under the mutex is what satisfies the handler's wait; the notification only
  // makes it look again.
  void release() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  // Answers copies in order of arrival, compared without the query, so the result stays valid
  // while the server goes on recording.
  std::vector<RecordedRequest> seen(const std::string &path) {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest &r : seen_)
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::function<ScriptedResponse()>> routes_;
  std::vector<RecordedRequest> seen_;
  std::string held_;
  int waiting_ = 0;
  FakeHttpServer server_;  // last: stopped before the state its handler uses
};

// Runs the account operations against stores in a temporary home, a fixed clock and a fake
// identity service. The vault starts with one signed-in ChatGPT account, `acct-1`, whose token
// values the tests look for in requests and in saved files.
class AccountOperationsTest : public tessary::testing::TempHome {
 protected:
  // The base class goes first: `make_stores` asks it for directories in the temporary home.
  void SetUp() override {
    TempHome::SetUp();
    make_stores();
  }
  // Replaces the stores with fresh ones holding a signed-in `acct-1`. A test with several cases
  // calls it again, because a sign-out empties that account's tokens. The flows, the routing state
  // and the fake service are not replaced.
  void make_stores() {
    stores_ = std::make_shared<SubscriptionStores>(make_service_clients(true));
    stores_->test_run = true;
    // Derives the endpoints from the fake service's address, which makes its origin the identity
    // service's own origin in the revocation checks.
    stores_->endpoints = subscription_endpoints(issuer_.url());
    stores_->data_root = dir("data");
    stores_->codex_home = dir("codex");
    stores_->claude_homes = dir("claude-homes");
    stores_->now_seconds = [] { return kNow; };
    Account a;
    a.id = "acct-1";
    a.label = "ChatGPT";
    a.email = "c@example.com";
    a.subject = "user-1";
    a.client_id = "client-1";
    a.access = "access-1";
    a.refresh = "refresh-1";
    a.id_token = "id-1";
    // In seconds, on the same fixed clock as `now_seconds`: the access token has an hour left. The
    // Cursor accounts below take their expiry in milliseconds.
    a.expires = kNow + 3600;
    stores_->vault.accounts.push_back(a);
  }

  // Runs one coroutine to its end on the calling thread. `context.run()` returns once no work is
  // left, so the locals captured by reference outlive the coroutine. The optional is there because
  // `T` need not be default constructible. A test that must act while the operation is still
  // waiting uses its own context and thread instead.
  template <class T>
  T run(asio::awaitable<T> task) {
    asio::io_context context(1);
    std::optional<T> out;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { out = co_await std::move(task); }, asio::detached);
    context.run();
    return std::move(*out);
  }
  // Takes either a bare account id or an object with `accountId` and `accountKey`; with the
  // object, the key has to match the account too.
  Result<json> sign_out(json argument) {
    return run(sign_out_subscription_accounts(*stores_, *flows_, *routing_, std::move(argument)));
  }
  // A failed snapshot is reported as a test failure here and answered as an empty object, so
  // callers need not unwrap a result.
  json snapshot() {
    auto out = subscription_accounts_snapshot(*stores_, *flows_, *routing_, false);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? *out : json::object();
  }
  static bool lists(const json &snap, const std::string &id) {
    for (const json &a : snap["accounts"])
      if (a["id"] == id) return true;
    return false;
  }
  // Publishes a discovery document that names only the revocation endpoint, the one value these
  // tests vary.
  void discovery_names(const std::string &endpoint) {
    issuer_.route("/.well-known/openid-configuration", json_reply({{"revocation_endpoint", endpoint}}));
  }

  FakeService issuer_;
  std::shared_ptr<SubscriptionStores> stores_;
  std::shared_ptr<SignInFlows> flows_ = std::make_shared<SignInFlows>();
  std::shared_ptr<RoutingState> routing_ = std::make_shared<RoutingState>([] { return kNow; });
};

// With the endpoint on the issuer's own origin, the sign-out sends exactly one form-encoded POST.
// Its body carries the account's refresh token (`refresh-1`) and client id (`client-1`), not the
// access token, and all three local tokens are cleared afterwards.
TEST_F(AccountOperationsTest, RevocationOnTheIdentityServicesOwnOriginSendsTheRefreshToken) {
  discovery_names(issuer_.url("/oauth/revoke"));
  issuer_.route("/oauth/revoke", json_reply(json::object()));
  auto out = sign_out("acct-1");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, (json{{"revoked", true}, {"warning", ""}}));
  const auto posts = issuer_.seen("/oauth/revoke");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0].body, "token=refresh-1&token_type_hint=refresh_token&client_id=client-1");
  std::lock_guard lock(stores_->vault_mutex);
  const Account &a = stores_->vault.accounts[0];
  EXPECT_TRUE(a.access.empty() && a.refresh.empty() && a.id_token.empty() && a.needs_login);
}

// Whatever keeps the revocation from being confirmed, the sign-out itself succeeds: it answers
// `revoked` false with a warning, and the local tokens go all the same.
TEST_F(AccountOperationsTest, UnconfirmedRevocationStillSignsOutLocally) {
  FakeService elsewhere;  // another port on loopback: another origin
  elsewhere.route("/oauth/revoke", json_reply(json::object()));
  struct Case {
    const char *name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"endpoint on another host", [&] { discovery_names(elsewhere.url("/oauth/revoke")); }},
      {"endpoint with a user name",
       [&] {
         // Cuts the 7 characters of the scheme and puts a user name and password before the host.
         // Host and port remain the issuer's, so the credentials in the URL are the only
         // difference from the endpoint that is accepted.
         const std::string url = issuer_.url("/oauth/revoke");
         discovery_names("http://user:pw@" + url.substr(std::string("http://").size()));
       }},
      {"endpoint not a URL", [&] { discovery_names("revoke"); }},
      {"no discovery document", [] {}},
      {"revocation refused",
       [&] {
         // The one case whose endpoint is acceptable: the request is made, and its 400 answer
         // leaves the revocation unconfirmed.
         discovery_names(issuer_.url("/oauth/revoke"));
         issuer_.route("/oauth/revoke", json_reply({{"error", "invalid_request"}}, 400));
       }},
  };
  for (const Case &c : cases) {
    // The case before has signed `acct-1` out and may have left routes behind; without both
    // resets, "no discovery document" would find the document of an earlier case.
    make_stores();
    issuer_.clear();
    c.arrange();
    auto out = sign_out(json{{"accountId", "acct-1"}, {"accountKey", account_key("user-1", "c@example.com", "")}});
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
    EXPECT_EQ(*out, (json{{"revoked", false}, {"warning", kChatgptRevocationUnconfirmed}})) << c.name;
    // The account leaves the snapshot's list but not the vault: the saved file below must still
    // name `acct-1` while no longer holding its refresh token.
    EXPECT_FALSE(lists(snapshot(), "acct-1")) << c.name;
    // The vault on disk holds the signed-out account as well.
    const std::string saved = tessary::testing::read_file(stores_->data_root / "subscription-accounts.json");
    EXPECT_EQ(saved.find("refresh-1"), std::string::npos) << c.name;
    EXPECT_NE(saved.find("acct-1"), std::string::npos) << c.name;
  }
  // The refresh token must not go to another origin, even though that server would have answered
  // the request with success.
  EXPECT_TRUE(elsewhere.seen("/oauth/revoke").empty());
}

// An unknown id and a known id with the wrong key give the same error. The revocation routes work
// here, so the empty request log shows that the account is checked before anything is sent.
TEST_F(AccountOperationsTest, SignOutOfAnUnknownOrMismatchedAccountChangesNothing) {
  discovery_names(issuer_.url("/oauth/revoke"));
  issuer_.route("/oauth/revoke", json_reply(json::object()));
  for (const json &argument : {json("acct-none"), json{{"accountId", "acct-1"}, {"accountKey", "other-key"}}}) {
    auto out = sign_out(argument);
    ASSERT_FALSE(out.ok()) << argument;
    EXPECT_EQ(out.error(), kSubscriptionAccountMissing);
  }
  EXPECT_TRUE(issuer_.seen("/oauth/revoke").empty());
  EXPECT_EQ(stores_->vault.accounts[0].refresh, "refresh-1");
}

// The flow is tied to the account by `account_id`. Signing out has to mark it cancelled and also
// call its `wake`, so that whoever waits on the flow learns of the change. No discovery route is
// set, which does not keep the sign-out from succeeding.
TEST_F(AccountOperationsTest, PendingChatgptSignInOfTheAccountIsCancelled) {
  bool woken = false;
  {
    std::lock_guard lock(flows_->mutex);
    SignInFlow flow;
    flow.id = "flow-1";
    flow.status = "waiting";
    flow.account_id = "acct-1";
    flow.wake = [&woken] { woken = true; };
    flows_->by_kind[std::string(kChatgptKind)] = flow;
  }
  ASSERT_TRUE(sign_out("acct-1").ok());
  EXPECT_EQ(flows_->by_kind[std::string(kChatgptKind)].status, "cancelled");
  EXPECT_TRUE(woken);
}

// The account id alone selects the vendor. None of these sign-outs reports a remote revocation, so
// each answers `revoked` false with its own warning text, compared word for word.
TEST_F(AccountOperationsTest, VendorSignOutsClearTheLocalLoginAndSayWhatStays) {
  stores_->cursor.value.push_back(
      {"cursor-1", "Cursor", "cu@example.com", "cursor-token", (kNow + 3600) * 1000, false});
  copilot_accounts::Account copilot;
  copilot.id = "copilot-1";
  copilot.github = "gh";
  copilot.access = "co";
  stores_->copilot.value.push_back(copilot);
  stores_->claude.value.push_back({"claude-subscription-1", "Claude", "cl@example.com", "home-1", false});
  write_file(stores_->claude_homes / "home-1" / ".credentials.json", "{}");
  stores_->grok.value.push_back({"grok-1", "Grok", "g@example.com"});
  write_file(stores_->data_root / "grok-accounts" / "grok-1" / "auth.json", "{}");

  struct Case {
    std::string id;
    std::string warning;
  };
  const Case cases[] = {
      {"cursor-1", "已清除本机的此账号登录；远端授权未撤销。"},
      {"copilot-1", "已清除此账号的本地登录；可在 GitHub 授权设置中撤销授权。"},
      {"claude-subscription-1", "已退出此隔离 Claude 账号；其他客户端的登录保持不变。"},
      {"grok-1", "已退出本机 Grok 登录"},
  };
  for (const Case &c : cases) {
    auto out = sign_out(c.id);
    ASSERT_TRUE(out.ok()) << c.id << ": " << out.error();
    EXPECT_EQ(*out, (json{{"revoked", false}, {"warning", c.warning}})) << c.id;
  }
  EXPECT_TRUE(stores_->cursor.value[0].token.empty());
  EXPECT_TRUE(stores_->cursor.value[0].signed_out);
  EXPECT_TRUE(stores_->copilot.value[0].github.empty() && stores_->copilot.value[0].access.empty());
  EXPECT_TRUE(stores_->copilot.value[0].needs_login);
  EXPECT_TRUE(stores_->claude.value[0].signed_out);
  EXPECT_FALSE(fs::exists(stores_->data_root / "grok-accounts" / "grok-1" / "auth.json"));
  // Written to the stores' files as well.
  ASSERT_TRUE(fs::exists(stores_->data_root / "cursor-accounts.json"));
  // Both files are required to exist before they are searched, as a missing file would not contain
  // the tokens either.
  ASSERT_TRUE(fs::exists(stores_->data_root / "copilot-accounts.json"));
  EXPECT_EQ(tessary::testing::read_file(stores_->data_root / "cursor-accounts.json").find("cursor-token"),
            std::string::npos);
  // Searched with its JSON quotes, so only the whole string value counts and not the same two
  // letters inside a longer word.
  EXPECT_EQ(tessary::testing::read_file(stores_->data_root / "copilot-accounts.json").find("\"gh\""),
            std::string::npos);
  const json snap = snapshot();
  // `acct-1` is skipped because this test never signs it out. Unlike a signed-out ChatGPT account,
  // which drops out of the list, the vendor accounts listed here carry the status `signed-out`.
  for (const json &a : snap["accounts"])
    if (a["id"] != "acct-1") {
      EXPECT_EQ(a["status"], "signed-out") << a["id"];
    }
  // Vendor sign-outs must not touch the ChatGPT identity service, not even for its discovery
  // document.
  EXPECT_TRUE(issuer_.seen("/.well-known/openid-configuration").empty());
}

// The stores hold no vendor accounts, so the prefix of the id alone decides which message comes
// back.
TEST_F(AccountOperationsTest, VendorSignOutOfAnUnknownAccountNamesItsVendor) {
  const std::pair<const char *, const char *> cases[] = {
      {"cursor-x", kCursorAccountMissing},
      {"claude-subscription-x", kClaudeAccountMissing},
      {"copilot-x", kCopilotAccountMissing},
      {"grok-x", kGrokAccountMissing},
      {"official-chatgpt-x", kOfficialAccountInvalid},
  };
  for (const auto &[id, message] : cases) {
    auto out = sign_out(id);
    ASSERT_FALSE(out.ok()) << id;
    EXPECT_EQ(out.error(), message);
  }
}

// Nothing the snapshot locks is held while the identity service or a usage interface
// is waited for: the snapshot answers at once while both are stalled.
TEST_F(AccountOperationsTest, SnapshotAnswersPromptlyWhileASignOutAndAUsageReadingWait) {
  stores_->cursor.value.push_back(
      {"cursor-1", "Cursor", "cu@example.com", "cursor-token", (kNow + 3600) * 1000, false});
  discovery_names(issuer_.url("/oauth/revoke"));
  issuer_.route("/oauth/revoke", json_reply(json::object()));
  // Stalls the sign-out at its first request, before the endpoint is known and before any token is
  // cleared.
  issuer_.hold("/.well-known/openid-configuration");

  asio::io_context context(1);
  std::optional<Result<json>> signed_out;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        signed_out = co_await sign_out_subscription_accounts(*stores_, *flows_, *routing_, json("acct-1"));
      },
      asio::detached);
  // The sign-out runs on its own thread, leaving the test thread free to take the snapshot while
  // the request is held.
  std::thread runner([&] { context.run(); });
  ASSERT_TRUE(issuer_.wait_until_held());

  const auto start = std::chrono::steady_clock::now();
  auto snap = subscription_accounts_snapshot(*stores_, *flows_, *routing_, false);
  // Measured before the release: a snapshot that had to wait for the sign-out would only return
  // once the hold ran out, far beyond the 2 seconds allowed.
  const auto took = std::chrono::steady_clock::now() - start;
  // Released before the join, which would otherwise wait for the held request to time out.
  issuer_.release();
  runner.join();
  ASSERT_TRUE(snap.ok()) << snap.error();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(lists(*snap, "acct-1"));  // not yet signed out
  ASSERT_TRUE(signed_out && signed_out->ok());
  EXPECT_EQ((**signed_out)["revoked"], true);
}

// The same check with a usage refresh as the stalled operation: the GitHub API endpoint is pointed
// at the fake service and its user path is held.
TEST_F(AccountOperationsTest, SnapshotAnswersPromptlyWhileAUsageRefreshWaits) {
  copilot_accounts::Account copilot;
  copilot.id = "copilot-1";
  copilot.github = "gh";
  stores_->copilot.value.push_back(copilot);
  issuer_.route("/copilot_internal/user", json_reply({{"quota_snapshots", json::object()}}));
  stores_->endpoints.github_api = issuer_.url();
  issuer_.hold("/copilot_internal/user");

  asio::io_context context(1);
  std::optional<Status> refreshed;
  UsageSources sources{stores_, flows_, routing_, [] { return std::nullopt; }};
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { refreshed = co_await refresh_subscription_usage(sources, "copilot"); },
      asio::detached);
  std::thread runner([&] { context.run(); });
  ASSERT_TRUE(issuer_.wait_until_held());
  const auto start = std::chrono::steady_clock::now();
  auto snap = subscription_accounts_snapshot(*stores_, *flows_, *routing_, false);
  const auto took = std::chrono::steady_clock::now() - start;
  issuer_.release();
  runner.join();
  ASSERT_TRUE(snap.ok()) << snap.error();
  EXPECT_LT(took, std::chrono::seconds(2));
  // Only that the refresh came to an end is checked, not whether it succeeded.
  ASSERT_TRUE(refreshed.has_value());
}

TEST_F(AccountOperationsTest, CancellingEndsEveryPendingFlowAndAnswersTheSnapshot) {
  {
    std::lock_guard lock(flows_->mutex);
    for (const char *kind : {"chatgpt", "claude", "grok"}) {
      SignInFlow flow;
      flow.id = std::string("flow-") + kind;
      // Compared as a `std::string`, since `==` on two `const char *` would compare addresses. The
      // finished flow is the control: cancelling must leave it `complete`.
      flow.status = kind == std::string("grok") ? "complete" : "waiting";
      flows_->by_kind[kind] = flow;
    }
    flows_->last_kind = "claude";
  }
  auto snap = cancel_pending_sign_ins(*stores_, *flows_, *routing_, false);
  ASSERT_TRUE(snap.ok()) << snap.error();
  EXPECT_TRUE(snap->contains("accounts"));
  EXPECT_EQ(flows_->by_kind["chatgpt"].status, "cancelled");
  EXPECT_EQ(flows_->by_kind["claude"].status, "cancelled");
  EXPECT_EQ(flows_->by_kind["grok"].status, "complete");
}

// `last_kind` chooses the flow, and its URL is handed out only while that flow is `waiting`.
// Otherwise the error depends on the kind.
TEST_F(AccountOperationsTest, AuthorizationUrlOnlyWhileTheLastFlowWaits) {
  {
    std::lock_guard lock(flows_->mutex);
    SignInFlow flow;
    flow.status = "waiting";
    flow.authorization = {{"url", "http://127.0.0.1:9/authorize"}};
    flows_->by_kind["cursor"] = flow;
    flows_->last_kind = "cursor";
  }
  auto url = pending_authorization_url(*flows_);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "http://127.0.0.1:9/authorize");

  const std::pair<const char *, const char *> cases[] = {
      {"chatgpt-official", kOfficialAuthorizationNotStarted},
      {"cursor", kNoPendingCursorSignIn},
      {"claude", kNoPendingClaudeSignIn},
      {"copilot", kNoPendingCopilotSignIn},
      {"grok", kNoPendingGrokSignIn},
      {"chatgpt", kNoPendingSignIn},
  };
  // From here no flow waits: `cursor` has a finished one and the other kinds have none at all, and
  // both situations must give the message of the kind.
  flows_->by_kind["cursor"].status = "complete";
  for (const auto &[kind, message] : cases) {
    flows_->last_kind = kind;
    auto out = pending_authorization_url(*flows_);
    ASSERT_FALSE(out.ok()) << kind;
    EXPECT_EQ(out.error(), message);
  }
}

TEST_F(AccountOperationsTest, ResetCreditNeedsACreditAndAWellFormedIdempotencyKey) {
  // 36 characters, hexadecimal digits in groups of 8-4-4-4-12, with upper and lower case mixed
  // because both are accepted.
  const std::string good = "0123abcd-89AB-cdef-0123-456789abcdef";
  ASSERT_EQ(good.size(), 36u);
  // Each case breaks one thing: an empty or absent credit, a key of 35 or 37 characters, a key of
  // the right length ending in `g`, which is no hexadecimal digit, and a key that is a number.
  const json cases[] = {
      {{"creditId", ""}, {"idempotencyKey", good}},
      {{"idempotencyKey", good}},
      {{"creditId", "c1"}, {"idempotencyKey", good.substr(1)}},
      {{"creditId", "c1"}, {"idempotencyKey", good + "0"}},
      {{"creditId", "c1"}, {"idempotencyKey", "0123abcd-89AB-cdef-0123-456789abcdeg"}},
      {{"creditId", "c1"}, {"idempotencyKey", 12}},
  };
  for (const json &params : cases) {
    auto out = run(consume_official_reset_credit(*stores_, std::nullopt, params));
    ASSERT_FALSE(out.ok()) << params;
    EXPECT_EQ(out.error(), kResetCreditNotChosen) << params;
  }
  // A well-formed request goes on to the account lookup.
  auto out = run(consume_official_reset_credit(
      *stores_, std::nullopt, {{"creditId", "c1"}, {"idempotencyKey", good}, {"__tessaryAccountKey", "k"}}));
  ASSERT_FALSE(out.ok());
  // A different error from the one above shows that the request passed the parameter checks and
  // failed only when its account was looked up.
  EXPECT_EQ(out.error(), kOfficialAccountMissing);
}

}  // namespace
}  // namespace tessary::accounts
