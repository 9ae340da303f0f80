// ChatGPT sign-ins through the loopback callback against a fake identity service that
// signs its id tokens with an RSA key made in the test.
#include "accounts/chatgpt_sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/accounts_messages.hpp"
#include "accounts/id_tokens.hpp"
#include "accounts/sign_in_page.hpp"
#include "accounts/signing_keys.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/json_text.hpp"
#include "net/http_client.hpp"
#include "net/request_target.hpp"
#include "support/fake_http_server.hpp"
#include "support/fixed_clock.hpp"
#include "support/process_listeners.hpp"
#include "support/second_user.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::FakeStream;
using tessary::testing::read_file;
using testing::SigningKey;

using tessary::testing::kNow;
// The client id the callback hands back as client_id. It must agree with the aud claim below, and
// the tests expect the token exchange and the stored account to carry it instead of the
// tessary_agent_client id that the authorize address opens with.
const std::string kRegistered = "app_registered_1";

// The key is made on the first call and then shared by every test in the process. The
// initialisation of a function-local static is thread-safe, which matters because the fake
// server's handler asks for the key as well as the test thread.
const SigningKey &signing_key() {
  static const SigningKey key = SigningKey::rsa("key-1");
  return key;
}

// The fake identity service: the token endpoint answers with an id token made from
// `claims` (the nonce filled in from the flow), the key-set endpoint with the test key.
struct Identity {
  // Guards the fields below between the test thread and the server's handler. A test that writes
  // claims or hold_token without it does so while no token request is running.
  std::mutex mutex;
  // Used in both directions: serve() announces token_requested through it, and the test announces
  // release. Each side waits on its own flag, so a wakeup meant for the other does no harm.
  std::condition_variable changed;
  json claims;
  // Handed to sign() beside the claims. It stays an empty object unless a case wants the token to
  // declare something else, such as another alg.
  json header = json::object();
  bool hold_token = false;  // the token answer waits for `release`
  bool token_requested = false;
  bool release = false;
  // The raw form bodies in order of arrival, one for each exchange, so the size tells how many
  // times a code was redeemed.
  std::vector<std::string> token_forms;
};

// The length is taken from the very text that is written, in bytes and not in characters, so the
// client knows where the body ends.
void answer_json(FakeStream &stream, int status, const json &body) {
  const std::string text = base::wire_json(body);
  stream.respond(status, {{"content-type", "application/json"}, {"content-length", std::to_string(text.size())}});
  stream.write(text);
  stream.finish();
}

std::map<std::string, std::string> url_query_of(const std::string &url) {
  std::map<std::string, std::string> out;
  auto pairs = net::query_pairs(url.substr(url.find('/', 8)));
  for (auto &[k, v] : *pairs) out[k] = v;
  return out;
}

// Runs the real sign-in code against a fake identity service. The coroutines run on io_, driven by
// thread_, while the test thread starts them and blocks on futures, and the browser's part is
// played by plain HTTP requests to the callback server the flow opened. Flow state lives in flows_
// and is read under its mutex, because the io_ thread changes it while the test looks on.
class ChatgptSignInTest : public tessary::testing::TempHome {
 protected:
  // The order counts: the server must exist before its address can go into the endpoints and the
  // iss claim, and the stores before the context that is built from them. The thread starts after
  // the context is complete.
  void SetUp() override {
    TempHome::SetUp();
    server_ = std::make_unique<FakeHttpServer>([this](FakeStream &stream) { serve(stream); });
    stores_ = std::make_unique<SubscriptionStores>(make_service_clients(true));
    stores_->test_run = true;
    stores_->endpoints = subscription_endpoints(server_->url());
    stores_->data_root = dir("data");
    // With a fixed clock the exp and nbf offsets used in the tests are exact to the second, so a
    // token 61 seconds past expiry is that old however slowly the test runs.
    stores_->now_seconds = [] { return kNow; };
    stores_->vault.host_id = "urn:uuid:00000000-0000-4000-8000-000000000000";
    context_ = std::make_unique<SignInContext>(SignInContext{*stores_, flows_, io_.get_executor(), {}, {}});
    thread_ = std::thread([this] { io_.run(); });
    // The claims of a token that is accepted: issued by the fake server, meant for the registered
    // client and valid for another hour. The nonce is left out because each flow has its own;
    // serve() adds it.
    identity_.claims = {{"iss", server_->url()},
                        {"aud", json::array({kRegistered})},
                        {"sub", "user-1"},
                        {"email", "a@example.com"},
                        {"exp", kNow + 3600},
                        {"nbf", kNow - 5},
                        {std::string(kOpenAiAuthClaim), {{"chatgpt_account_id", "acct-1"}}}};
  }
  // Pending flows are cancelled first, while the executor still runs. Then the guard goes and
  // stop() makes run() return even with work left, so the join cannot hang. The join has to come
  // before the members are destroyed, since destroying a joinable std::thread ends the process.
  void TearDown() override {
    cancel_pending_sign_ins(flows_);
    guard_.reset();
    io_.stop();
    thread_.join();
    TempHome::TearDown();
  }

