#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "dashboard/dashboard_api.hpp"
#include "dashboard/dashboard_messages.hpp"
#include "dashboard_test_support.hpp"
#include "support/second_user.hpp"
#include "support/test_home.hpp"
#include "trace/trace_store.hpp"

namespace tessary::dashboard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DashboardServerTest;
using testing::RawConnection;
using testing::RawResponse;

// The Host names this server exactly, as the gateway compares it: the loopback by name
// or number and this port, with nothing after it.
TEST_F(DashboardServerTest, HostMustNameTheLoopbackWithThisPort) {
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const std::string port = std::to_string(server_->port());
  const Case cases[] = {
      {{"Host: 127.0.0.1:" + port}, 200},
      {{"Host: localhost:" + port}, 200},
      {{"Host: LocalHost:" + port}, 200},
      {{"Host: 127.0.0.1:" + std::to_string(server_->port() == 1 ? 2 : 1)}, 403},  // another port
      {{"Host: 127.0.0.1:" + port + "@evil.example"}, 403},
      {{"Host: 127.0.0.1:" + port + ", evil.example"}, 403},
      {{"Host: 127.0.0.1:" + port + "0"}, 403},
      {{"Host: 127.0.0.1"}, 403},  // no colon
      {{"Host: 127.0.0.1.evil.example:80"}, 403},
      {{"Host: example.com:80"}, 403},
      {{}, 403},                                        // no Host at all
      {{"Host: 127.0.0.1:" + port + "\xC3\xA9"}, 403},  // a byte beyond ASCII makes the header empty
  };
  for (const auto &c : cases) {
    auto response = request("GET", "/api/theme", c.headers);
    EXPECT_EQ(response.status, c.status) << (c.headers.empty() ? "(none)" : c.headers[0]);
    if (c.status == 403) {
      EXPECT_EQ(error_message(response), "Invalid local Host");
    }
  }
}

// What the parser or the body limit refuses is answered, not just closed: a body framed
// both by Content-Length and by Transfer-Encoding (400), a body over 1 MB (413).
TEST_F(DashboardServerTest, MisframedOrOversizedRequestsAreAnswered) {
  const std::string path = "/api/session/none";
  auto both =
      request("POST", path,
              {"Host: " + host(), "Origin: http://" + host(), "Content-Length: 5", "Transfer-Encoding: chunked"}, "");
  EXPECT_EQ(both.status, 400) << both.head;
  EXPECT_EQ(error_message(both), "Invalid request head");
  auto large = page_request("POST", path, std::string((1u << 20) + 1, 'x'));
  EXPECT_EQ(large.status, 413) << large.head;
  EXPECT_EQ(error_message(large), "Request body too large");
  EXPECT_EQ(page_request("GET", "/api/theme").status, 200);
}

// A body whose end cannot be found (a transfer coding other than chunked alone) is
// refused and the connection closed: read as empty, its bytes would be the next request.
TEST_F(DashboardServerTest, BodyInATransferCodingOtherThanChunkedAloneIsRefused) {
  const std::string smuggled = "GET /api/theme HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const struct {
    const char *coding;
    int status;
    const char *message;
  } cases[] = {
      {"identity", 400, "Invalid request head"},
      {"chunked, identity", 400, "Invalid request head"},
      {"gzip, chunked", 501, "Unsupported transfer coding"},
  };
  for (const auto &c : cases) {
    RawConnection connection(server_->port());
    connection.send("POST /api/session/none HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                    "\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n" + smuggled);
    connection.read_to_end();
    const RawResponse response = testing::parse_raw_response(connection.received());
    EXPECT_EQ(response.status, c.status) << c.coding << ": " << response.head;
    EXPECT_EQ(error_message(response), c.message) << c.coding;
    // One answer only: the body was not served as a request of its own.
    const std::string &received = connection.received();
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << c.coding << ": " << received;
  }
}

TEST_F(DashboardServerTest, OriginMustRepeatTheHostForEveryMethodButGet) {
  write_record("r1", "2026-01-01T00:00:01Z");
  std::string id = session_id();
  const std::string path = "/api/session/" + id + "?summary=1";
  auto same = request("POST", path, {"Host: " + host(), "Origin: http://" + host()});
  EXPECT_EQ(same.status, 200) << same.body;
  auto other_spelling =
      request("POST", path, {"Host: " + host(), "Origin: http://localhost:" + std::to_string(server_->port())});
  EXPECT_EQ(other_spelling.status, 403);
  EXPECT_EQ(error_message(other_spelling), "Invalid dashboard Origin");
  auto missing = request("DELETE", "/api/session/" + id, {"Host: " + host()});
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(error_message(missing), "Invalid dashboard Origin");
  // GET is never checked, whatever Origin it carries.
  auto get = request("GET", path, {"Host: " + host(), "Origin: http://example.com"});
  EXPECT_EQ(get.status, 200);
  // The session survived the refused DELETE.
  EXPECT_EQ(json_body(page_request("GET", path))["total"], 1);
}

