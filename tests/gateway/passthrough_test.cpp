// Pass-through forwarding to a client's original service: the rules that decide what
// may go there, and requests through a real gateway to a fake original service.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "gateway/gateway_harness.hpp"
#include "gateway/passthrough_forward.hpp"
#include "gateway/passthrough_rules.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway {
namespace {

using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::ScriptedResponse;
using testing::raw_exchange;
using testing::request_text;
using testing::route_to;

TEST(PassThroughRules, UnsafePathsAreRefused) {
  // A path is refused when a whole segment is one or two dots, with %2e read as a dot in either
  // case, so /a/%2E/b fails. A dot that is only part of a segment does no harm: /a/%2e%2ex reads
  // as ..x and passes, as does .well-known. A leading double slash and a backslash are refused as
  // well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/v1/files", true},  {"/v1.2/models", true},   {"/a/%2E/b", false}, {"/a/%2e%2E/b", false},
      {"/a/..", false},     {"/a/./b", false},        {"//evil/x", false}, {"/a\\b", false},
      {"/a/%2e%2ex", true}, {"/a/.well-known", true}, {"/", true},
  };
  for (const auto &[path, safe] : cases) EXPECT_EQ(is_safe_pass_through_path(path), safe) << path;
}

TEST(PassThroughRules, ClientKeyNamesTheAccountBackendForCodexAccountPaths) {
  // Under /backend-api, the codex subtree belongs to the codex entry and wham/usage to the account
  // entry, so the longer prefix has to decide.
  EXPECT_EQ(pass_through_client("/backend-api/wham/usage").key, "@account");
  EXPECT_EQ(pass_through_client("/backend-api/codex/models").key, "codex");
  EXPECT_EQ(pass_through_client("/v1/files").key, "codex");
  // An explicit client prefix names the key itself and is cut off; the rest comes back without a
  // leading slash.
  const PassThroughClient claude = pass_through_client("/_tsy/claude/v1/files");
  EXPECT_EQ(claude.key, "claude");
  EXPECT_EQ(claude.rest, "v1/files");
}

TEST(PassThroughRules, OriginalServiceOnTheGatewayPortIsALoop) {
  // The answer has three states: true for a loopback host on the gateway's port, false for any
  // other address tried here, and no value when the text cannot be read as a URL.
  EXPECT_EQ(points_at_gateway("http://localhost:45233/v1", 45233), std::optional<bool>(true));
  EXPECT_EQ(points_at_gateway("http://localhost:45233/v1", 45234), std::optional<bool>(false));
  EXPECT_EQ(points_at_gateway("http://[::1]:45233", 45233), std::optional<bool>(true));
  EXPECT_EQ(points_at_gateway("http://127.0.0.1", 80), std::optional<bool>(true)) << "the scheme's default port";
  // An equal port is not enough: 45233 on another host is not this gateway.
  EXPECT_EQ(points_at_gateway("https://api.example.test:45233", 45233), std::optional<bool>(false));
  // This checks has_value rather than the bool, because an optional holding false still has a
  // value and would mean a readable URL that points elsewhere.
  EXPECT_FALSE(points_at_gateway("not a url", 45233).has_value());
}

TEST(PassThroughRules, PathsAreRewrittenByTheFirstSwitchThatApplies) {
  struct Case {
    OriginalUpstream upstream;
    std::string path;
    std::string expected;
  };
  // Builds one upstream per row; the three flags stand in the order strip, v1, backend, which is
  // how the rows below are to be read.
  auto with = [](std::string base, bool strip, bool v1, bool backend) {
    OriginalUpstream u;
    u.base_url = std::move(base);
    u.strip_prefix = strip;
    u.v1_carried = v1;
    u.backend_carried = backend;
    return u;
  };
  const std::vector<Case> cases = {
      {with("https://a.test", true, false, false), "/backend-api/codex/models", "/models"},
      {with("https://a.test", true, false, false), "/v1", ""},
      {with("https://a.test", true, false, false), "/v10/x", "/v10/x"},
      {with("https://a.test/v1", false, false, false), "/v1/files", "/files"},
      {with("https://a.test", false, true, false), "/v1", ""},
      // The v1 rule decides even when it changes nothing; the backend rule is not reached.
      {with("https://a.test/v1", false, false, true), "/backend-api/x", "/backend-api/x"},
      {with("https://a.test/backend-api", false, false, false), "/backend-api/wham/usage", "/wham/usage"},
      {with("https://a.test", false, false, false), "/v1/files", "/v1/files"},
  };
  for (const Case &c : cases) EXPECT_EQ(rewrite_pass_through_path(c.path, c.upstream), c.expected) << c.path;
}