  void serve(FakeStream &stream) {
    std::string body;
    while (auto piece = stream.read_body()) body += *piece;
    // The body is read to its end before anything is answered, so the recorded form is complete.
    const std::string target = stream.request().target;
    if (target == "/.well-known/jwks.json") return answer_json(stream, 200, {{"keys", {signing_key().jwk()}}});
    // A request to an address the sign-in is not expected to use gets a 404, which makes the flow
    // fail visibly instead of passing on a made-up answer.
    if (target != "/api/accounts/oauth/token") return answer_json(stream, 404, json::object());
    // Held from recording the form until the token is signed. The nonce lookup takes flows_.mutex
    // while this one is held, so a test must not lock the two in the opposite order.
    std::unique_lock lock(identity_.mutex);
    identity_.token_forms.push_back(body);
    identity_.token_requested = true;
    identity_.changed.notify_all();
    // The wait gives up the mutex, which lets the test set release. Its outcome is ignored: after
    // ten seconds the answer goes out anyway, so a test that failed early does not leave the
    // handler stuck.
    if (identity_.hold_token)
      identity_.changed.wait_for(lock, std::chrono::seconds(10), [&] { return identity_.release; });
    // A copy, so that the nonce of this flow does not stay behind in the claims the next flow
    // starts from.
    json claims = identity_.claims;
    // The nonce is read back from the authorize address of the current flow, as a real service
    // would have received it there.
    claims["nonce"] = url_query_of(authorization_url())["nonce"];
    const std::string id_token = signing_key().sign(claims, identity_.header);
    // The signed token is a local by now, so the slower network writes need not keep the test
    // thread waiting for the mutex.
    lock.unlock();
    answer_json(stream, 200,
                {{"access_token", "at-1"},
                 {"refresh_token", "rt-1"},
                 {"id_token", id_token},
                 {"token_type", "Bearer"},
                 {"expires_in", 3600},
                 {"scope", "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct"}});
  }