TEST_F(DashboardServerTest, FontsAnswerBytesOrAnEmpty404) {
  auto known = page_request("GET", "/fonts/DejaVuSans.woff2");
  ASSERT_EQ(known.status, 200);
  EXPECT_NE(known.head.find("font/woff2"), std::string::npos);
  EXPECT_NE(known.head.find("public, max-age=31536000, immutable"), std::string::npos);
  EXPECT_EQ(known.body.substr(0, 4), "wOF2");
  auto unknown = page_request("GET", "/fonts/NoSuchFont.woff2");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.empty()) << unknown.body;
  // Another method on /fonts/ goes on to the Origin check and then to the API.
  auto post = request("POST", "/fonts/DejaVuSans.woff2", {"Host: " + host()});
  EXPECT_EQ(post.status, 403);
  EXPECT_FALSE(embedded_font("/DejaVuSans.woff2").has_value());
  EXPECT_FALSE(embedded_font("/fonts/dejavusans.woff2").has_value());
}

TEST_F(DashboardServerTest, MovedTraceDirectoryRefusesEverythingAndEndsStreams) {
  RawConnection stream(server_->port());
  stream.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_TRUE(stream.read_until(": connected\n\n"));
  {
    std::lock_guard lock(shared_->mutex);
    shared_->trace_directory_changed = true;
  }
  // The stream notices on its next turn; a live event makes that turn come now.
  write_record("r1", "2026-01-01T00:00:01Z");
  EXPECT_TRUE(stream.read_until("0\r\n\r\n")) << stream.received();
  auto response = request("GET", "/api/theme", {"Host: nowhere"});
  EXPECT_EQ(response.status, 410);
  EXPECT_EQ(error_message(response), "Trace directory changed; reopen the dashboard");
}

TEST_F(DashboardServerTest, EventStreamDeliversTraceEvents) {
  RawConnection stream(server_->port());
  stream.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_TRUE(stream.read_until(": connected\n\n"));
  EXPECT_NE(stream.received().find("text/event-stream"), std::string::npos);
  EXPECT_NE(stream.received().find("no-cache"), std::string::npos);
  write_record("live-1", "2026-01-01T00:00:01Z");
  ASSERT_TRUE(stream.read_until("event: trace\ndata: ")) << stream.received();
  ASSERT_TRUE(stream.read_until("\n\n\r\n"));
  std::string text = stream.received();
  std::size_t data = text.find("event: trace\ndata: ") + 19;
  json summary = json::parse(text.substr(data, text.find('\n', data) - data));
  EXPECT_EQ(summary["id"], "live-1");
}

TEST_F(DashboardServerTest, IdleStreamGetsHeartbeatsAndStopEndsIt) {
  start_server(std::chrono::milliseconds(100));
  RawConnection stream(server_->port());
  stream.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_TRUE(stream.read_until(": heartbeat\n\n")) << stream.received();
  shared_->stop.send(true);
  EXPECT_TRUE(stream.read_until("0\r\n\r\n")) << stream.received();
}

TEST_F(DashboardServerTest, ReaderThatFellBehindIsToldToReset) {
  RawConnection stream(server_->port());
  stream.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_TRUE(stream.read_until(": connected\n\n"));
  // More messages than the channel keeps, sent while the stream's loop is busy.
  {
    std::lock_guard lock(handle_->mutex);
    for (int i = 0; i < 200; ++i)
      store().live_events->send("event: trace\ndata: {\"n\":" + std::to_string(i) + "}\n\n");
  }
  EXPECT_TRUE(stream.read_until("event: reset\ndata: {}\n\n")) << stream.received().substr(0, 400);
  EXPECT_TRUE(stream.read_until("{\"n\":199}"));
}

TEST_F(DashboardServerTest, SmokePathWithoutSmokeFlagIsAnApiPath) {
  auto response = page_request("POST", "/__native-viewer-smoke", "{\"passed\":true}");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(error_message(response), kPathNotServed);
  EXPECT_FALSE(fs::exists(root() / "native-viewer-smoke.json"));
}

TEST_F(DashboardServerTest, ApiAnswersCarryNoStoreAndFailuresAre404) {
  auto theme = page_request("GET", "/api/theme");
  ASSERT_EQ(theme.status, 200);
  EXPECT_NE(theme.head.find("no-store"), std::string::npos);
  EXPECT_EQ(json_body(theme), (json{{"theme", "day"}, {"language", store().language_text}}));
  struct Case {
    std::string method, target, message;
  };
  const Case cases[] = {
      {"GET", "/api/sessions", kPathNotServed},
      {"GET", "/api/session/", trace::kSessionNotFound},
      {"GET", "/api/session/x/reveal", kMethodNotAllowed},
      {"POST", "/api/session/nope/reveal", trace::kSessionNotFound},
  };
  for (const auto &c : cases) {
    auto response = page_request(c.method, c.target);
    EXPECT_EQ(response.status, 404) << c.target;
    EXPECT_EQ(error_message(response), c.message) << c.target;
    EXPECT_NE(response.head.find("application/json"), std::string::npos);
  }
}

