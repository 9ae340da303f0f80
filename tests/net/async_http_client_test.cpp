/*
 * Drives the coroutine HTTP client against a scripted server and checks what comes back. A test
 * queues responses or gives the server a handler, runs its sends inside run_coroutine, and may
 * then read what the server recorded. A send yields either an answer, whose body is pulled piece
 * by piece, or a failure saying what went wrong; trouble after the head shows up as an error piece
 * in the body. Inside coroutines the checks are EXPECT with co_return, because gtest's ASSERT
 * macros use a plain return, which a coroutine may not contain.
 */
#include "net/async_http_client.hpp"

#include <cstdlib>
#include <exception>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "exchange_helpers.hpp"
#include "support/fake_http_server.hpp"

namespace tessary::net {
namespace {

namespace asio = boost::asio;
using exchange_helpers::answer;
using exchange_helpers::run_coroutine;
using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::FakeStream;
using testing::ScriptedResponse;

// Text and error are kept side by side because a body can deliver good pieces and then fail; error
// stays empty when the body came to a normal end.
struct Collected {
  std::string body;
  std::optional<std::string> error;
};

// Pulls pieces until next() gives nullopt, the normal end, or a piece carries an error, which
// stops the loop but keeps the text so far. The body is taken by reference, so the answer that
// owns it must stay alive until this coroutine finishes.
asio::awaitable<Collected> collect(BodyStream &body, milliseconds pause = milliseconds(0)) {
  Collected out;
  while (auto piece = co_await body.next()) {
    if (!piece->ok()) {
      out.error = piece->error();
      break;
    }
    out.body += **piece;
    if (pause.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_return out;
}

// GCC 12 mis-copies a temporary that lives across a co_await, so requests are built
// into named variables first.
AsyncHttpRequest get(std::string url) {
  AsyncHttpRequest request;
  request.url = std::move(url);
  return request;
}

// Proxy variables set in the surrounding shell could send the requests somewhere other than the
// fake server, so each test runs without them and the old values come back afterwards.
class AsyncHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char *v = std::getenv(name);
      // nullopt records a variable that was not set, as opposed to one set to an empty string, so
      // TearDown can restore either state. The value is copied before unsetenv, since the pointer
      // from getenv may not outlive it.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto &[name, v] : saved_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(AsyncHttp, SendsExactlyTheGivenHeadersAndReadsTheAnswer) {
  FakeHttpServer server;
  ScriptedResponse r = answer(201, {"hel", "lo"}, true);
  r.headers = {{"X-Reply", "yes"}, {"Content-Encoding", "gzip"}};
  server.enqueue(r);
  AsyncHttpClient client{AsyncHttpOptions{}};
  // Built outside the coroutine: GCC 12 cannot hold braced string literals across a
  // suspension point.
  AsyncHttpRequest request{.method = "POST",
                           .url = server.url("/v1/things?x=1"),
                           .headers = {{"authorization", "Bearer t"}, {"content-length", "99"}},
                           .body = std::string("a\0b", 3)};
  run_coroutine([&]() -> asio::awaitable<void> {
    auto outcome = co_await client.send(std::move(request));
    auto *ok = std::get_if<AsyncHttpAnswer>(&outcome);
    EXPECT_NE(ok, nullptr);
    if (!ok) co_return;
    EXPECT_EQ(ok->status, 201);
    // Asked for as X-REPLY though the server sent X-Reply: the lookup must ignore case.
    EXPECT_EQ(ok->header("X-REPLY"), "yes");
    // Content encodings are relayed, never decoded.
    EXPECT_EQ(ok->header("content-encoding"), "gzip");
    Collected body = co_await collect(*ok->body);
    EXPECT_EQ(body.body, "hello");
    EXPECT_FALSE(body.error);
  });
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto got = server.requests()[0];
  EXPECT_EQ(got.target, "/v1/things?x=1");
  // The explicit length 3 keeps the NUL and the b after it; built from the literal alone, the
  // string would end at "a".
  EXPECT_EQ(got.body, std::string("a\0b", 3));
  EXPECT_EQ(got.header("content-length"), "3");  // the body's own, not the caller's
  EXPECT_EQ(got.header("authorization"), "Bearer t");
  // libcurl by default adds Accept to requests and a form Content-Type to a POST, and may add
  // Expect to a large one. The caller gave none of them, so none may reach the server.
  EXPECT_EQ(got.header("accept"), "");
  EXPECT_EQ(got.header("content-type"), "");
  EXPECT_EQ(got.header("expect"), "");
}

TEST_F(AsyncHttp, RedirectIsAnAnswerAndConnectionsArePooled) {
  FakeHttpServer server;
  for (int i = 0; i < 5; ++i) {
    ScriptedResponse r = answer(302, {"moved"});
    r.headers = {{"location", server.url("/elsewhere")}};
    server.enqueue(r);
  }
  AsyncHttpClient client{AsyncHttpOptions{}};
  run_coroutine([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      AsyncHttpRequest outcome_request = get(server.url("/start"));
      auto outcome = co_await client.send(std::move(outcome_request));
      auto *ok = std::get_if<AsyncHttpAnswer>(&outcome);
      EXPECT_NE(ok, nullptr);
      if (!ok) co_return;
      EXPECT_EQ(ok->status, 302);
      EXPECT_EQ((co_await collect(*ok->body)).body, "moved");
    }
  });
  ASSERT_TRUE(server.wait_for_requests(5));
  // Five sends must make exactly five requests; a client that followed a location header would add
  // more for /elsewhere.
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(AsyncHttp, FailuresBeforeTheHeadSayWhatKindTheyAre) {
  // Takes the port of a server that is destroyed at the end of the block, so that nothing listens
  // there when the client connects and the connection is refused.
  std::uint16_t closed_port;
  {
    FakeHttpServer closed;
    closed_port = closed.port();
  }
  FakeHttpServer server;
  ScriptedResponse late = answer(200, {"x"});
  // The head comes after 1500 ms while the quick client waits 200 ms, so that send gives up long
  // before an answer exists.
  late.head_delay = milliseconds(1500);
  server.enqueue(late);
  AsyncHttpClient quick({.read_timeout = milliseconds(200)});
  // A CR LF inside a header value would start a second header line on the wire, here "Injected:
  // 1", so the send has to fail.
  AsyncHttpRequest injection{.url = server.url("/"), .headers = {{"x", "a\r\nInjected: 1"}}};
  AsyncHttpClient plain{AsyncHttpOptions{}};
  run_coroutine([&]() -> asio::awaitable<void> {
    AsyncHttpRequest refused_request = get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
    auto refused = co_await plain.send(std::move(refused_request));
    auto *refusal = std::get_if<HttpSendFailure>(&refused);
    EXPECT_NE(refusal, nullptr);
    if (refusal) {
      EXPECT_TRUE(refusal->connect);
      EXPECT_FALSE(refusal->timeout);
      EXPECT_FALSE(refusal->message.empty());
    }

    AsyncHttpRequest silent_request = get(server.url("/late"));
    auto silent = co_await quick.send(std::move(silent_request));
    auto *timeout = std::get_if<HttpSendFailure>(&silent);
    EXPECT_NE(timeout, nullptr);
    if (timeout) {
      EXPECT_TRUE(timeout->timeout);
      EXPECT_FALSE(timeout->connect);
    }

    // libcurl can itself open file URLs, so the client has to reject the scheme; this counts as a
    // request that could not be built.
    AsyncHttpRequest bad_request = get("file:///etc/passwd");
    auto bad = co_await plain.send(std::move(bad_request));
    auto *build = std::get_if<HttpSendFailure>(&bad);
    EXPECT_NE(build, nullptr);
    if (build) {
      EXPECT_TRUE(build->request_build);
    }

    auto injected = co_await plain.send(std::move(injection));
    EXPECT_TRUE(std::holds_alternative<HttpSendFailure>(injected));
  });
}

TEST_F(AsyncHttp, SilenceInsideTheBodyEndsItWithAnErrorPiece) {
  FakeHttpServer server;
  ScriptedResponse slow = answer(200, {"a", "b"}, true);
  // The head must arrive within the limit even on a loaded machine; the silence
  // inside the body is well past it.
  slow.chunk_delay = milliseconds(2500);
  server.enqueue(slow);
  ScriptedResponse cut = answer(200, {"partial"});
  cut.cut_short = true;
  server.enqueue(cut);
  AsyncHttpClient client({.read_timeout = milliseconds(1000)});
  run_coroutine([&]() -> asio::awaitable<void> {
    AsyncHttpRequest outcome_request = get(server.url("/slow"));
    auto outcome = co_await client.send(std::move(outcome_request));
    auto *ok = std::get_if<AsyncHttpAnswer>(&outcome);
    EXPECT_NE(ok, nullptr);
    if (!ok) co_return;
    Collected body = co_await collect(*ok->body);
    EXPECT_TRUE(body.error.has_value());
    // Whether "a" got through before the time limit is left open; the check rules out the whole
    // body "ab".
    EXPECT_NE(body.body, "ab");

    AsyncHttpRequest truncated_request = get(server.url("/cut"));
    auto truncated = co_await client.send(std::move(truncated_request));
    auto *cut_answer = std::get_if<AsyncHttpAnswer>(&truncated);
    EXPECT_NE(cut_answer, nullptr);
    if (!cut_answer) co_return;
    Collected partial = co_await collect(*cut_answer->body);
    EXPECT_EQ(partial.body, "partial");
    EXPECT_TRUE(partial.error.has_value());
  });
}

// A reader slower than the upstream makes the transfer pause and resume many times;
// every byte arrives once and in order, and a pause never counts as silence.
TEST_F(AsyncHttp, SlowReaderPausesTheTransferWithoutLosingBytes) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i % 10);
  FakeHttpServer server([&](FakeStream &s) {
    s.respond(200, {{"content-length", std::to_string(big.size())}});
    for (std::size_t at = 0; at < big.size(); at += 7000) s.write(std::string_view(big).substr(at, 7000));
    s.finish();
  });
  // A second for the answer head on a loaded machine; the reader's pauses are longer.
  AsyncHttpClient client({.read_timeout = milliseconds(1000), .receive_window = 4096});
  run_coroutine([&]() -> asio::awaitable<void> {
    AsyncHttpRequest outcome_request = get(server.url("/big"));
    auto outcome = co_await client.send(std::move(outcome_request));
    auto *ok = std::get_if<AsyncHttpAnswer>(&outcome);
    EXPECT_NE(ok, nullptr);
    if (!ok) co_return;
    Collected body;
    int pieces = 0;
    while (auto piece = co_await ok->body->next()) {
      EXPECT_TRUE(piece->ok());
      if (!piece->ok()) break;
      // A piece may overshoot the 4096-byte window by one libcurl write, at most 16384 bytes by
      // default, so 20480 is the ceiling.
      EXPECT_LE((**piece).size(), 4096u + 16384u);
      body.body += **piece;
      // A wait of 1300 ms between reads is longer than the 1000 ms read timeout, so a client that
      // counted its reader's pause as upstream silence would fail here.
      if (++pieces % 20 == 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(1300));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    EXPECT_TRUE(body.body == big);
  });
}

TEST_F(AsyncHttp, StreamedRequestBodyIsSentAsItIsRead) {
  FakeHttpServer server([](FakeStream &s) {
    std::string all;
    while (auto piece = s.read_body()) all += *piece;
    s.respond(200, {{"content-length", std::to_string(all.size())}});
    s.write(all);
    s.finish();
  });
  AsyncHttpClient client{AsyncHttpOptions{}};
  run_coroutine([&]() -> asio::awaitable<void> {
    std::vector<BodyChunk> pieces;
    // The empty second piece must not be mistaken for the end of the upload: a zero-length chunk
    // is what ends a chunked body, and "two," and the long piece still follow.
    for (std::string piece : {std::string("one,"), std::string(), std::string("two,"), std::string(100000, 'z')})
      pieces.emplace_back(std::move(piece));
    AsyncHttpRequest upload;
    upload.method = "PUT";
    upload.url = server.url("/upload");
    upload.body_stream = std::make_unique<MemoryBody>(std::move(pieces));
    auto outcome = co_await client.send(std::move(upload));
    auto *ok = std::get_if<AsyncHttpAnswer>(&outcome);
    EXPECT_NE(ok, nullptr);
    if (!ok) co_return;
    EXPECT_EQ((co_await collect(*ok->body)).body, "one,two," + std::string(100000, 'z'));
  });
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].method, "PUT");
  // No length is declared for a streamed body, so it has to travel chunked.
  EXPECT_EQ(server.requests()[0].header("transfer-encoding"), "chunked");
}