  // Starts the coroutine on the io_ thread and blocks until the start is done, which is when the
  // flow is waiting and not when the login is complete. Calling it from the io_ thread would
  // deadlock, as that thread would wait for its own work.
  Status begin(const std::string &platform, const std::string &account_id = "") {
    return asio::co_spawn(io_, begin_subscription_sign_in(*context_, platform, account_id), asio::use_future).get();
  }
  // Returns a copy taken under the lock, so the checks on it see one consistent state. at() throws
  // when no ChatGPT flow was ever started.
  SignInFlow flow() {
    std::lock_guard lock(flows_.mutex);
    return flows_.by_kind.at("chatgpt");
  }
  // Still answers after a flow has ended, which is how the tests can aim at a callback server that
  // should be closed.
  std::string authorization_url() {
    std::lock_guard lock(flows_.mutex);
    return flows_.by_kind.at("chatgpt").authorization.value("url", "");
  }
  // The browser coming back to the callback server.
  Result<net::HttpResponse> try_callback(const std::string &query) {
    net::HttpRequest request;
    request.url = url_query_of(authorization_url())["redirect_uri"] + "?" + query;
    net::HttpClientOptions options;
    // The callback address is on the loopback interface, so a proxy from the environment must not
    // get between the client and the flow's server.
    options.use_proxy = false;
    // Longer than the ten seconds serve() may hold a token answer, so a held exchange ends before
    // the client gives up.
    options.total_timeout = std::chrono::seconds(20);
    return net::http_fetch(request, options);
  }
  // A failed request is reported with EXPECT, because the ASSERT macros only work in functions
  // returning void. The caller then gets an empty response, and its own checks fail instead of
  // reading a missing value.
  net::HttpResponse callback(const std::string &query) {
    auto response = try_callback(query);
    EXPECT_TRUE(response.ok()) << response.error();
    return response.ok() ? *response : net::HttpResponse{};
  }
  // Lets the handlers queued on the executor (a watcher closing its server) run.
  void settle() {
    // Each empty coroutine has to pass through the queue of the single io_ thread, so what was
    // queued before it has run when get() returns. Five rounds leave room for handlers that queue
    // further handlers.
    for (int i = 0; i < 5; ++i)
      asio::co_spawn(
          io_, []() -> asio::awaitable<void> { co_return; }, asio::use_future)
          .get();
  }
  // Takes the state from the flow that is current at the moment of the call, so it has to come
  // after begin(); a query kept from an earlier flow would not match.
  std::string good_query() {
    return "code=code-1&state=" + url_query_of(authorization_url())["state"] + "&client_id=" + kRegistered;
  }
  json vault_file() { return json::parse(read_file(stores_->data_root / "subscription-accounts.json")); }

  // Members are destroyed from the bottom up, so context_ goes before the io_, flows_ and stores_
  // it was built from. Keep that order when adding one.
  Identity identity_;
  std::unique_ptr<FakeHttpServer> server_;
  std::unique_ptr<SubscriptionStores> stores_;
  SignInFlows flows_;
  asio::io_context io_{1};
  // Keeps io_.run() from returning while nothing is queued. Without it the thread could end before
  // the first coroutine arrives, and the get() in begin() would block for ever.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::unique_ptr<SignInContext> context_;
  std::thread thread_;
};

// Puts the message in as it stands, with no escaping, so a caller whose message holds markup has
// to pass it through escape_html first.
std::string failure_page(const std::string &message) {
  return "<!doctype html><meta charset=utf-8><title>Tessary</title><p>登录未完成：" + message +
         "</p><p>请回到 Tessary 重试。</p>";
}

