/*
 * Exercises HTTP/2 exchanges whose request and response bodies are open at the same time, against
 * fake servers in the test process. The client side is written as coroutines that run on an
 * io_context driven by the test's own thread, with a time limit so that a hang becomes a failure.
 * The coroutines record what they saw in a string, and the test compares it once the context has
 * stopped. Besides the normal exchange, the tests cover a server that never answers and a caller
 * that leaves during a read.
 */
#include "net/async_http2.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "client_environment.hpp"
#include "exchange_helpers.hpp"

namespace tessary::net {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::FakeStream;
using testing::FakeTunnelProxy;
using AsyncHttp2 = ClientEnvironment;
using exchange_helpers::echo_handler;

// The pointer is null when a coroutine ended normally. Otherwise the exception is thrown from the
// completion handler, leaves io.run_for() and so reaches the test.
void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

// Runs `work` on a private io_context for at most `limit`; false when it had not
// finished by then.
bool run_for(asio::awaitable<void> work, milliseconds limit = milliseconds(20000)) {
  // The context belongs to this call: work that is unfinished at the limit is destroyed with it on
  // return and cannot run on later.
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr failure) {
    finished = true;
    rethrow(failure);
  });
  io.run_for(limit);
  return finished;
}

// The default of 10 seconds is below the 20 seconds of run_for, so a stuck exchange ends with its
// own error before the context gives up.
HttpClientOptions h2(milliseconds total = milliseconds(10000)) {
  HttpClientOptions options;
  options.version = HttpVersion::http2;
  options.total_timeout = total;
  return options;
}

HttpRequest streamed_post(std::string url, std::string first_piece) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(first_piece);
  // The body given here is only the first piece; the request stays open for write_body() until
  // finish_body() is called.
  request.streamed_body = true;
  return request;
}

// The server echoes each piece at once; the client writes the next piece only after
// the echo of the previous one arrived, so both directions are open together.
asio::awaitable<void> echo_twice(std::string url, std::string &transcript) {
  HttpRequest request = streamed_post(url, "ping");
  request.headers.push_back({"x-probe", "1"});
  auto opened = co_await AsyncHttp2Exchange::open(std::move(request), h2());
  if (!opened.ok()) {
    transcript = "open failed: " + opened.error();
    co_return;
  }
  AsyncHttp2Exchange &exchange = **opened;
  transcript += std::to_string(exchange.status()) + ";";
  // One entry for each expected echo: after "echo:ping" the client sends "pong", and after
  // "echo:pong" the empty entry means that nothing more is written.
  const std::vector<std::string> replies = {"pong", ""};
  for (const std::string &next : replies) {
    std::string got;
    // Both echoes are 9 bytes long ("echo:" plus 4), and one may arrive in several pieces, so
    // reading goes on until it is complete.
    while (got.size() < 9) {
      auto piece = co_await exchange.read();
      if (piece.kind != HttpExchange::Read::data) {
        transcript += "no echo: " + piece.error;
        co_return;
      }
      got += piece.bytes;
    }
    transcript += got + ";";
    if (!next.empty()) {
      Status sent = co_await exchange.write_body(next);
      if (!sent.ok()) transcript += "write failed;";
    }
  }
  // Ends the request body; the last read then expects the server to end its side too, rather than
  // more data or an error.
  exchange.finish_body();
  auto end = co_await exchange.read();
  transcript += end.kind == HttpExchange::Read::end ? std::string("end") : "not ended: " + end.error;
}

