// The client takes a new request's libcurl handle from the ones earlier requests left,
// reset to libcurl's defaults: nothing of the request before it (method, body, headers)
// reaches the next one. The test binary's curl_easy_init counts the handles made and
// hands on to libcurl's.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "net/async_http_client.hpp"
#include "support/fake_http_server.hpp"

namespace {
std::atomic<int> g_handles_made{0};
}  // namespace

extern "C" CURL *curl_easy_init(void) {
  using Init = CURL *(*)();
  static const Init real = reinterpret_cast<Init>(::dlsym(RTLD_NEXT, "curl_easy_init"));
  ++g_handles_made;
  return real();
}

namespace tessary::net {
namespace {

namespace asio = boost::asio;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

asio::awaitable<std::string> read_all(BodyStream &body) {
  std::string out;
  while (auto piece = co_await body.next()) {
    if (!piece->ok()) co_return "error: " + piece->error();
    out += **piece;
  }
  co_return out;
}

TEST(AsyncHttpReuse, LaterRequestsReuseHandlesAndCarryNothingOfTheEarlierOnes) {
  for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  FakeHttpServer server;
  for (int i = 0; i < 6; ++i) {
    ScriptedResponse r;
    r.status = 200;
    r.chunks = {"answer " + std::to_string(i)};
    server.enqueue(r);
  }
  AsyncHttpClient client{AsyncHttpOptions{}};
  // A POST with a body and a header, then a plain GET, three times over.
  std::vector<AsyncHttpRequest> requests;
  for (int i = 0; i < 3; ++i) {
    AsyncHttpRequest post;
    post.method = "POST";
    post.url = server.url("/post");
    post.headers = {{"x-only-on-post", "1"}, {"content-type", "application/json"}};
    post.body = "{\"n\":" + std::to_string(i) + "}";
    requests.push_back(std::move(post));
    AsyncHttpRequest get;
    get.url = server.url("/get");
    requests.push_back(std::move(get));
  }
  asio::io_context io;
  std::exception_ptr failure;
  int made_after_first = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < requests.size(); ++i) {
          auto outcome = co_await client.send(std::move(requests[i]));
          auto *ok = std::get_if<AsyncHttpAnswer>(&outcome);
          EXPECT_NE(ok, nullptr) << i;
          if (!ok) co_return;
          EXPECT_EQ(co_await read_all(*ok->body), "answer " + std::to_string(i));
          // The first request also sets up the connection pool, which libcurl may give a
          // handle of its own.
          if (i == 0) made_after_first = g_handles_made.load();
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  // The first request's handle served the five after it, one after the other.
  EXPECT_EQ(g_handles_made.load() - made_after_first, 0);
  ASSERT_TRUE(server.wait_for_requests(6));
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_EQ(got[i].method, "POST");
      EXPECT_EQ(got[i].body, "{\"n\":" + std::to_string(i / 2) + "}");
      EXPECT_EQ(got[i].header("x-only-on-post"), "1");
    } else {
      EXPECT_EQ(got[i].method, "GET");
      EXPECT_EQ(got[i].target, "/get");
      EXPECT_EQ(got[i].body, "");
      EXPECT_EQ(got[i].header("x-only-on-post"), "");
      EXPECT_EQ(got[i].header("content-type"), "");
    }
  }
}

}  // namespace
}  // namespace tessary::net