TEST_F(ChatgptSignInTest, FullSignInThroughTheCallbackAddsTheAccount) {
  ASSERT_TRUE(begin("chatgpt").ok());
  const std::string url = authorization_url();
  ASSERT_TRUE(
      url.starts_with(server_->url("/api/accounts/authorize?client_id=tessary_agent_client&ext_agent_host_id=")))
      << url;
  auto query = url_query_of(url);
  EXPECT_EQ(query["response_type"], "code");
  EXPECT_EQ(query["resource"], "https://api.openai.com/v1");
  EXPECT_EQ(query["scope"], "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct");
  EXPECT_EQ(query["code_challenge_method"], "S256");
  EXPECT_EQ(query["agent_name_hint"], "Tessary");
  EXPECT_EQ(query["state"].size(), 32u);
  EXPECT_EQ(query["nonce"].size(), 32u);
  // The port between these two ends differs from flow to flow, so the test checks only the parts
  // that are fixed.
  EXPECT_TRUE(query["redirect_uri"].starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(query["redirect_uri"].ends_with("/auth/callback"));
  EXPECT_EQ(flow().status, "waiting");
  EXPECT_EQ(flow().id.size(), 24u);

  auto answer = callback(good_query());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(
      answer.body,
      "<!doctype html><meta charset=utf-8><title>Tessary</title><p>账号已添加，请回到 Tessary。可以关闭此页面。</p>");

  // The exchange proves the verifier behind the challenge.
  ASSERT_EQ(identity_.token_forms.size(), 1u);
  // The form body has the syntax of a query, so a dummy address in front lets url_query_of split
  // it.
  auto form = url_query_of("http://x/?" + identity_.token_forms[0]);
  EXPECT_TRUE(identity_.token_forms[0].starts_with(
      "grant_type=authorization_code&client_id=app_registered_1&code=code-1&code_verifier="));
  // Hashing the verifier that was sent must give the challenge shown in the authorize address.
  // That ties the exchange to the party that started the flow.
  EXPECT_EQ(pkce_challenge(form["code_verifier"]), query["code_challenge"]);
  EXPECT_EQ(form["code_verifier"].size(), 64u);
  EXPECT_EQ(form["redirect_uri"], query["redirect_uri"]);

  const SignInFlow done = flow();
  EXPECT_EQ(done.status, "complete");
  const json stored = vault_file()["accounts"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], done.account_id);
  EXPECT_EQ(stored[0]["label"], "ChatGPT-1");
  EXPECT_EQ(stored[0]["subject"], "user-1");
  EXPECT_EQ(stored[0]["email"], "a@example.com");
  EXPECT_EQ(stored[0]["chatgptAccountId"], "acct-1");
  EXPECT_EQ(stored[0]["clientId"], kRegistered);
  EXPECT_EQ(stored[0]["access"], "at-1");

  // The flow is over: its callback server has closed, and a callback that still
  // reaches it changes nothing.
  settle();
  EXPECT_FALSE(try_callback(good_query()).ok());
  // The closed server can no longer be reached, so the completion is called directly with the
  // flow's own id and a matching state. The 400 can then only come from the flow being over.
  auto again =
      asio::co_spawn(io_, complete_chatgpt_authorization(*context_, done.id, good_query()), asio::use_future).get();
  EXPECT_EQ(again.first, 400u);
  EXPECT_EQ(again.second, failure_page("登录已结束，请回到 Tessary 重试。"));
  // Still one form: the late callback was turned away before it could redeem the code a second
  // time.
  EXPECT_EQ(identity_.token_forms.size(), 1u);
  EXPECT_EQ(flow().status, "complete");
}

TEST_F(ChatgptSignInTest, ForeignStateLeavesTheFlowWaiting) {
  // An empty platform starts a ChatGPT sign-in, the same as naming it.
  ASSERT_TRUE(begin("").ok());
  auto answer = callback("code=code-1&state=not-this-flow&client_id=" + kRegistered);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, failure_page("登录回调不匹配。"));
  EXPECT_EQ(flow().status, "waiting");
  // The state is compared before the code is redeemed, so a stray request costs the user neither
  // the code nor the waiting flow.
  EXPECT_TRUE(identity_.token_forms.empty());
  // The real callback still completes it.
  EXPECT_EQ(callback(good_query()).status, 200);
}

TEST_F(ChatgptSignInTest, MalformedCallbacksAnswerTheirMessagesWithoutTouchingTheFlow) {
  ASSERT_TRUE(begin("chatgpt").ok());
  // The valid query is appended, so the state does match and the repeated code parameter is the
  // only thing left to object to.
  EXPECT_EQ(callback("code=a&code=b&" + good_query()).body, failure_page("重复登录参数。"));
  // The value alone fills the limit, and the five characters of "code=" push the query over it.
  EXPECT_EQ(callback("code=" + std::string(kCallbackQueryLimit, 'a')).body, failure_page("登录回调过长。"));
  EXPECT_EQ(flow().status, "waiting");
}