// The function returns a refusal, or nothing when the request may go on, and edits the headers it
// is given in place. That is why each block below uses its own set of fields. The bool argument
// says whether the client's account is shared with the service.
TEST(PassThroughRules, CredentialsThatBelongElsewhereAreRefusedOrReplaced) {
  OriginalUpstream own;
  own.base_url = "https://a.test";
  own.credential = "own-key";
  // Differs from the first upstream in its credential alone, so the later refusals can come only
  // from that.
  OriginalUpstream empty = own;
  empty.credential = "";
  const std::vector<std::string> managed = {"managed-key"};

  // A query key equal to the service's own credential passes; a local subscription never does.
  http::fields none;
  EXPECT_FALSE(apply_pass_through_credentials(none, "key=own-key", own, false, managed).has_value());
  // A credential in the query is refused, not replaced: api_key=other is not the service's own
  // key, so the answer is 401.
  auto foreign_query = apply_pass_through_credentials(none, "a=1&api_key=other", own, false, managed);
  ASSERT_TRUE(foreign_query.has_value());
  EXPECT_EQ(foreign_query->status, 401u);
  EXPECT_EQ(foreign_query->message, kForeignQueryCredentialText);
  // Account sharing is on here and in the next check, and still neither the local subscription
  // marker nor a managed key may pass in the query.
  EXPECT_TRUE(apply_pass_through_credentials(none, "key=x-local-subscription", own, true, managed).has_value());
  EXPECT_TRUE(apply_pass_through_credentials(none, "access_token=managed-key", own, true, managed).has_value());

  // Without account sharing, the client's credentials give way to the service's own.
  http::fields headers;
  headers.set("authorization", "Bearer managed-key");
  headers.set("cookie", "c=1");
  // The cookie and the account id identify the client just as the token does, so all three must go
  // when the service's own key is used.
  headers.set("chatgpt-account-id", "acct");
  EXPECT_FALSE(apply_pass_through_credentials(headers, "", own, false, managed).has_value());
  EXPECT_EQ(headers["authorization"], "Bearer own-key");
  EXPECT_EQ(headers.count("cookie"), 0u);
  EXPECT_EQ(headers.count("chatgpt-account-id"), 0u);
  OriginalUpstream header_style = own;
  // With this flag the credential travels in x-api-key, and no authorization header may appear
  // beside it.
  header_style.header_style = true;
  http::fields keyed;
  keyed.set("x-api-key", "managed-key");
  EXPECT_FALSE(apply_pass_through_credentials(keyed, "", header_style, false, managed).has_value());
  EXPECT_EQ(keyed["x-api-key"], "own-key");
  EXPECT_EQ(keyed.count("authorization"), 0u);

  // With account sharing, the client's own login stays, unless a managed key is among it.
  http::fields shared;
  shared.set("authorization", "Bearer client-login");
  EXPECT_FALSE(apply_pass_through_credentials(shared, "", own, true, managed).has_value());
  EXPECT_EQ(shared["authorization"], "Bearer client-login");
  http::fields shared_managed;
  // Sharing covers only the client's own login. A managed key must not reach the original service,
  // so it is replaced by the service's key even with sharing on.
  shared_managed.set("authorization", "Bearer managed-key");
  EXPECT_FALSE(apply_pass_through_credentials(shared_managed, "", own, true, managed).has_value());
  EXPECT_EQ(shared_managed["authorization"], "Bearer own-key");

  // With no credential of its own, a request carrying only a cookie is refused; a bare one goes bare.
  http::fields cookie_only;
  // There is no own credential to put in place of the cookie, so the request is answered with 401
  // and not sent on stripped.
  cookie_only.set("cookie", "session=1");
  auto refused = apply_pass_through_credentials(cookie_only, "", empty, false, managed);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->message, kForeignHeaderCredentialText);
  http::fields bare;
  // No credential came in and none is configured, so the request passes, and no empty
  // authorization header may be added.
  bare.set("accept", "application/json");
  EXPECT_FALSE(apply_pass_through_credentials(bare, "", empty, false, managed).has_value());
  EXPECT_EQ(bare.count("authorization"), 0u);

  OriginalUpstream broken = own;
  // A line break inside a header value would end that header and begin another, so such a
  // credential is reported as invalid and never set.
  broken.credential = "bad\r\nvalue";
  http::fields any;
  auto invalid = apply_pass_through_credentials(any, "", broken, false, managed);
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->message, kInvalidOriginalCredentialText);
}