TEST_F(AsyncHttp2, ExchangeIsFullDuplexDirectThroughAProxyAndOverTls) {
  FakeHttpServer plain(echo_handler());
  FakeHttpServer tls(echo_handler(), tls_files("loopback"));
  FakeTunnelProxy proxy;
  struct Case {
    const char *name;
    std::string url;
    std::string proxy;
  };
  const Case cases[] = {
      {"direct", plain.url("/d"), ""}, {"proxy", plain.url("/p"), proxy.url()}, {"tls", tls.url("/t"), ""}};
  // Makes the test's own certificate a trusted one, without which the TLS case would fail at
  // verification.
  setenv("SSL_CERT_FILE", testing::test_data("tls/loopback.crt").c_str(), 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proxy.empty()) {
      // Cleared explicitly because the environment outlives a round: the tls case comes right
      // after the proxy case.
      unsetenv("http_proxy");
    } else {
      setenv("http_proxy", c.proxy.c_str(), 1);
    }
    std::string transcript;
    ASSERT_TRUE(run_for(echo_twice(c.url, transcript)));
    EXPECT_EQ(transcript, "200;echo:ping;echo:pong;end");
  }
  // A single tunnel proves that the proxy case went through the proxy and the other two did not.
  ASSERT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(proxy.targets()[0], "127.0.0.1:" + std::to_string(plain.port()));
  // The direct and the proxy case both end at this server; the tls case has its own.
  ASSERT_TRUE(plain.wait_for_requests(2));
  for (const auto &request : plain.requests()) {
    EXPECT_EQ(request.version, "HTTP/2");
    EXPECT_EQ(request.body, "pingpong");
    EXPECT_EQ(request.header("x-probe"), "1");
  }
}

// A server that accepts the stream and never answers: the exchange's time limit ends
// the wait for the head.
TEST_F(AsyncHttp2, SilentServerEndsAtTheTimeLimit) {
  // Declared before the server, whose handler uses all three by reference, so that they outlive
  // it.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  FakeHttpServer silent([&](FakeStream &) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
  });
  std::string outcome;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_for([&]() -> asio::awaitable<void> {
    HttpRequest request = streamed_post(silent.url("/"), "x");
    // The request is complete at once, so what runs into the limit is the wait for the response,
    // not an open body.
    request.streamed_body = false;
    auto opened = co_await AsyncHttp2Exchange::open(std::move(request), h2(milliseconds(300)));
    outcome = opened.ok() ? "opened" : opened.error();
  }()));
  // The bound is generous for slow machines, yet well below the 20 seconds the handler would hold
  // the stream.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(outcome.find("longer than 300 ms"), std::string::npos) << outcome;
  {
    std::lock_guard lock(mutex);
    // Lets the handler return now instead of sitting out its 20 seconds.
    release = true;
  }
  released.notify_all();
}

// The caller of a waiting read goes away: the wait ends at once, and dropping the
// exchange resets the stream, which the server sees as the end of the request body.
TEST_F(AsyncHttp2, CancelledReadEndsPromptlyAndDroppingResetsTheStream) {
  std::atomic<bool> body_ended{false};
  FakeHttpServer server([&](FakeStream &s) {
    s.respond(200, {});
    s.write("first");
    while (s.read_body(milliseconds(15000))) {
    }
    body_ended = s.body_ended();
  });
  asio::io_context io;
  asio::cancellation_signal client_gone;
  std::string seen;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto opened =
            co_await AsyncHttp2Exchange::open(streamed_post(server.url("/"), "hello"), h2(milliseconds(60000)));
        if (!opened.ok()) co_return;
        auto first = co_await (*opened)->read();
        seen = first.bytes;
        auto second = co_await (*opened)->read();  // nothing more comes until the client leaves
        // A cancelled read comes back as "waiting", neither data nor an end. The coroutine then
        // finishes, which destroys its local exchange and thereby resets the stream.
        seen += second.kind == HttpExchange::Read::waiting ? ";cancelled" : ";" + second.error;
      },
      asio::bind_cancellation_slot(client_gone.slot(), [&](std::exception_ptr) { finished = true; }));
  asio::steady_timer leave(io, milliseconds(500));
  // The timer runs on the same context as the coroutine, so the signal is emitted on the thread
  // that also runs the read; cancellation signals are not thread-safe.
  leave.async_wait([&](boost::system::error_code) { client_gone.emit(asio::cancellation_type::terminal); });
  const auto started = std::chrono::steady_clock::now();
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(seen, "first;cancelled");
  ASSERT_TRUE(server.wait_for_requests(1, milliseconds(10000)));
  EXPECT_TRUE(body_ended.load());
}

}  // namespace
}  // namespace tessary::net