// Each case starts a new flow in the same fixture and spoils one thing about an otherwise accepted
// token. A refusal has to show in three places: the page, the flow and the vault file.
TEST_F(ChatgptSignInTest, RefusedIdTokensFailTheFlowAndRecordTheFailure) {
  struct Case {
    const char *name;
    std::function<void(Identity &)> change;
    std::string message;
  };
  // The first case declares HS256 while the token still comes from the RSA key. The second lies 61
  // seconds past expiry; together with the test that accepts 30 seconds, it places the end of the
  // tolerance between the two.
  const std::vector<Case> cases = {
      {"hs256",
       [](Identity &i) {
         i.header = {{"alg", "HS256"}};
       },
       kIdTokenAlgorithmUnsupported},
      {"exp 61 s past", [](Identity &i) { i.claims["exp"] = kNow - 61; }, "账号身份签名、有效期或所属应用验证失败"},
  };
  for (const auto &c : cases) {
    {
      std::lock_guard lock(identity_.mutex);
      // Undoes what the previous case changed. Without this the HS256 header would still be there
      // in the expiry case and give the wrong message.
      identity_.header = json::object();
      identity_.claims["exp"] = kNow + 3600;
      c.change(identity_);
    }
    ASSERT_TRUE(begin("chatgpt").ok());
    auto answer = callback(good_query());
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body, failure_page(c.message)) << c.name;
    const SignInFlow failed = flow();
    EXPECT_EQ(failed.status, "failed") << c.name;
    EXPECT_EQ(failed.error, c.message) << c.name;
    const json vault = vault_file();
    EXPECT_TRUE(vault["accounts"].empty()) << c.name;
    // The id is compared with this round's flow, so a failure recorded in the round before cannot
    // satisfy the check.
    EXPECT_EQ(vault["lastLoginFailure"]["id"], failed.id) << c.name;
    EXPECT_EQ(vault["lastLoginFailure"]["error"], c.message) << c.name;
    EXPECT_EQ(vault["lastLoginFailure"]["at"], kNow) << c.name;
  }
}

TEST_F(ChatgptSignInTest, ExpiryThirtySecondsPastIsAccepted) {
  identity_.claims["exp"] = kNow - 30;
  ASSERT_TRUE(begin("chatgpt").ok());
  EXPECT_EQ(callback(good_query()).status, 200);
  EXPECT_EQ(flow().status, "complete");
}

// Holds the token answer back so that the cancel lands in the middle of the exchange, then lets a
// perfectly good token arrive. The flow must stay cancelled and the token must not become an
// account.
TEST_F(ChatgptSignInTest, CancelDuringExchangingAddsNothing) {
  identity_.hold_token = true;
  ASSERT_TRUE(begin("chatgpt").ok());
  // The callback request is answered only after the exchange ends, so it needs a thread of its own
  // while this one cancels and releases.
  auto answer = std::async(std::launch::async, [&] { return callback(good_query()); });
  {
    // Waiting for the token request to arrive, and not for a fixed time, makes sure that the flow
    // is past "waiting" when its status is read.
    std::unique_lock lock(identity_.mutex);
    ASSERT_TRUE(identity_.changed.wait_for(lock, std::chrono::seconds(10), [&] { return identity_.token_requested; }));
  }
  EXPECT_EQ(flow().status, "exchanging");
  cancel_pending_sign_ins(flows_);
  {
    std::lock_guard lock(identity_.mutex);
    identity_.release = true;
    identity_.changed.notify_all();
  }
  auto page = answer.get();
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.body, failure_page("登录已取消。"));
  EXPECT_EQ(flow().status, "cancelled");
  EXPECT_TRUE(stores_->vault.accounts.empty());
  // A cancelled sign-in writes nothing at all, unlike a failed one, which leaves a
  // lastLoginFailure in this file.
  EXPECT_FALSE(std::filesystem::exists(stores_->data_root / "subscription-accounts.json"));
}

TEST_F(ChatgptSignInTest, SigningInTheSameLoginAgainKeepsIdAndLabel) {
  Account other;
  other.id = "other";
  other.label = "ChatGPT-1";
  other.client_id = "someone-else";
  other.subject = "user-9";
  other.refresh = "rt";
  // The seeded accounts differ from the new login in client id and subject, so neither may be
  // taken for it. They occupy the labels ChatGPT-1 and ChatGPT-2, which leaves ChatGPT-3 as the
  // next one.
  stores_->vault.accounts = {other, other};
  stores_->vault.accounts[1].id = "other-2";
  stores_->vault.accounts[1].label = "ChatGPT-2";
  ASSERT_TRUE(begin("chatgpt").ok());
  ASSERT_EQ(callback(good_query()).status, 200);
  const std::string first = flow().account_id;
  EXPECT_EQ(vault_file()["accounts"][2]["label"], "ChatGPT-3");

  // Only the email changes; the subject, client and ChatGPT account id stay. The second sign-in
  // therefore has to update the third entry instead of adding a fourth.
  identity_.claims["email"] = "new@example.com";
  ASSERT_TRUE(begin("chatgpt").ok());
  ASSERT_EQ(callback(good_query()).status, 200);
  const json stored = vault_file()["accounts"];
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2]["id"], first);
  EXPECT_EQ(stored[2]["label"], "ChatGPT-3");
  EXPECT_EQ(stored[2]["email"], "new@example.com");
}

