/*
 * Drives the HTTP client against fake servers running in the same process and checks both what the
 * caller gets and what the server saw. Most tests script an answer or a handler first, then send
 * the request through http_fetch, which returns the whole answer, or HttpExchange::open, which
 * hands out the body piece by piece. Failures come at two levels: without an answer head the
 * result itself is an error, while a body that breaks off later leaves the status usable and
 * reports its own failure kind. Proxy and certificate tests steer the client through environment
 * variables, so each setenv has to come before the request it is meant for.
 */
#include "net/http_client.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "client_environment.hpp"
#include "exchange_helpers.hpp"
#include "support/fake_http_server.hpp"
#include "support/held_answers.hpp"
#include "support/test_home.hpp"

namespace tessary::net {
namespace {

using exchange_helpers::answer;
using exchange_helpers::echo_handler;
using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::FakeStream;
using testing::ScriptedResponse;

using HttpClient = ClientEnvironment;

TEST_F(HttpClient, FetchSendsHeadersAndBodyAndReadsWholeAnswer) {
  FakeHttpServer server;
  ScriptedResponse r = answer(201, {"hel", "lo"}, true);
  r.headers = {{"X-Reply", "yes"}};
  server.enqueue(r);
  // The body is built with an explicit length of 3 because the literal contains a zero byte;
  // without the length the string would end after "a" and the test would no longer show that
  // binary bodies arrive whole.
  HttpRequest request{.method = "POST",
                      .url = server.url("/v1/things?x=1"),
                      .headers = {{"authorization", "Bearer t"}, {"x-empty", ""}},
                      .body = std::string("a\0b", 3)};
  auto response = http_fetch(request, {});
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "hello");
  // The server sent the name as "X-Reply", so this lookup only succeeds when header names are
  // compared without regard to case.
  EXPECT_EQ(response->header("X-REPLY"), "yes");
  EXPECT_EQ(response->body_failure, HttpFailure::none);
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/things?x=1");
  EXPECT_EQ(got.body, std::string("a\0b", 3));
  EXPECT_EQ(got.header("authorization"), "Bearer t");
  EXPECT_EQ(got.header("content-type"), "");  // no form type of the library's own
  EXPECT_EQ(got.header("expect"), "");
  // The raw list is searched because a lookup by name cannot settle this: the checks above take ""
  // as the sign of an absent header, so an empty header that was sent would look the same as one
  // that was dropped.
  bool saw_empty = false;
  for (const auto &[n, v] : got.headers) saw_empty = saw_empty || (n == "x-empty" && v.empty());
  EXPECT_TRUE(saw_empty);
}

// The Location header points back to the same server, so a client that followed it would show up
// as a second request in the final count.
TEST_F(HttpClient, RedirectIsReturnedNotFollowed) {
  FakeHttpServer server;
  ScriptedResponse r = answer(302, {});
  r.headers = {{"location", server.url("/elsewhere")}};
  server.enqueue(r);
  auto response = http_fetch({.url = server.url("/start")}, {});
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 302);
  server.wait_for_requests(1);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The three scripted answers are used up in the order they are queued, one per fetch, so the
// fetches below must keep the same order: too large, too slow, cut short.
TEST_F(HttpClient, BodyFailuresKeepStatusAndSayWhy) {
  FakeHttpServer server;
  // Each piece of 600 bytes fits under the limit of 1000 used below, but together they make 1200,
  // so the limit has to count the body as a whole and not piece by piece.
  server.enqueue(answer(200, {std::string(600, 'x'), std::string(600, 'y')}, true));
  ScriptedResponse slow = answer(200, {"a", "b"}, true);
  // The pause of 600 ms between pieces is three times the read timeout of 200 ms, so the head
  // arrives and only the body stalls.
  slow.chunk_delay = milliseconds(600);
  server.enqueue(slow);
  ScriptedResponse cut = answer(200, {"partial"});
  cut.cut_short = true;
  server.enqueue(cut);

  auto big = http_fetch({.url = server.url("/big")}, {.max_response_bytes = 1000});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->body_failure, HttpFailure::too_large);
  // Only an upper bound is checked: how much of the body is kept before the failure is left open,
  // as long as it never passes the limit.
  EXPECT_LE(big->body.size(), 1000u);

  auto stalled = http_fetch({.url = server.url("/slow")}, {.read_timeout = milliseconds(200)});
  ASSERT_TRUE(stalled.ok());
  EXPECT_EQ(stalled->body_failure, HttpFailure::timeout);