TEST(PassThroughRules, AccountSharingNeedsAnOfficialLoginToTheSameService) {
  RouteTarget login;
  login.official = true;
  login.oauth = true;
  login.provider.base_url = "https://chat.test/backend-api/codex/";
  OriginalUpstream upstream;
  upstream.base_url = "https://chat.test/backend-api";
  EXPECT_TRUE(shares_account(&login, upstream, "codex"));
  upstream.base_url = "https://chat.test/other";
  EXPECT_FALSE(shares_account(&login, upstream, "codex"));
  // The same upstream that fails for codex passes for the account key, so the differing path does
  // not count there.
  EXPECT_TRUE(shares_account(&login, upstream, "@account"));
  // Being official is not enough without the OAuth login.
  login.oauth = false;
  EXPECT_FALSE(shares_account(&login, upstream, "@account"));
  // A missing route target is a valid argument and means there is no login to share.
  EXPECT_FALSE(shares_account(nullptr, upstream, "@account"));
}

// Runs a real gateway per test. Each test calls start() first, since the gateway and its port do
// not exist before that, and then talks to it over a raw socket.
class PassThroughTest : public tessary::testing::TempHome {
 protected:
  void TearDown() override {
    // The gateway was given a directory of the temporary home for its data, so it has to be gone
    // before the base class tears down.
    gateway_.reset();
    TempHome::TearDown();
  }

  // A gateway whose pass-through stage is the real one, with Codex traced and its
  // original service at `original` (or a refusal text).
  void start(OriginalUpstreamEntry original) {
    GatewayStages stages;
    // The stage needs the gateway's stop signal, but the gateway is built from the stages. This
    // shared cell breaks the circle: it starts as null and is filled once the harness exists, so
    // the callback must not run before then. The lambda holds its own reference, which keeps the
    // cell alive after start() returns.
    auto state_holder = std::make_shared<GatewayState *>(nullptr);
    stages.forward_pass_through = pass_through_stage([state_holder] { return (*state_holder)->stop_signal(); });
    testing::Routes routes;
    // The route's key has the same text as the managed credential registered below, so a test can
    // send it and see it replaced.
    routes.codex = route_to("codex-up", "http://127.0.0.1:9/v1", "responses", "managed-key");
    gateway_ = std::make_unique<testing::GatewayHarness>(dir("data"), routes, "", std::move(stages));
    *state_holder = &gateway_->state();
    auto tables = std::make_shared<RoutingTables>();
    tables->original_upstreams.emplace("codex", std::move(original));
    tables->managed_credentials = {"managed-key"};
    // Replacing the routes swaps everything at once, so the current codex and claude routes are
    // read back and passed in again unchanged.
    RoutingSnapshot now = gateway_->state().clone_snapshot();
    gateway_->state().replace_routes(now.codex, now.claude, tables);
  }

  // Tests that need a service without a credential pass an empty string as the second argument.
  static OriginalUpstream upstream_at(std::string base_url, std::string credential = "own-key") {
    OriginalUpstream u;
    u.base_url = std::move(base_url);
    u.credential = std::move(credential);
    return u;
  }

  std::unique_ptr<testing::GatewayHarness> gateway_;
};

TEST_F(PassThroughTest, RequestReachesTheOriginalServiceWithItsOwnCredentialAndWithoutHopByHopHeaders) {
  FakeHttpServer original;
  // The keep-alive header in this answer concerns only the connection between gateway and service
  // and must not reach the client, while x-kept must. The body comes in two pieces to show that
  // they arrive joined in order.
  original.enqueue({200,
                    {{"content-type", "text/plain"}, {"keep-alive", "timeout=5"}, {"x-kept", "1"}},
                    {"first piece,", " second piece"},
                    std::chrono::milliseconds(20),
                    true});
  start(upstream_at(original.url()));
  const std::uint16_t port = gateway_->port();
  // Connection names x-drop, which makes that header hop-by-hop for this request; X-Keep is not
  // named and has to survive.
  testing::RawAnswer got =
      raw_exchange(port, request_text("POST", "/v1/files?purpose=x", port,
                                      "Authorization: Bearer managed-key\r\nCookie: c=1\r\nX-Drop: 1\r\nX-Keep: 2\r\n"
                                      "Keep-Alive: timeout=9\r\nTE: trailers\r\nConnection: x-drop\r\n",
                                      "payload"));
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "first piece, second piece");
  EXPECT_EQ(got.headers.count("keep-alive"), 0u);
  EXPECT_EQ(got.headers["x-kept"], "1");
  // Stops the test if nothing arrived, because front() on an empty list is undefined.
  ASSERT_TRUE(original.wait_for_requests(1));
  const tessary::testing::RecordedRequest sent = original.requests().front();
  EXPECT_EQ(sent.target, "/v1/files?purpose=x");
  EXPECT_EQ(sent.body, "payload");
  EXPECT_EQ(sent.header("authorization"), "Bearer own-key");
  EXPECT_EQ(sent.header("cookie"), "");
  EXPECT_EQ(sent.header("x-keep"), "2");
  // A header that was not sent reads as an empty string here.
  for (const char *name : {"x-drop", "keep-alive", "te"}) EXPECT_EQ(sent.header(name), "") << name;
}