TEST_F(ChatgptSignInTest, AccessDeniedFailsTheFlow) {
  ASSERT_TRUE(begin("chatgpt").ok());
  // A refusal carries the state as well. Without it the answer would be the mismatch page and the
  // flow would go on waiting.
  auto answer = callback("error=access_denied&state=" + url_query_of(authorization_url())["state"]);
  EXPECT_EQ(answer.body, failure_page("未允许账号或套餐授权，请重新登录并确认授权"));
  EXPECT_EQ(flow().status, "failed");
  EXPECT_EQ(vault_file()["lastLoginFailure"]["error"], "未允许账号或套餐授权，请重新登录并确认授权");
}

// The page the browser lands on follows the interface's language of the start; in
// English it sends the user back to the window instead of showing the Chinese reason.
TEST_F(ChatgptSignInTest, TheLandingPageIsInTheLanguageOfTheStart) {
  {
    // Has to be set before begin(), because the language is the one in force at the start. The
    // lock is needed as the io_ thread reads the same object.
    std::lock_guard lock(context_->flows.mutex);
    context_->flows.page_language = "en";
  }
  ASSERT_TRUE(begin("chatgpt").ok());
  auto denied = callback("error=access_denied&state=" + url_query_of(authorization_url())["state"]);
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(denied.body, sign_in_failure_page("en", kSignInAccessDenied).second);
  EXPECT_NE(denied.body.find("Sign-in not completed."), std::string::npos) << denied.body;
  // Only the page changes with the language; the flow keeps the original reason.
  EXPECT_EQ(flow().error, kSignInAccessDenied);
}

TEST_F(ChatgptSignInTest, TheKindOfTheStartIsRememberedForTheAccountsList) {
  {
    std::lock_guard lock(context_->flows.mutex);
    // Seeded with another kind, so the check cannot pass on a value that was there already.
    context_->flows.last_kind = "cursor";
  }
  ASSERT_TRUE(begin("chatgpt").ok());
  std::lock_guard lock(context_->flows.mutex);
  EXPECT_EQ(context_->flows.last_kind, "chatgpt");
}

// An unknown platform is refused before the pending flow is touched. A known one that cannot
// start, like Copilot in the next test, has by then cancelled it.
TEST_F(ChatgptSignInTest, UnknownPlatformIsRefusedAndLeavesThePendingFlow) {
  ASSERT_TRUE(begin("chatgpt").ok());
  auto refused = begin("gemini");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSubscriptionSignInUnsupported);
  EXPECT_EQ(flow().status, "waiting");
}

TEST_F(ChatgptSignInTest, ANewStartCancelsTheWaitingFlowAndClosesItsCallbackServer) {
  ASSERT_TRUE(begin("chatgpt").ok());
  auto refused = begin("copilot");  // no Copilot sign-in is wired in this test
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(flow().status, "cancelled");
  // The server is closed by a handler on the executor, after the status has changed, so the
  // handler needs a chance to run before the port is tried.
  settle();
  EXPECT_FALSE(try_callback("code=x").ok());
}

TEST_F(ChatgptSignInTest, UnansweredFlowTimesOutAndClosesItsCallbackServer) {
  // With no time allowed the flow expires as soon as its timer is served. The start itself still
  // succeeds, and the expiry shows only in the finished flow.
  context_->sign_in_timeout = std::chrono::milliseconds(0);
  ASSERT_TRUE(begin("chatgpt").ok());
  auto timed_out = wait_for_finished_flow(flows_, "chatgpt", std::chrono::seconds(20));
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(timed_out->status, "failed");
  EXPECT_EQ(timed_out->error, "登录已超时，请重试");
  EXPECT_EQ(vault_file()["lastLoginFailure"]["error"], "登录已超时，请重试");
  EXPECT_EQ(vault_file()["lastLoginFailure"]["id"], timed_out->id);
  settle();
  EXPECT_FALSE(try_callback(good_query()).ok());
}