  auto truncated = http_fetch({.url = server.url("/cut")}, {});
  ASSERT_TRUE(truncated.ok());
  EXPECT_EQ(truncated->body_failure, HttpFailure::transfer);
  // What arrived before the connection broke stays available next to the failure, so a caller can
  // still use or log the partial body.
  EXPECT_EQ(truncated->body, "partial");
  EXPECT_FALSE(truncated->body_error.empty());
}

TEST_F(HttpClient, NoAnswerHeadIsAnError) {
  int port;
  {
    // This server lives just long enough to learn a port number; once the block ends nothing
    // listens there, and the connection below is refused.
    FakeHttpServer closed;
    port = closed.port();
  }
  auto refused = http_fetch({.url = "http://127.0.0.1:" + std::to_string(port) + "/"}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());

  FakeHttpServer server;
  ScriptedResponse late = answer(200, {"x"});
  // The head comes after 1500 ms, well past the total limit of 300 ms, so the fetch has no status
  // to report and must fail as a whole.
  late.head_delay = milliseconds(1500);
  server.enqueue(late);
  auto timed_out = http_fetch({.url = server.url("/")}, {.total_timeout = milliseconds(300)});
  EXPECT_FALSE(timed_out.ok());

  // Neither request may go out: the first has a scheme other than HTTP, and in the second the line
  // break inside the header value would start a header line of its own.
  EXPECT_FALSE(http_fetch({.url = "file:///etc/passwd"}, {}).ok());
  EXPECT_FALSE(http_fetch({.url = server.url("/"), .headers = {{"x", "a\r\nInjected: 1"}}}, {}).ok());
}

TEST_F(HttpClient, PeerThatNeverAnswersIsLeftAfterTheHeadTimeOutOrOnCancel) {
  // Declared before the server because the server's handler uses it: locals are destroyed in
  // reverse order, so it outlives the server.
  testing::HeldAnswers held;
  FakeHttpServer server(held.handler());
  // No answer head within its limit; the connection itself was made at once.
  auto started = std::chrono::steady_clock::now();
  auto silent = HttpExchange::open({.url = server.url("/events")}, {.head_timeout = milliseconds(200)});
  ASSERT_FALSE(silent.ok());
  // The bound is far above the 200 ms limit so that a slow machine does not fail the test, yet it
  // still catches an open that hangs on the silent peer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // Cancelled from another thread while waiting for the head.
  std::stop_source stop;
  // The first arrival was the request that timed out above, so waiting for two means the request
  // to be cancelled has already reached the server. Cancelling earlier would test a cancel before
  // the start instead, which is the last case here.
  std::thread canceller([&] {
    held.wait_for_arrivals(2);
    stop.request_stop();
  });
  started = std::chrono::steady_clock::now();
  auto cancelled = HttpExchange::open({.url = server.url("/events")}, {.cancel = stop.get_token()});
  // The join comes before the assertions because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A cancel requested before the start fails the exchange without waiting at all.
  auto fetched = http_fetch({.url = server.url("/x")}, {.cancel = stop.get_token()});
  ASSERT_FALSE(fetched.ok());
  // Lets the handlers that still hold requests go on, before the server is destroyed at the end of
  // the test.
  held.release();
}

// The two servers answer with different bodies, so the body alone tells which of them the request
// reached.
TEST_F(HttpClient, ProxyFromEnvironmentUnlessSwitchedOff) {
  FakeHttpServer target, proxy;
  target.enqueue(answer(200, {"direct"}));
  proxy.enqueue(answer(200, {"proxied"}));
  setenv("http_proxy", proxy.url().c_str(), 1);
  auto via_proxy = http_fetch({.url = target.url("/p")}, {});
  ASSERT_TRUE(via_proxy.ok());
  EXPECT_EQ(via_proxy->body, "proxied");
  ASSERT_TRUE(proxy.wait_for_requests(1));
  // For plain HTTP a proxy receives the full URL as the request target, not just the path, since
  // it has to learn from it where to forward.
  EXPECT_EQ(proxy.requests()[0].target, target.url("/p"));

  // The variable http_proxy is still set here, so only the option can make this request go direct.
  auto direct = http_fetch({.url = target.url("/p")}, {.use_proxy = false});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->body, "direct");
}