TEST_F(PassThroughTest, RefusalsAnswerWithTheGatewaysTexts) {
  FakeHttpServer original;
  struct Case {
    std::string target;
    std::string headers;
    unsigned status;
    std::string_view message;
  };
  // The encoded dots fail the path rule, the unknown client has no traced service, and the lone
  // cookie has no credential to give way to.
  const std::vector<Case> cases = {
      {"/v1/%2E%2e/secrets", "", 502, kInvalidPathText},
      {"/clients/unknown-client/v1/files", "", 404, kUntracedClientText},
      {"/v1/files", "Cookie: session=1\r\n", 401, kForeignHeaderCredentialText},
  };
  // The empty credential is what makes the cookie row fail; with a key set, the cookie would be
  // dropped and the request forwarded.
  start(upstream_at(original.url(), ""));
  for (const Case &c : cases) {
    const std::uint16_t port = gateway_->port();
    testing::RawAnswer got = raw_exchange(port, request_text("GET", c.target, port, c.headers));
    ASSERT_TRUE(got.ok) << c.target;
    EXPECT_EQ(got.status, c.status) << c.target;
    auto body = base::try_parse_json(got.body);
    ASSERT_TRUE(body.has_value()) << got.body;
    EXPECT_NE(got.body.find(std::string(c.message)), std::string::npos) << got.body;
  }
  // All of the refusals must be decided before any connection to the original service.
  EXPECT_TRUE(original.requests().empty());
}

TEST_F(PassThroughTest, OriginalServiceThatIsTheGatewayItselfIsRefused) {
  // The port is known only once the gateway runs; its original service is then set to it.
  start(std::string("not yet"));
  const std::uint16_t port = gateway_->port();
  // Works on a copy of the live tables, so the managed credentials stay and the running gateway
  // sees the change only when the routes are replaced.
  auto tables = std::make_shared<RoutingTables>(*gateway_->state().clone_snapshot().tables);
  // Without this, emplace would find the codex key already there and keep the old refusal text.
  tables->original_upstreams.clear();
  tables->original_upstreams.emplace("codex", upstream_at("http://localhost:" + std::to_string(port) + "/v1"));
  RoutingSnapshot now = gateway_->state().clone_snapshot();
  gateway_->state().replace_routes(now.codex, now.claude, tables);
  testing::RawAnswer got = raw_exchange(port, request_text("GET", "/v1/files", port));
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.status, 502u);
  EXPECT_NE(got.body.find(std::string(kGatewayLoopText)), std::string::npos) << got.body;
}

TEST_F(PassThroughTest, RefusalTextOfTheTableIsAnsweredAsItIs) {
  // A table entry holds either an upstream or a text; a text means that no forwarding is tried and
  // the client gets it with a 502.
  start(std::string("原始上游未配置"));
  const std::uint16_t port = gateway_->port();
  testing::RawAnswer got = raw_exchange(port, request_text("GET", "/v1/files", port));
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.status, 502u);
  EXPECT_NE(got.body.find("原始上游未配置"), std::string::npos);
}

TEST_F(PassThroughTest, UnreachableOriginalServiceIsA502) {
  // The test counts on nothing listening on this loopback port, so the connection itself fails.
  start(upstream_at("http://127.0.0.1:9"));
  const std::uint16_t port = gateway_->port();
  testing::RawAnswer got = raw_exchange(port, request_text("GET", "/v1/files", port));
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.status, 502u);
  EXPECT_NE(got.body.find(std::string(kPassThroughConnectFailedText)), std::string::npos);
}

}  // namespace
}  // namespace tessary::gateway