// A plain connection to 127.0.0.1:`port`; -1 when it cannot be made.
int connect_loopback(std::uint16_t port) {
  // Close-on-exec keeps the descriptor out of programs started later; a copy held by a child would
  // keep the connection open after this process closes it. The caller owns what is returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// Whether the server has closed the connection `fd` (nothing is sent on it).
bool closed_by_server(int fd) {
  char byte = 0;
  // Looks without waiting. Zero means the server ended the stream, and "would block" means it is
  // open with nothing to read. Another error, such as a reset, counts as closed.
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Every listener the flow opens, as the system lists this process's listening sockets,
// serves the owner alone: another local user is closed before the flow sees a byte. A
// request naming another host is refused, and a program of the owner holding many idle
// connections cannot take more than the server's few: the browser is still served.
TEST_F(ChatgptSignInTest, EveryListenerOfTheFlowServesTheOwnerAloneWithinItsConnectionLimit) {
  // Taken before the start because the fake identity service is already listening in this process;
  // the difference afterwards is what the flow opened.
  const std::set<std::uint16_t> before = tessary::testing::listening_tcp_ports(::getpid());
  ASSERT_TRUE(begin("chatgpt").ok());
  std::set<std::uint16_t> opened;
  for (std::uint16_t port : tessary::testing::listening_tcp_ports(::getpid()))
    if (!before.contains(port)) opened.insert(port);
  ASSERT_FALSE(opened.empty());
  const std::string state = url_query_of(authorization_url())["state"];

  std::vector<int> idle;
  for (std::uint16_t port : opened) {
    SCOPED_TRACE(port);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Acting as another user is not possible on every machine, so this part runs only where it is;
    // the other checks run everywhere.
    if (tessary::testing::can_act_as_second_user()) {
      auto other = tessary::testing::curl_as_second_user({base + "/auth/callback?code=code-1&state=" + state});
      ASSERT_TRUE(other.ok()) << other.error();
      EXPECT_NE(other->exit_code, 0) << other->standard_output;
      // curl prints 000 when it got no HTTP status, so the connection was dropped without even an
      // error page.
      EXPECT_NE(other->standard_output.find("status=000"), std::string::npos) << other->standard_output;
    }
    EXPECT_EQ(flow().status, "waiting");
    EXPECT_TRUE(identity_.token_forms.empty());

    // The owner's request under another host's name.
    net::HttpRequest foreign;
    foreign.url = base + "/auth/callback?" + good_query();
    // Path and state are right, so the 403 can only be for the Host header, and the flow must not
    // have noticed the request.
    foreign.headers = {{"host", "rebound.example:" + std::to_string(port)}};
    net::HttpClientOptions options;
    options.use_proxy = false;
    options.total_timeout = std::chrono::seconds(20);
    auto refused = net::http_fetch(foreign, options);
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(flow().status, "waiting");

    // Idle connections past the limit: the oldest are closed as newer ones come.
    constexpr std::size_t kIdle = 40, kMostHeld = 16;
    // Drops the connections made to the previous port. Those to the last port stay open on
    // purpose, so the real callback at the end has to get through beside them.
    for (int fd : idle) ::close(fd);
    idle.clear();
    // The server lets go of the connections it answered (on a busy machine, after the
    // answer has reached the client): only the idle ones are counted below.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (tessary::testing::held_connections_on_port(::getpid(), port) != 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::size_t i = 0; i < kIdle; ++i) {
      idle.push_back(connect_loopback(port));
      ASSERT_GE(idle.back(), 0);
    }
    // Until the server has taken every one, each held or already closed by it. A
    // connection just taken is held for a moment beside the ones it makes room for.
    std::size_t held = 0, closed = 0;
    deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Repeats until held and closed add up to 40 with no more than 16 held. Stopping on the sum
    // alone could catch the short moment in which a new connection is held beside the one it
    // replaces. The checks after the loop report a deadline that ran out.
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      held = tessary::testing::held_connections_on_port(::getpid(), port);
      closed = static_cast<std::size_t>(std::count_if(idle.begin(), idle.end(), closed_by_server));
    } while ((held + closed != kIdle || held > kMostHeld) && std::chrono::steady_clock::now() < deadline);
    EXPECT_LE(held, kMostHeld);
    EXPECT_EQ(held + closed, kIdle);
    EXPECT_TRUE(std::none_of(idle.end() - 8, idle.end(), closed_by_server));  // the newest stay
  }
  EXPECT_EQ(callback(good_query()).status, 200);
  for (int fd : idle) ::close(fd);
}