TEST_F(HttpClient, ExchangeHandsOutPiecesAsTheyArrive) {
  FakeHttpServer server;
  ScriptedResponse r = answer(200, {"one", "two"}, true);
  r.chunk_delay = milliseconds(300);
  server.enqueue(r);
  auto exchange = HttpExchange::open({.url = server.url("/stream")}, {});
  ASSERT_TRUE(exchange.ok()) << exchange.error();
  auto &x = **exchange;
  EXPECT_EQ(x.status(), 200);
  // A wait that runs out is not a failure: the read reports waiting and the exchange stays usable,
  // as the next read shows by getting "one".
  EXPECT_EQ(x.read(milliseconds(10)).kind, HttpExchange::Read::waiting);
  std::string seen;
  HttpExchange::Read r1 = x.read(milliseconds(5000));
  ASSERT_EQ(r1.kind, HttpExchange::Read::data);
  EXPECT_EQ(r1.bytes, "one");
  // Collects until something other than data comes, so "two" may arrive in one piece or several. A
  // wait that runs out also leaves the loop, but then fails the check for the end.
  while (true) {
    auto next = x.read(milliseconds(5000));
    if (next.kind != HttpExchange::Read::data) {
      EXPECT_EQ(next.kind, HttpExchange::Read::end);
      break;
    }
    seen += next.bytes;
  }
  EXPECT_EQ(seen, "two");
}

// The server echoes each piece of the request body at once; the client only
// writes the next piece after it read the echo of the previous one, which works
// only when both directions are open together.
TEST_F(HttpClient, Http2ExchangeIsFullDuplex) {
  FakeHttpServer server([](FakeStream &s) {
    s.respond(200, {{"content-type", "application/octet-stream"}});
    while (auto piece = s.read_body()) s.write("echo:" + *piece);
    s.finish();
  });
  // With streamed_body set, "first" is only the opening piece and the request stays open for
  // write_body until finish_body is called.
  HttpRequest request{.method = "POST", .url = server.url("/duplex"), .body = "first", .streamed_body = true};
  auto exchange = HttpExchange::open(request, {.total_timeout = milliseconds(10000), .version = HttpVersion::http2});
  ASSERT_TRUE(exchange.ok()) << exchange.error();
  auto &x = **exchange;
  auto expect_echo = [&](const std::string &text) {
    std::string got;
    // Reads until the expected length is reached, since one echo may be split over several reads.
    // The ASSERT inside needs a lambda that returns nothing, and on failure it leaves only the
    // lambda.
    while (got.size() < text.size()) {
      auto r = x.read(milliseconds(5000));
      ASSERT_EQ(r.kind, HttpExchange::Read::data) << r.error;
      got += r.bytes;
    }
    EXPECT_EQ(got, text);
  };
  expect_echo("echo:first");
  ASSERT_TRUE(x.write_body("second").ok());
  expect_echo("echo:second");
  // Ending the body makes the server's read loop stop, and only then does its handler finish the
  // answer; reading for the end before this call would just wait.
  x.finish_body();
  EXPECT_FALSE(x.write_body("late").ok());
  auto end = x.read(milliseconds(5000));
  EXPECT_EQ(end.kind, HttpExchange::Read::end) << end.error;
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].version, "HTTP/2");
  // The refused "late" is missing from the body, so a write after the end was not sent on.
  EXPECT_EQ(server.requests()[0].body, "firstsecond");
}

// The 100 bytes exceed the cap of 50, so the read must end as failed and not pass off a shortened
// body as complete; the 404 status plays no part in this.
TEST_F(HttpClient, ReadToEndCapsTheBody) {
  FakeHttpServer server;
  server.enqueue(answer(404, {std::string(100, 'e')}));
  auto exchange = HttpExchange::open({.url = server.url("/")}, {});
  ASSERT_TRUE(exchange.ok());
  auto rest = (*exchange)->read_to_end(50);
  EXPECT_EQ(rest.kind, HttpExchange::Read::failed);
  EXPECT_EQ(rest.failure, HttpFailure::too_large);
}

}  // namespace
}  // namespace tessary::net