// Dropping an answer mid-body, or leaving the io_context with connections still in the
// pool, neither hangs nor touches freed memory; the client serves the next request.
TEST_F(AsyncHttp, AbandonedAnswersAndDestroyedContextsAreHarmless) {
  FakeHttpServer server([](FakeStream &s) {
    s.respond(200, {});
    // 50 writes of 1000 bytes with 5 ms after each take at least 250 ms, so the first answer is
    // still arriving when it is dropped after one piece.
    for (int i = 0; i < 50; ++i) {
      s.write(std::string(1000, 'x'));
      std::this_thread::sleep_for(milliseconds(5));
    }
    s.finish();
  });
  AsyncHttpClient client({.receive_window = 1000});
  run_coroutine([&]() -> asio::awaitable<void> {
    {
      AsyncHttpRequest outcome_request = get(server.url("/a"));
      auto outcome = co_await client.send(std::move(outcome_request));
      auto *ok = std::get_if<AsyncHttpAnswer>(&outcome);
      EXPECT_NE(ok, nullptr);
      // One piece is read so the transfer is under way; the end of the block then destroys the
      // answer with the rest unread.
      if (ok) (void)co_await ok->body->next();
    }
    AsyncHttpRequest again_request = get(server.url("/b"));
    auto again = co_await client.send(std::move(again_request));
    auto *ok = std::get_if<AsyncHttpAnswer>(&again);
    EXPECT_NE(ok, nullptr);
    if (ok) {
      EXPECT_EQ((co_await collect(*ok->body)).body.size(), 50000u);
    }
  });
  // A second context while the first is gone: the client builds a new pool for it.
  run_coroutine([&]() -> asio::awaitable<void> {
    AsyncHttpRequest outcome_request = get(server.url("/c"));
    auto outcome = co_await client.send(std::move(outcome_request));
    EXPECT_TRUE(std::holds_alternative<AsyncHttpAnswer>(outcome));
  });
}

}  // namespace
}  // namespace tessary::net