TEST_F(DashboardServerTest, EveryAnswerForbidsFramingAndSniffing) {
  auto lower = [](std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::vector<RawResponse> answers = {
      page_request("GET", "/"),
      page_request("GET", "/api/state"),
      page_request("GET", "/fonts/DejaVuSans.woff2"),
      request("GET", "/api/theme", {"Host: example.test:1"}),
      page_request("DELETE", "/api/session/nope"),
  };
  for (const auto &answer : answers) {
    const std::string head = lower(answer.head);
    EXPECT_NE(head.find("x-frame-options: deny"), std::string::npos) << answer.head;
    EXPECT_NE(head.find("content-security-policy: frame-ancestors 'none'"), std::string::npos) << answer.head;
    EXPECT_NE(head.find("x-content-type-options: nosniff"), std::string::npos) << answer.head;
  }
  RawConnection events(server_->port());
  events.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_TRUE(events.read_until(": connected"));
  EXPECT_NE(lower(events.received()).find("x-frame-options: deny"), std::string::npos);
  shared_->stop.send(true);
}

TEST_F(DashboardServerTest, HalfSentOrIdleRequestHeadIsClosedAfterTheLimit) {
  start_server(std::chrono::milliseconds(100), std::chrono::milliseconds(300));
  for (const std::string &sent : {std::string("GET /api/theme HTTP/1.1\r\nHost: 127"), std::string()}) {
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    connection.send(sent);
    const auto started = std::chrono::steady_clock::now();
    connection.read_to_end();  // the connection's own receive limit is 5 s
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "head: " << sent;
  }
  // A connection that keeps its requests coming is served as before, and an event
  // stream lives on past the limit while its blocks are taken.
  EXPECT_EQ(page_request("GET", "/api/theme").status, 200);
  RawConnection events(server_->port());
  events.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  std::string ten_heartbeats;  // ten chunks in a row: about a second, past the limit
  for (int i = 0; i < 10; ++i) ten_heartbeats += "d\r\n: heartbeat\n\n\r\n";
  EXPECT_TRUE(events.read_until(ten_heartbeats)) << events.received();
  shared_->stop.send(true);
}

// A head past the parser's 8 KB is answered with what was too long instead of a closed
// connection: the address (414) or the header fields (431).
TEST_F(DashboardServerTest, OversizedAddressOrHeadIsAnsweredNotJustClosed) {
  struct Case {
    const char *name;
    std::string target;
    std::vector<std::string> headers;
    int status;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"address over 8 KB",
       "/api/sessions?q=" + std::string(9 * 1024, 'q'),
       {"Host: " + host()},
       414,
       "Request URL too long"},
      {"header fields over 8 KB",
       "/api/theme",
       {"Host: " + host(), "X-Big: " + std::string(9 * 1024, 'h')},
       431,
       "Request header fields too large"},
  };
  for (const Case &c : cases) {
    auto response = request("GET", c.target, c.headers);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.head;
    EXPECT_EQ(error_message(response), c.message) << c.name;
  }
  EXPECT_EQ(page_request("GET", "/api/theme").status, 200);
}

// Another user of the machine gets nothing, not even a refusal: the connection is closed
// before its request is read. The owner is served.
TEST_F(DashboardServerTest, AnotherUserIsClosedUnreadWhileTheOwnerIsServed) {
  if (!tessary::testing::can_act_as_second_user()) GTEST_SKIP() << tessary::testing::kSecondUserSkip;
  write_record("r1", "2026-01-01T00:00:00Z");
  for (const std::string &path : {std::string("/api/state"), "/api/session/" + session_id()}) {
    auto other = tessary::testing::curl_as_second_user(
        {"-H", "Host: " + host(), "http://127.0.0.1:" + std::to_string(server_->port()) + path});
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_NE(other->exit_code, 0) << path << ": " << other->standard_output;
    EXPECT_EQ(other->standard_output, "status=000") << path;
    EXPECT_EQ(page_request("GET", path).status, 200) << path;
  }
}

TEST(DashboardServerStart, SecondStartAnswersTheSameUrl) {
  auto handle = std::make_shared<trace::SharedTraceStore>();
  auto shared = std::make_shared<DashboardShared>();
  auto first = start_dashboard_server(handle, shared);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(first->ends_with("/"));
  auto second = start_dashboard_server(std::make_shared<trace::SharedTraceStore>(), shared);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace tessary::dashboard