TEST(ChatgptSignInText, ErrorPagesEscapeTheMessage) {
  // The ampersands that escaping brings in must not be escaped again: the quoted & becomes &amp;
  // once, and &lt; does not turn into &amp;lt;.
  EXPECT_EQ(escape_html("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// Every language has its own page; only the Chinese ones carry the (Chinese) reason, and
// no other shows a Chinese character. An unknown language reads the source language.
TEST(ChatgptSignInText, LandingPagesReadInEveryLanguage) {
  const std::string reason = "<原因>";
  EXPECT_EQ(sign_in_success_page("zh-CN"), SignInPage(200,
                                                      "<!doctype html><meta charset=utf-8><title>Tessary</title>"
                                                      "<p>账号已添加，请回到 Tessary。可以关闭此页面。</p>"));
  EXPECT_EQ(sign_in_failure_page("zh-CN", reason).second, failure_page(escape_html(reason)));
  EXPECT_EQ(sign_in_failure_page("it", reason), sign_in_failure_page("zh-CN", reason));
  // Eight languages with two pages each give sixteen entries only if no two pages are alike, so a
  // language falling back to another's text shows up in the final count.
  std::set<std::string> bodies;
  for (const char *language : {"zh-TW", "en", "ja", "ko", "fr", "de", "es", "pt-BR"}) {
    const SignInPage added = sign_in_success_page(language);
    const SignInPage failed = sign_in_failure_page(language, reason);
    EXPECT_EQ(added.first, 200u) << language;
    EXPECT_EQ(failed.first, 400u) << language;
    bodies.insert(added.second);
    bodies.insert(failed.second);
    const bool chinese = std::string_view(language) == "zh-TW";
    EXPECT_EQ(failed.second.find("&lt;原因&gt;") != std::string::npos, chinese) << language;
    if (std::string_view(language) == "ja") continue;  // Japanese writes kanji of its own
    // The page's own words are never the Simplified ones; only Traditional Chinese quotes
    // the reason.
    for (const std::string &body : {added.second, failed.second}) {
      for (std::string_view han : {"账号", "登录", "请回到", "原因"}) {
        // The Traditional Chinese page quotes the reason, so that one word is allowed there; the
        // other three are forbidden in every language that gets this far.
        if (!chinese || han != "原因") {
          EXPECT_EQ(body.find(han), std::string::npos) << language << ": " << body;
        }
      }
    }
  }
  EXPECT_EQ(bodies.size(), 16u);
}

// An account id with a known prefix outweighs the platform: "copilot-1" leads to Copilot although
// "chatgpt" was asked for. "claude-subscription-1" does not steer the choice, so there the
// platform decides. A platform that is not known gives no branch.
TEST(ChatgptSignInText, BranchFollowsTheAccountIdBeforeThePlatform) {
  EXPECT_EQ(sign_in_branch("chatgpt", "official-chatgpt-abc"), SignInBranch::kOfficial);
  EXPECT_EQ(sign_in_branch("chatgpt", "copilot-1"), SignInBranch::kCopilot);
  EXPECT_EQ(sign_in_branch("", ""), SignInBranch::kChatgpt);
  EXPECT_EQ(sign_in_branch("grok", ""), SignInBranch::kGrok);
  EXPECT_EQ(sign_in_branch("cursor", "claude-subscription-1"), SignInBranch::kCursor);
  EXPECT_FALSE(sign_in_branch("openai", "").has_value());
}

}  // namespace
}  // namespace tessary::accounts