namespace tessary::net {
namespace {

// The handler takes one piece and then completes its answer, while the client never calls
// finish_body. The end must still be reported; a client that waited for its own side to close
// first would run into the 3 second read limit.
TEST_F(HttpClient, Http2AnswerEndIsSeenWhileRequestBodyIsStillOpen) {
  FakeHttpServer server([](FakeStream &s) {
    s.read_body();
    s.respond(200, {});
    s.write("all");
    s.finish();
  });
  HttpRequest request{.method = "POST", .url = server.url("/half"), .body = "open", .streamed_body = true};
  auto exchange = HttpExchange::open(request, {.total_timeout = milliseconds(10000), .version = HttpVersion::http2});
  ASSERT_TRUE(exchange.ok()) << exchange.error();
  std::string got;
  HttpExchange::Read r;
  while ((r = (*exchange)->read(milliseconds(3000))).kind == HttpExchange::Read::data) got += r.bytes;
  EXPECT_EQ(got, "all");
  EXPECT_EQ(r.kind, HttpExchange::Read::end) << r.error;
}

}  // namespace
}  // namespace tessary::net

namespace tessary::net {
namespace {

using testing::FakeTls;
using testing::FakeTunnelProxy;

// Opens a streamed HTTP/2 exchange, checks one echo and ends the body.
Status echo_round_trip(const std::string &url, HttpClientOptions options) {
  // The options are a copy, so the version and total time set here replace the caller's values,
  // while others such as use_proxy pass through.
  options.version = HttpVersion::http2;
  options.total_timeout = milliseconds(10000);
  auto exchange = HttpExchange::open({.method = "POST", .url = url, .body = "ping", .streamed_body = true}, options);
  if (!exchange.ok()) return fail(exchange.error());
  std::string got;
  // Nine is the length of "echo:ping", five characters of prefix and four of body; change it
  // together with the body.
  while (got.size() < 9) {
    auto r = (*exchange)->read(milliseconds(5000));
    if (r.kind != HttpExchange::Read::data) return fail("no echo: " + r.error);
    got += r.bytes;
  }
  if (got != "echo:ping") return fail("wrong echo: " + got);
  (*exchange)->finish_body();
  return ok_status();
}

TEST_F(HttpClient, Http2OverTlsTrustsOnlyTheStoreAndChecksTheHost) {
  FakeHttpServer server(echo_handler(), tls_files("loopback"));
  // The same process later points this variable at another file and expects a different outcome,
  // so the client may not keep the first store for good.
  setenv("SSL_CERT_FILE", testing::test_data("tls/loopback.crt").c_str(), 1);
  auto trusted = echo_round_trip(server.url("/tls"), {});
  EXPECT_TRUE(trusted.ok()) << trusted.error();
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].version, "HTTP/2");

  setenv("SSL_CERT_FILE", testing::test_data("tls/other.crt").c_str(), 1);
  EXPECT_FALSE(echo_round_trip(server.url("/tls"), {}).ok());

  // The store still names other.crt from the step above, so this server's certificate is meant to
  // pass the trust check and leave the host name as the reason to refuse.
  FakeHttpServer wrong_host(echo_handler(), tls_files("other"));
  EXPECT_FALSE(echo_round_trip(wrong_host.url("/tls"), {}).ok());
}

// Unlike the test above, this one does not add the loopback certificate to the store, and it goes
// through http_fetch, so the check is covered for both ways into the client.
TEST_F(HttpClient, FetchRefusesACertificateOutsideTheSystemStore) {
  FakeHttpServer server(FakeHttpServer::Handler(), tls_files("loopback"));
  server.enqueue(answer(200, {"secret"}));
  EXPECT_FALSE(http_fetch({.url = server.url("/")}, {}).ok());
}

TEST_F(HttpClient, Http2StreamTunnelsThroughTheEnvironmentProxy) {
  FakeHttpServer target(echo_handler());
  FakeTunnelProxy proxy;
  setenv("http_proxy", proxy.url().c_str(), 1);
  auto via_proxy = echo_round_trip(target.url("/t"), {});
  EXPECT_TRUE(via_proxy.ok()) << via_proxy.error();
  ASSERT_EQ(proxy.targets().size(), 1u);
  // The tunnel proxy is given only host and port, where the plain proxy test above sees the whole
  // URL.
  EXPECT_EQ(proxy.targets()[0], "127.0.0.1:" + std::to_string(target.port()));

  EXPECT_TRUE(echo_round_trip(target.url("/t"), {.use_proxy = false}).ok());
  setenv("no_proxy", "127.0.0.1", 1);
  EXPECT_TRUE(echo_round_trip(target.url("/t"), {}).ok());
  // Still one target: neither the request with use_proxy off nor the one whose host is listed in
  // no_proxy went through the proxy, though http_proxy stayed set.
  EXPECT_EQ(proxy.targets().size(), 1u);
}

}  // namespace
}  // namespace tessary::net
