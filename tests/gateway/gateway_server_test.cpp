// The gateway through real sockets: intake, admission, refusals and the model-API
// handling, in front of fake model services on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <zstd.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "gateway/gateway_harness.hpp"
#include "gateway/ingress.hpp"
#include "gateway/request_memory.hpp"
#include "gateway/upstream_diagnostics.hpp"
#include "support/held_answers.hpp"
#include "support/second_user.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using std::chrono::milliseconds;
using tessary::testing::FakeHttpServer;
using tessary::testing::FakeStream;

class GatewayServerTest : public tessary::testing::TempHome {
 protected:
  std::filesystem::path data_root() { return dir("data"); }
};

// ---- refusals and their exact bytes ----

TEST_F(GatewayServerTest, ErrorBodiesHaveTheExactShapeOfEachDialect) {
  FakeModelService service;
  Routes routes;
  routes.model_clients["kimi-code"] = route_to("chatty", service.base_url(), "chat-completions");
  GatewayHarness gateway(data_root(), routes);

  // A count for a connection that does not speak Messages: the Messages shape.
  RawAnswer count = raw_exchange(gateway.port(),
                                 request_text("POST", "/clients/kimi-code/v1/messages/count_tokens", gateway.port(),
                                              "Content-Type: application/json\r\n", R"({"model":"m","messages":[]})"));
  ASSERT_TRUE(count.ok);
  EXPECT_EQ(count.status, 501u);
  EXPECT_EQ(count.headers["content-type"], "application/json");
  EXPECT_EQ(count.body,
            R"({"error":{"message":"当前上游没有可用的原生 Token 计数接口","type":"api_error"},"type":"error"})");

  // A client without a route: the OpenAI-style shape, for Gemini clients as well.
  RawAnswer unrouted =
      raw_exchange(gateway.port(), request_text("POST", "/clients/no-route/v1beta/models/g:generateContent",
                                                gateway.port(), "Content-Type: application/json\r\n", "{}"));
  ASSERT_TRUE(unrouted.ok);
  EXPECT_EQ(unrouted.status, 404u);
  EXPECT_EQ(unrouted.body, R"({"error":{"message":"请先为客户端选择模型服务","type":"gateway_protocol_error"}})");
  EXPECT_EQ(unrouted.headers["content-length"], std::to_string(unrouted.body.size()));
}

TEST_F(GatewayServerTest, ClientPrefixRefusalsNameTheProblem) {
  GatewayHarness gateway(data_root(), Routes{});
  // Without a "/" after the id the path is Codex's and goes through pass-through.
  (void)raw_exchange(gateway.port(), request_text("POST", "/clients/kimi-code", gateway.port()));
  EXPECT_EQ(gateway.log().pass_through_targets.size(), 1u);
  RawAnswer bad_id = raw_exchange(
      gateway.port(), request_text("POST", "/clients/my.client/v1/chat/completions", gateway.port(), "", "{}"));
  EXPECT_EQ(bad_id.status, 404u);
  EXPECT_NE(bad_id.body.find("无效客户端身份"), std::string::npos);
}

// A page on another site can reach the loopback port; neither a foreign Host (DNS
// rebinding) nor a foreign Origin (cross-site request) gets through, and the refusal
// is in the dialect of the path.
TEST_F(GatewayServerTest, ForeignHostOrOriginIsRefusedBeforeAnythingElse) {
  FakeModelService service;
  Routes routes;
  routes.claude = route_to("claude-up", service.base_url(), "anthropic-messages");
  routes.codex = route_to("codex-up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();
  const std::string body = R"({"model":"m","messages":[]})";

  struct Case {
    std::string host;
    std::string origin;  // "" for none
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(port), "", true},
      {"localhost:" + std::to_string(port), "", true},
      {"LocalHost:" + std::to_string(port), "", true},
      {"[::1]:" + std::to_string(port), "", true},
      {"127.0.0.1:" + std::to_string(port), "http://localhost:3000", true},
      {"127.0.0.1:" + std::to_string(port), "https://127.0.0.1", true},
      {"evil.example:" + std::to_string(port), "", false},
      {"127.0.0.1.evil.example:" + std::to_string(port), "", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1:" + std::to_string(port + 1), "", false},
      {"localhost:" + std::to_string(port) + "@evil", "", false},
      {"127.0.0.1:" + std::to_string(port), "http://evil.example", false},
      {"127.0.0.1:" + std::to_string(port), "null", false},
      {"127.0.0.1:" + std::to_string(port), "http://localhost.evil.example", false},
      {"127.0.0.1:" + std::to_string(port), "", true},
  };
  for (const Case &c : cases) {
    std::string text = "POST /_tsy/claude/v1/messages HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                       (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") +
                       "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    RawAnswer answer = raw_exchange(port, text);
    ASSERT_TRUE(answer.ok) << c.host << " " << c.origin;
    if (c.accepted) {
      EXPECT_EQ(answer.status, 200u) << c.host << " " << c.origin;
    } else {
      EXPECT_EQ(answer.status, 403u) << c.host << " " << c.origin;
      auto parsed = base::try_parse_json(answer.body);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ((*parsed)["type"], "error");  // the Messages shape
      EXPECT_EQ((*parsed)["error"]["type"], "api_error");
    }
  }
  // Nothing refused reached a stage or held a lease.
  EXPECT_EQ(gateway.log().model_targets.size(), 7u);
  EXPECT_EQ(gateway.activity().active_request_count(), 0u);

  // A Responses path gets the OpenAI shape.
  RawAnswer responses =
      raw_exchange(port, "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(responses.body, std::string(R"({"error":{"message":")") + std::string(kForeignOriginText) +
                                R"(","type":"gateway_protocol_error"}})");
}

// ---- path classification ----

TEST_F(GatewayServerTest, PathsThatAreNoModelCallGoToPassThrough) {
  FakeModelService service;
  FakeHttpServer original([](FakeStream &s) {
    while (s.read_body()) {
    }
    s.respond(200, {{"content-length", "8"}});
    s.write("original");
    s.finish();
  });
  Routes routes;
  routes.codex = route_to("codex-up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes, original.url());
  const std::uint16_t port = gateway.port();

  struct Case {
    std::string method;
    std::string target;
    std::string headers;
    bool model;
  };
  const std::vector<Case> cases = {
      {"POST", "/clients/kimi-code", "", false},     {"GET", "/v1/responses", "", false},
      {"PUT", "/v1/responses", "", false},           {"POST", "/v1beta/models/x:embedContent", "", false},
      {"GET", "/backend-api/wham/usage", "", false}, {"POST", "/v1/responses", "", true},
      {"POST", "//v1/responses", "", true},          {"GET", "/v1/models", "", true},
  };
  for (const Case &c : cases) {
    RawAnswer answer =
        raw_exchange(port, request_text(c.method, c.target, port, c.headers, c.method == "GET" ? "" : "{}"));
    ASSERT_TRUE(answer.ok) << c.target;
    if (!c.model)
      EXPECT_EQ(answer.body, "original") << c.method << " " << c.target;
    else
      EXPECT_NE(answer.body, "original") << c.method << " " << c.target;
  }
  std::lock_guard lock(gateway.log().mutex);
  EXPECT_EQ(gateway.log().pass_through_targets,
            (std::vector<std::string>{"/clients/kimi-code", "/v1/responses", "/v1/responses",
                                      "/v1beta/models/x:embedContent", "/backend-api/wham/usage"}));
  EXPECT_EQ(gateway.log().model_targets, (std::vector<std::string>{"/v1/responses", "//v1/responses", "/v1/models"}));
  ASSERT_TRUE(original.wait_for_requests(5));
  EXPECT_EQ(original.requests()[0].target, "/clients/kimi-code");
}

TEST_F(GatewayServerTest, ClaudeCodeReachesMessagesWithItsPrefixRemovedAndItsQueryKept) {
  FakeModelService service;
  Routes routes;
  routes.claude = route_to("claude-up", service.base_url(), "anthropic-messages");
  GatewayHarness gateway(data_root(), routes);
  RawAnswer answer = raw_exchange(gateway.port(), request_text("POST", "/_tsy/claude/v1/messages?beta=true",
                                                               gateway.port(), "", R"({"model":"m"})"));
  EXPECT_EQ(answer.status, 200u);
  std::lock_guard lock(gateway.log().mutex);
  EXPECT_EQ(gateway.log().model_targets, std::vector<std::string>{"/v1/messages?beta=true"});
  EXPECT_EQ(gateway.log().origins.front(), nullptr);  // the fast path leaves the request as it is
}

// The pass-through stage of these tests logs its failures as pass-through does: the
// log keeps only the origin of the upstream and nothing of the client's credentials,
// and a line that would pass 1 MiB starts a new generation.
TEST_F(GatewayServerTest, UpstreamFailuresAreLoggedRedactedAndRotated) {
  std::uint16_t closed_port;
  {
    FakeHttpServer closed;
    closed_port = closed.port();
  }
  FakeHttpServer failing([](FakeStream &s) {
    while (s.read_body()) {
    }
    s.respond(503, {{"content-length", "4"}});
    s.write("busy");
    s.finish();
  });
  Routes routes;
  routes.codex = route_to("codex-up", "http://127.0.0.1:9", "responses");
  const std::filesystem::path logs = data_root() / "logs";
  tessary::testing::write_file(logs / kDiagnosticsFile, std::string(1048300, 'x'));
  {
    GatewayHarness unreachable(data_root(), routes, "http://127.0.0.1:" + std::to_string(closed_port) + "/api");
    RawAnswer refused =
        raw_exchange(unreachable.port(), request_text("GET", "/backend-api/usage?key=AIzaQUERYSECRET&x=1",
                                                      unreachable.port(), "Authorization: Bearer sk-HEADERSECRET\r\n"));
    EXPECT_EQ(refused.status, 502u);
    EXPECT_EQ(refused.body.find("HEADERSECRET"), std::string::npos);
    GatewayHarness answering(data_root(), routes, failing.url());
    RawAnswer busy = raw_exchange(answering.port(), request_text("GET", "/backend-api/usage", answering.port()));
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.body, "busy");
    ASSERT_TRUE(unreachable.state().services().diagnostics->wait_idle(std::chrono::seconds(10)));
    ASSERT_TRUE(answering.state().services().diagnostics->wait_idle(std::chrono::seconds(10)));
  }
  EXPECT_EQ(std::filesystem::file_size(logs / kDiagnosticsPreviousFile), 1048300u);
  const std::string log = tessary::testing::read_file(logs / kDiagnosticsFile);
  for (const char *leak : {"QUERYSECRET", "HEADERSECRET", "/backend-api", "/api"})
    EXPECT_EQ(log.find(leak), std::string::npos) << leak;
  std::vector<nlohmann::json> lines;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(nlohmann::json::parse(log.substr(at, end - at)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "forwarding_transport_error");
  EXPECT_EQ(lines[0]["connect"], true);
  EXPECT_EQ(lines[0]["upstreamOrigin"], "http://127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(lines[1]["event"], "forwarding_http_error");
  EXPECT_EQ(lines[1]["status"], 503);
}

// ---- admission and leases ----

// The upstream streams one event, then waits for the test before the rest.
struct GatedStream {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  void open() {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(20), [this] { return release; });
  }
};

// A streamed Responses request on a new connection to the gateway, its answer's head read.
struct StreamedRequest {
  explicit StreamedRequest(std::uint16_t port) {
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(stream, asio::buffer(request_text("POST", "/v1/responses", port, "", R"({"stream":true})")));
    http::read_header(stream, buffer, parser);
  }
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
};

TEST_F(GatewayServerTest, StoppingRefusesNewRequestsWhileAnAdmittedStreamKeepsFlowing) {
  GatedStream gate;
  FakeHttpServer upstream([&](FakeStream &s) {
    while (s.read_body()) {
    }
    s.respond(200, {{"content-type", "text/event-stream"}});
    s.write("data: one\n\n");
    gate.wait();
    s.write("data: two\n\n");
    s.finish();
  });
  Routes routes;
  routes.codex = route_to("codex-up", upstream.url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();

  StreamedRequest streamed(port);
  auto &[io, stream, buffer, parser] = streamed;
  EXPECT_EQ(parser.get().result_int(), 200u);
  std::string seen;
  char piece[256];
  auto read_some = [&] {
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    beast::error_code ec;
    http::read_some(stream, buffer, parser, ec);
    seen.append(piece, sizeof piece - parser.get().body().size);
    return ec;
  };
  while (seen.find("one") == std::string::npos) ASSERT_FALSE(read_some());
  EXPECT_EQ(gateway.activity().active_request_count(), 1u);

  gateway.activity().set_stopping();
  RawAnswer refused = raw_exchange(port, request_text("POST", "/v1/responses", port, "", "{}"));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body,
            R"({"error":{"message":"Gateway 正在停止，请恢复直连后重试","type":"gateway_protocol_error"}})");

  gate.open();
  while (!parser.is_done()) {
    beast::error_code ec = read_some();
    if (ec && ec != http::error::need_buffer) break;
  }
  EXPECT_EQ(seen, "data: one\n\ndata: two\n\n");
  // The lease goes once the answer has been delivered.
  for (int i = 0; i < 200 && gateway.activity().active_request_count() != 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(gateway.activity().active_request_count(), 0u);
}

// An answer that declares five bytes releases its lease right after the fifth, even
// though its upstream keeps the connection open.
TEST_F(GatewayServerTest, ContentLengthFiveReleasesTheLeaseAfterByteFive) {
  GatedStream gate;
  FakeHttpServer upstream([&](FakeStream &s) {
    while (s.read_body()) {
    }
    s.respond(200, {{"content-length", "5"}});
    s.write("12345");
    gate.wait();  // the upstream side stays open
    s.finish();
  });
  Routes routes;
  routes.codex = route_to("codex-up", upstream.url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(stream, asio::buffer(request_text("POST", "/v1/responses", port, "", "{}")));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.body(), "12345");
  for (int i = 0; i < 200 && gateway.activity().active_request_count() != 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(gateway.activity().active_request_count(), 0u);
  gate.open();
}

// ---- the slow path ----

std::string zstd_compress(const std::string &text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

TEST_F(GatewayServerTest, ZstdChatAndGeminiBodiesAreDecodedBeforeTheyAreRead) {
  FakeModelService service;
  Routes routes;
  routes.model_clients["kimi-code"] = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();

  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  RawAnswer answer = raw_exchange(port, request_text("POST", "/clients/kimi-code/v1/chat/completions", port,
                                                     "Content-Encoding: zstd\r\n", zstd_compress(chat)));
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  auto parsed = base::try_parse_json(answer.body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["object"], "chat.completion");
  EXPECT_EQ((*parsed)["choices"][0]["message"]["content"], "hello from upstream");

  const std::string gemini = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
  RawAnswer generated =
      raw_exchange(port, request_text("POST", "/clients/kimi-code/v1beta/models/g-1:generateContent?key=K&alt=sse&x=1",
                                      port, "Content-Encoding: zstd\r\n", zstd_compress(gemini)));
  EXPECT_EQ(generated.status, 200u) << generated.body;
  EXPECT_NE(generated.body.find("hello from upstream"), std::string::npos);

  RawAnswer unsupported = raw_exchange(
      port, request_text("POST", "/clients/kimi-code/v1/chat/completions", port, "Content-Encoding: br\r\n", chat));
  EXPECT_EQ(unsupported.status, 415u);

  std::lock_guard lock(gateway.log().mutex);
  ASSERT_EQ(gateway.log().model_targets.size(), 2u);
  EXPECT_EQ(gateway.log().model_targets[0], "/v1/responses");
  // The Gemini key and the alt switch never leave the gateway.
  EXPECT_EQ(gateway.log().model_targets[1], "/v1/responses?x=1");
  auto forwarded = base::try_parse_json(gateway.log().model_bodies[0]);
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_TRUE(forwarded->contains("input"));  // converted to the Responses form
  ASSERT_NE(gateway.log().origins[0], nullptr);
  EXPECT_EQ(gateway.log().origins[0]->client, "kimi-code");
  EXPECT_EQ(gateway.log().origins[0]->protocol, "chat-completions");
  EXPECT_EQ(gateway.log().origins[0]->path, "/clients/kimi-code/v1/chat/completions");
  EXPECT_EQ(gateway.log().origins[1]->protocol, "gemini");
}

// Compressed bodies that each inflate to 3 MiB, many at once: what the requests in
// flight hold never passes the bound (here 130 MiB, room for four, each holding its body
// and the parsed copy of its text in each of the forms it takes on its way); past it a
// request is
// refused with 503 in its client's dialect while the others wait at the service, and
// what they held is given back when their answers are done.
TEST_F(GatewayServerTest, ConcurrentZstdBombsStayUnderTheMemoryBound) {
  constexpr std::uint64_t kBody = 3ull << 20;
  constexpr std::uint64_t kBound = 130ull << 20;
  // Inflating, converting and sending megabytes is slow in a sanitized build on a busy
  // machine: the limits are generous.
  tessary::testing::HeldAnswers held(std::chrono::minutes(3));
  FakeHttpServer upstream(held.handler([](FakeStream &s) {
    while (s.read_body()) {  // answering before the body is read would reset the sender
    }
    const std::string answer = base::wire_json(responses_answer("ok", "m"));
    s.respond(200, {{"content-type", "application/json"}, {"content-length", std::to_string(answer.size())}});
    s.write(answer);
    s.finish();
  }));
  Routes routes;
  routes.model_clients["kimi-code"] = route_to("up", upstream.url(), "responses");
  GatewayHarness gateway(data_root(), routes, "", {}, [&](GatewayServices &services) {
    services.activity = std::make_shared<RequestActivity>(kBound);
  });
  const std::uint16_t port = gateway.port();
  const std::string bomb =
      zstd_compress(R"({"model":"m","messages":[{"role":"user","content":")" + std::string(kBody, 'a') + R"("}]})");
  ASSERT_LT(bomb.size(), 8u * 1024);
  const std::string chat_bomb =
      request_text("POST", "/clients/kimi-code/v1/chat/completions", port, "Content-Encoding: zstd\r\n", bomb);
  const std::string messages_bomb =
      request_text("POST", "/clients/kimi-code/v1/messages", port, "Content-Encoding: zstd\r\n", bomb);

  // Four fill the bound, one after another, and wait at the service.
  std::vector<RawAnswer> admitted(4);
  std::vector<std::jthread> waiting;
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    waiting.emplace_back([&, i] { admitted[i] = raw_exchange(port, chat_bomb); });
    ASSERT_TRUE(held.wait_for_arrivals(i + 1, std::chrono::minutes(1)))
        << "request " << i << " never reached the service";
  }
  const std::uint64_t full = gateway.activity().held_request_bytes();
  EXPECT_GT(full, 4 * kBody);
  EXPECT_LE(full, kBound);

  // Eight more at once: none fits, each is told so in its own dialect.
  std::vector<RawAnswer> refused(8);
  {
    std::vector<std::jthread> burst;
    for (std::size_t i = 0; i < refused.size(); ++i)
      burst.emplace_back([&, i] { refused[i] = raw_exchange(port, i % 2 ? messages_bomb : chat_bomb); });
  }
  for (std::size_t i = 0; i < refused.size(); ++i) {
    ASSERT_TRUE(refused[i].ok) << i;
    EXPECT_EQ(refused[i].status, 503u) << refused[i].body;
    const json body = json::parse(refused[i].body);
    const json &error = base::json_member_or_null(body, "error");
    EXPECT_EQ(base::json_text_member(error, "message"), kRequestMemoryBusy) << refused[i].body;
    EXPECT_EQ(base::json_text_member(error, "type"), i % 2 ? "api_error" : "gateway_protocol_error") << refused[i].body;
  }
  EXPECT_EQ(held.arrived(), 4u);
  EXPECT_LE(gateway.activity().held_request_bytes(), kBound);

  held.release();
  waiting.clear();
  for (const RawAnswer &answer : admitted) EXPECT_EQ(answer.status, 200u) << answer.body;
  for (int i = 0; i < 500 && gateway.activity().active_request_count() != 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(gateway.activity().active_request_count(), 0u);
  EXPECT_EQ(gateway.activity().held_request_bytes(), 0u);
  // What was given back serves the next request.
  EXPECT_EQ(raw_exchange(port, chat_bomb).status, 200u);
}

// A body that alone would pass the bound can never be served: 413, not a retry later.
// Its parsed members count, not only its bytes.
TEST_F(GatewayServerTest, BodyAlonePastTheMemoryBoundIs413) {
  FakeModelService service;
  Routes routes;
  routes.model_clients["kimi-code"] = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes, "", {}, [](GatewayServices &services) {
    services.activity = std::make_shared<RequestActivity>(8ull << 20);
  });
  const std::uint16_t port = gateway.port();
  std::string members = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"metadata":{)";
  for (int i = 0; i < 100000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  members += "}}";
  ASSERT_LT(members.size(), 2u << 20);  // small in bytes, large once parsed
  // Empty strings: each is a value and a string block of its own once parsed.
  std::string strings = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"metadata":[)";
  for (int i = 0; i < 300000; ++i) strings += i ? ",\"\"" : "\"\"";
  strings += "]}";
  for (const std::string &body :
       {R"({"model":"m","messages":[{"role":"user","content":")" + std::string(9u << 20, 'a') + R"("}]})", members,
        strings}) {
    RawAnswer answer =
        raw_exchange(port, request_text("POST", "/clients/kimi-code/v1/chat/completions", port, "", body));
    EXPECT_EQ(answer.status, 413u) << answer.body;
    EXPECT_NE(answer.body.find("请求过大"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(gateway.activity().held_request_bytes(), 0u);
}

// The peak resident size of this process, in bytes; `reset` starts a new peak from the
// current size.
std::uint64_t peak_resident_bytes(bool reset = false) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Five million empty strings, 15 MB of text sent as a kilobyte of zstd, would take far
// more than the bound once parsed: refused by their count before any is parsed, in the
// client's dialect, with the process's peak well within the bound.
TEST_F(GatewayServerTest, BombOfEmptyStringsIsRefusedBeforeItIsParsed) {
  FakeModelService service;
  Routes routes;
  routes.model_clients["kimi-code"] = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes);  // the application's bound
  const std::uint16_t port = gateway.port();
  std::string strings = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"metadata":[)";
  strings.reserve(15u << 20);
  for (int i = 0; i < 5000000; ++i) strings += i ? ",\"\"" : "\"\"";
  strings += "]}";
  const std::string bomb = zstd_compress(strings);
  strings = std::string();
  ASSERT_LT(bomb.size(), 64u * 1024);
  const std::uint64_t before = peak_resident_bytes(true);
  for (const auto &[path, type] : {std::pair{"/clients/kimi-code/v1/chat/completions", "gateway_protocol_error"},
                                   std::pair{"/clients/kimi-code/v1/messages", "api_error"}}) {
    RawAnswer answer = raw_exchange(port, request_text("POST", path, port, "Content-Encoding: zstd\r\n", bomb));
    ASSERT_TRUE(answer.ok) << path;
    EXPECT_EQ(answer.status, 413u) << answer.body;
    const json body = json::parse(answer.body);
    const json &error = base::json_member_or_null(body, "error");
    EXPECT_EQ(base::json_text_member(error, "message"), kRequestTooManyValues) << answer.body;
    EXPECT_EQ(base::json_text_member(error, "type"), type) << answer.body;
  }
  EXPECT_EQ(gateway.activity().held_request_bytes(), 0u);
  const std::uint64_t grown = peak_resident_bytes() - before;
  EXPECT_LT(grown, kRequestMemoryBound * 3 / 2) << grown;
}

// A body is held at what all its forms take while the request runs (several times its
// weight), before it is parsed: 40,000 empty messages weigh about 20 MB, under a bound of
// 48 MiB, but take several times that on their way through the gateway, so they are
// refused before any of it is spent, while a quarter of them is served.
TEST_F(GatewayServerTest, BodyWhoseFormsInFlightWouldPassTheBoundIsRefusedBeforeItIsParsed) {
  FakeModelService service;
  Routes routes;
  routes.model_clients["kimi-code"] = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes, "", {}, [](GatewayServices &services) {
    services.activity = std::make_shared<RequestActivity>(48ull << 20);
  });
  const std::uint16_t port = gateway.port();
  auto messages = [](int count) {
    std::string body = R"({"model":"m","messages":[)";
    for (int i = 0; i < count; ++i) body += i ? R"(,{"role":"user","content":""})" : R"({"role":"user","content":""})";
    return body + "]}";
  };
  const std::string large = messages(40000);
  const BodyWeight weight = request_body_weight(large);
  ASSERT_LT(weight.bytes, 48ull << 20);
  const std::uint64_t before = peak_resident_bytes(true);
  RawAnswer refused =
      raw_exchange(port, request_text("POST", "/clients/kimi-code/v1/chat/completions", port, "", large));
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.status, 413u) << refused.body;
  EXPECT_NE(refused.body.find("请求过大"), std::string::npos) << refused.body;
  EXPECT_LT(peak_resident_bytes() - before, weight.bytes);
  {
    std::lock_guard lock(gateway.log().mutex);
    EXPECT_TRUE(gateway.log().model_bodies.empty());
  }
  RawAnswer served =
      raw_exchange(port, request_text("POST", "/clients/kimi-code/v1/chat/completions", port, "", messages(10000)));
  EXPECT_EQ(served.status, 200u) << served.body;
  for (int i = 0; i < 500 && gateway.activity().active_request_count() != 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(gateway.activity().held_request_bytes(), 0u);
}

// DeepSeek Harness, CodeBuddy and WorkBuddy are offered model ids of the gateway's own;
// they stand for the model of the connection serving the client, and only when that
// connection names one. A Gemini key in the query never goes upstream.
TEST_F(GatewayServerTest, OwnModelIdsStandForTheConnectionsModel) {
  FakeModelService service;
  auto with_model = [&](const std::string &id, const std::string &model) {
    auto target = std::make_shared<RouteTarget>(*route_to(id, service.base_url(), "responses"));
    target->provider.codex_model = model;
    return RouteTargetPtr(target);
  };
  Routes routes;
  routes.model_clients["deepseek-harness"] = with_model("ds", "real-model");
  routes.model_clients["codebuddy-code"] = with_model("cb", "real-model");
  routes.model_clients["workbuddy"] = with_model("wb", "real-model");
  routes.model_clients["kimi-code"] = with_model("kimi", "real-model");
  routes.model_clients["bare"] = with_model("bare", "");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();

  struct Case {
    std::string client;
    std::string model;
    std::string forwarded;
  };
  const std::vector<Case> cases = {
      {"deepseek-harness", "tessary/default", "real-model"},
      {"deepseek-harness", "tessary/real-model", "tessary/real-model"},
      {"codebuddy-code", "tessary/real-model", "real-model"},
      {"workbuddy", "tessary/real-model", "real-model"},
      {"codebuddy-code", "tessary/other-model", "tessary/other-model"},
      {"codebuddy-code", "tessary/default", "tessary/default"},
      {"kimi-code", "tessary/default", "tessary/default"},  // not offered to this client
      {"bare", "tessary/default", "tessary/default"},       // the connection names no model
  };
  for (const Case &c : cases) {
    const std::string body = R"({"model":")" + c.model + R"(","input":"hi"})";
    RawAnswer answer =
        raw_exchange(port, request_text("POST", "/clients/" + c.client + "/v1/responses", port, "", body));
    EXPECT_EQ(answer.status, 200u) << c.client << " " << c.model;
  }
  RawAnswer generated =
      raw_exchange(port, request_text("POST", "/clients/kimi-code/v1beta/models/g-1:generateContent?key=K&alt=sse",
                                      port, "", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"));
  EXPECT_EQ(generated.status, 200u);

  std::lock_guard lock(gateway.log().mutex);
  ASSERT_EQ(gateway.log().model_bodies.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto sent = base::try_parse_json(gateway.log().model_bodies[i]);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ((*sent)["model"], cases[i].forwarded) << cases[i].client << " " << cases[i].model;
    // The trace keeps what the client asked for.
    EXPECT_EQ(gateway.log().origins[i]->body["model"], cases[i].model);
  }
  EXPECT_EQ(gateway.log().model_targets.back(), "/v1/responses");
}

TEST_F(GatewayServerTest, StreamedChatGetsChatChunksAndNativeChatPassesUnchanged) {
  FakeModelService service;
  FakeHttpServer native([](FakeStream &s) {
    while (s.read_body()) {
    }
    s.respond(200, {{"content-type", "text/event-stream"}, {"x-tsy-native-chat", "1"}});
    s.write("data: {\"native\":true}\n\ndata: [DONE]\n\n");
    s.finish();
  });
  Routes routes;
  routes.model_clients["kimi-code"] = route_to("up", service.base_url(), "responses");
  routes.model_clients["qwen-code"] = route_to("native", native.url(), "chat-completions");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();
  const std::string chat = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

  RawAnswer converted =
      raw_exchange(port, request_text("POST", "/clients/kimi-code/v1/chat/completions", port, "", chat));
  EXPECT_EQ(converted.status, 200u);
  EXPECT_EQ(converted.headers["content-type"], "text/event-stream");
  EXPECT_NE(converted.body.find("chat.completion.chunk"), std::string::npos) << converted.body;
  EXPECT_NE(converted.body.find("data: [DONE]"), std::string::npos);

  RawAnswer passed = raw_exchange(port, request_text("POST", "/clients/qwen-code/v1/chat/completions", port, "", chat));
  EXPECT_EQ(passed.body, "data: {\"native\":true}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(passed.headers.count("x-tsy-native-chat"), 0u);
  std::lock_guard lock(gateway.log().mutex);
  auto native_body = base::try_parse_json(gateway.log().model_bodies[1]);
  ASSERT_TRUE(native_body.has_value());
  EXPECT_TRUE(native_body->contains("messages"));  // native chat keeps its own form
}

TEST_F(GatewayServerTest, GeminiModelListIsBuiltFromTheOpenAiList) {
  FakeModelService service;
  Routes routes;
  routes.model_clients["gemini-cli"] = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  RawAnswer list =
      raw_exchange(gateway.port(), request_text("GET", "/clients/gemini-cli/v1beta/models", gateway.port()));
  ASSERT_EQ(list.status, 200u);
  auto parsed = base::try_parse_json(list.body);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ((*parsed)["models"].size(), 2u);
  EXPECT_EQ((*parsed)["models"][0]["name"], "models/a");
  EXPECT_EQ((*parsed)["models"][1]["name"], "models/b");
  std::lock_guard lock(gateway.log().mutex);
  EXPECT_EQ(gateway.log().model_targets, std::vector<std::string>{"/v1/models"});
}

TEST_F(GatewayServerTest, TokenCountsGoToTheMessagesServiceOnly) {
  FakeModelService service;
  Routes routes;
  routes.claude = route_to("claude-up", service.base_url() + "/v2", "anthropic-messages", "secret-key");
  routes.model_clients["gemini-cli"] = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();

  RawAnswer counted = raw_exchange(port, request_text("POST", "/_tsy/claude/v1/messages/count_tokens", port, "",
                                                      R"({"model":"claude-x","messages":[]})"));
  EXPECT_EQ(counted.status, 200u);
  EXPECT_EQ(counted.body, R"({"input_tokens":42})");
  ASSERT_TRUE(service.server.wait_for_requests(1));
  auto sent = service.server.requests()[0];
  EXPECT_EQ(sent.target, "/v2/messages/count_tokens");  // a version segment ends the base
  EXPECT_EQ(sent.header("x-api-key"), "secret-key");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");

  RawAnswer gemini =
      raw_exchange(port, request_text("POST", "/clients/gemini-cli/v1beta/models/g:countTokens", port, "", "x"));
  EXPECT_EQ(gemini.status, 501u);
  EXPECT_NE(gemini.body.find("当前上游未提供 Gemini 原生计数，不返回估算值"), std::string::npos);

  RawAnswer oversize = raw_exchange(port, request_text("POST", "/clients/gemini-cli/v1/chat/completions", port, "",
                                                       std::string(16 * 1024 * 1024 + 1, ' ')));
  EXPECT_EQ(oversize.status, 413u);
  EXPECT_NE(oversize.body.find("请求过大"), std::string::npos);
}

// ---- the connection ----

TEST_F(GatewayServerTest, KeepAliveServesRequestsOneAfterAnotherAndReadsChunkedBodies) {
  FakeModelService service;
  Routes routes;
  routes.model_clients["kimi-code"] = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::flat_buffer buffer;
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  for (int i = 0; i < 3; ++i) {
    std::string text =
        "POST /clients/kimi-code/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size() - 5);
    text += std::string(size) + "\r\n" + body.substr(0, body.size() - 5) + "\r\n5\r\n" + body.substr(body.size() - 5) +
            "\r\n0\r\n\r\n";
    asio::write(stream, asio::buffer(text));
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_NE(response.body().find("hello from upstream"), std::string::npos);
  }
  EXPECT_EQ(gateway.server().open_connections(), 1u);
}

// The body reaches the model stage byte for byte however it is framed and however it
// arrives: one piece or several of the server's, with a known length or chunked, in one
// write or with the head and its start apart from the rest.
TEST_F(GatewayServerTest, BodiesReachTheModelStageByteForByteInEveryFraming) {
  FakeModelService service;
  Routes routes;
  routes.codex = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();
  auto body_of = [](std::size_t size) {
    std::string text = R"({"model":"m","input":")";
    for (std::size_t i = 0; text.size() + 2 < size; ++i) text += static_cast<char>('a' + i % 26);
    return text + "\"}";
  };
  auto chunked = [](const std::string &body) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += 40000) {
      const std::string piece = body.substr(at, 40000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      out += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char *name;
    std::size_t size;
    bool chunk;
    std::size_t first_write;  // bytes of the body sent with the head; the rest follows apart
  };
  const Case cases[] = {
      {"small, one write", 2000, false, std::string::npos},
      {"small, split after the head", 2000, false, 0},
      {"small, split inside the body", 2000, false, 700},
      {"several pieces, one write", 200000, false, std::string::npos},
      {"several pieces, split inside the body", 200000, false, 70000},
      {"chunked, several chunks", 150000, true, std::string::npos},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = body_of(c.size);
    const std::string framing =
        c.chunk ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string head = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\n" + framing + "Connection: close\r\n\r\n";
    const std::string wire = c.chunk ? chunked(body) : body;
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::size_t first = std::min(c.first_write, wire.size());
    asio::write(stream, asio::buffer(head + wire.substr(0, first)));
    if (first < wire.size()) asio::write(stream, asio::buffer(wire.substr(first)));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), 200u) << response.body();
    std::lock_guard lock(gateway.log().mutex);
    ASSERT_FALSE(gateway.log().model_bodies.empty());
    EXPECT_EQ(gateway.log().model_bodies.back().size(), body.size());
    EXPECT_TRUE(gateway.log().model_bodies.back() == body);
  }
  std::lock_guard lock(gateway.log().mutex);
  EXPECT_EQ(gateway.log().model_bodies.size(), std::size(cases));
}

// A head past the limit gets an answer that says what was too long, not a closed
// connection; a body whose chunk framing is broken is a bad request, not a large one.
TEST_F(GatewayServerTest, OversizedHeadsAndBrokenChunksAreAnsweredInTheirOwnTerms) {
  FakeModelService service;
  Routes routes;
  routes.model_clients["kimi-code"] = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();
  const std::string chat = "/clients/kimi-code/v1/chat/completions";
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  auto chunked = [&](const std::string &extra, const std::string &chunks) {
    return "POST " + chat + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nTransfer-Encoding: chunked\r\n" + extra + "Connection: close\r\n\r\n" + chunks;
  };
  struct Case {
    const char *name;
    std::string request;
    unsigned status;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"header over 256 KB", request_text("POST", chat, port, "X-Big: " + std::string(300 * 1024, 'h') + "\r\n", body),
       431, "请求头过大"},
      {"target over 256 KB", request_text("GET", "/v1/models?q=" + std::string(300 * 1024, 't'), port), 414,
       "请求地址过长"},
      {"malformed chunk size", chunked("", "zz\r\n" + body + "\r\n0\r\n\r\n"), 400, "无效请求正文"},
      {"chunk size past 64 bits", chunked("", "fffffffffffffffffff\r\n" + body + "\r\n0\r\n\r\n"), 400, "无效请求正文"},
      {"malformed chunk size, compressed", chunked("Content-Encoding: zstd\r\n", "zz\r\nxx\r\n0\r\n\r\n"), 400,
       "无效请求正文"},
      {"both Content-Length and Transfer-Encoding",
       chunked("Content-Length: " + std::to_string(body.size()) + "\r\n", "0\r\n\r\n"), 400, "请求头无效"},
      {"Content-Length given twice, two ways", request_text("POST", chat, port, "Content-Length: 3\r\n", body), 400,
       "请求头无效"},
  };
  for (const Case &c : cases) {
    RawAnswer answer = raw_exchange(port, c.request);
    ASSERT_TRUE(answer.ok) << c.name;
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.body, base::wire_json({{"error", {{"message", c.message}, {"type", "gateway_protocol_error"}}}}))
        << c.name;
  }
  // The gateway still serves.
  EXPECT_EQ(raw_exchange(port, request_text("POST", chat, port, "", body)).status, 200u);
}

// A body framed by a transfer coding the gateway cannot undo, or whose end it cannot
// find, is refused and the connection closed: read as if it were empty, it would go
// upstream as an empty request and its bytes would be taken for the next request.
TEST_F(GatewayServerTest, BodyInATransferCodingOtherThanChunkedAloneIsRefusedAndNeverForwarded) {
  FakeModelService service;
  Routes routes;
  routes.codex = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();
  const std::string chat = "/v1/responses";
  const std::string body = R"({"model":"m","input":"hi"})";
  // What follows the head: the body as one chunk, then a whole second request.
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunk = std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  const std::string smuggled = request_text("POST", chat, port, "", body);
  struct Case {
    const char *codings;  // the Transfer-Encoding lines
    unsigned status;
    const char *message;
  };
  const Case cases[] = {
      {"Transfer-Encoding: identity\r\n", 400, "请求头无效"},
      {"Transfer-Encoding: foo\r\n", 400, "请求头无效"},
      {"Transfer-Encoding: chunked, identity\r\n", 400, "请求头无效"},
      {"Transfer-Encoding: chunked, chunked\r\n", 400, "请求头无效"},
      {"Transfer-Encoding: \r\n", 400, "请求头无效"},
      {"Transfer-Encoding: gzip, chunked\r\n", 501, "不支持的请求传输编码"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501, "不支持的请求传输编码"},
      {"Transfer-Encoding: x;q=1 ,\tCHUNKED\r\n", 501, "不支持的请求传输编码"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.codings);
    const std::string head =
        "POST " + chat + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + c.codings + "\r\n";
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(20));
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(stream, asio::buffer(head + (c.status == 501 ? chunk : body) + smuggled));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), c.status) << response.body();
    EXPECT_EQ(response.body(),
              base::wire_json({{"error", {{"message", c.message}, {"type", "gateway_protocol_error"}}}}));
    EXPECT_FALSE(response.keep_alive());
    // Nothing more comes: the connection ends without a second answer.
    beast::error_code ec;
    http::response<http::string_body> second;
    http::read(stream, buffer, second, ec);
    EXPECT_TRUE(ec) << second.result_int();
  }
  {
    std::lock_guard lock(gateway.log().mutex);
    EXPECT_TRUE(gateway.log().model_bodies.empty());
  }
  // "chunked" alone, in any case, is read as before.
  RawAnswer chunked = raw_exchange(port, "POST " + chat + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                             "\r\nTransfer-Encoding:  Chunked \r\nConnection: close\r\n\r\n" + chunk);
  EXPECT_EQ(chunked.status, 200u) << chunked.body;
  std::lock_guard lock(gateway.log().mutex);
  ASSERT_EQ(gateway.log().model_bodies.size(), 1u);
  EXPECT_EQ(gateway.log().model_bodies[0], body);
}

// One keep-alive exchange on an open connection: the answer's status, 0 when the
// connection was closed instead.
unsigned exchange_on(beast::tcp_stream &stream, std::uint16_t port) {
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(20));
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string text =
      "POST /clients/kimi-code/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(stream, asio::buffer(text), ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  return ec ? 0 : response.result_int();
}

// A gateway whose places are all taken: a soft limit of 300 descriptors leaves room for
// (300 - 128) / 2 = 86 connections, each with an upstream connection of its own, and each
// holds a keep-alive request its upstream does not answer until `held.release()`.
struct GatewayAtItsLimit {
  static constexpr std::size_t kPlaces = 86;

  explicit GatewayAtItsLimit(const std::filesystem::path &data_root)
      : held(std::chrono::minutes(3)), upstream(held.handler([](FakeStream &s) {
          while (s.read_body()) {
          }
          const std::string answer = base::wire_json(responses_answer("ok", "m"));
          s.respond(200, {{"content-type", "application/json"}, {"content-length", std::to_string(answer.size())}});
          s.write(answer);
          s.finish();
        })) {
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    rlimit lowered = before;
    lowered.rlim_cur = 300;
    lowered_ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    Routes routes;
    routes.model_clients["kimi-code"] = route_to("up", upstream.url(), "responses");
    gateway.emplace(data_root, routes);
    if (lowered_ok) ::setrlimit(RLIMIT_NOFILE, &before);
  }
  ~GatewayAtItsLimit() { held.release(); }

  std::uint16_t port() const { return gateway->port(); }
  asio::ip::tcp::endpoint at() const { return {asio::ip::make_address("127.0.0.1"), port()}; }
  std::string chat(const std::string &path = "/clients/kimi-code/v1/chat/completions") const {
    return request_text("POST", path, port(), "", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  }

  // Takes every place with a request that waits for its answer.
  void fill() {
    ASSERT_TRUE(lowered_ok);
    std::string keep_alive = chat();
    keep_alive.erase(keep_alive.find("Connection: close\r\n"), 19);
    for (std::size_t i = 0; i < kPlaces; ++i) {
      open.push_back(std::make_unique<beast::tcp_stream>(io));
      open.back()->connect(at());
      asio::write(*open.back(), asio::buffer(keep_alive));
    }
    ASSERT_TRUE(held.wait_for_arrivals(kPlaces, std::chrono::minutes(1)));
    EXPECT_EQ(gateway->server().open_connections(), kPlaces);
  }

  tessary::testing::HeldAnswers held;
  FakeHttpServer upstream;
  std::optional<GatewayHarness> gateway;
  bool lowered_ok = false;
  asio::io_context io;
  std::vector<std::unique_ptr<beast::tcp_stream>> open;
};

// The answer to a request past the limit: 503 in the dialect of its path, and closed.
void expect_refused_in_dialect(beast::tcp_stream &stream, std::string_view error_type) {
  beast::flat_buffer buffer;
  http::response<http::string_body> refused;
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(60));
  http::read(stream, buffer, refused, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_FALSE(refused.keep_alive());
  const json body = json::parse(refused.body());
  const json &error = base::json_member_or_null(body, "error");
  EXPECT_EQ(base::json_text_member(error, "message"), kGatewayConnectionsFull) << refused.body();
  EXPECT_EQ(base::json_text_member(error, "type"), error_type) << refused.body();
}

// While every place waits for its answer, every newcomer is answered 503 in its dialect
// and closed unserved, however many come at once (the listener takes the next as an
// answer ends). Once they are idle, a connection that has waited over a second for its
// next request gives its place to a newcomer.
TEST_F(GatewayServerTest, ConnectionsBeyondTheDescriptorShareAreRefusedInTheirDialect) {
  GatewayAtItsLimit full(data_root());
  ASSERT_NO_FATAL_FAILURE(full.fill());
  constexpr std::size_t kServed = GatewayAtItsLimit::kPlaces;
  auto &gateway = full.gateway;
  auto &held = full.held;
  auto &open = full.open;
  auto &io = full.io;
  const std::uint16_t port = full.port();
  const asio::ip::tcp::endpoint at = full.at();

  // Far more newcomers than are answered at once, each sending its request as it comes.
  const struct {
    std::string path;
    std::string error_type;
  } kRefusals[] = {
      {"/clients/kimi-code/v1/chat/completions", "gateway_protocol_error"},
      {"/clients/kimi-code/v1/messages", "api_error"},
  };
  constexpr std::size_t kNewcomers = 100;
  std::vector<std::unique_ptr<beast::tcp_stream>> newcomers;
  for (std::size_t i = 0; i < kNewcomers; ++i) {
    newcomers.push_back(std::make_unique<beast::tcp_stream>(io));
    newcomers.back()->connect(at);
    asio::write(*newcomers.back(), asio::buffer(full.chat(kRefusals[i % 2].path)));
  }
  for (std::size_t i = 0; i < kNewcomers; ++i) {
    SCOPED_TRACE(i);
    expect_refused_in_dialect(*newcomers[i], kRefusals[i % 2].error_type);
  }
  newcomers.clear();
  EXPECT_EQ(gateway->server().open_connections(), kServed);
  EXPECT_EQ(held.arrived(), kServed);

  // The answers come; the connections stay open, idle.
  held.release();
  for (auto &stream : open) {
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    stream->expires_after(std::chrono::seconds(60));
    http::read(*stream, buffer, answer);
    EXPECT_EQ(answer.result_int(), 200u);
  }
  // A newcomer takes the place of one that has waited long enough for its next request;
  // until one has, it is still refused.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  unsigned status = 0;
  while (status != 200u && std::chrono::steady_clock::now() < deadline) {
    beast::tcp_stream next(io);
    next.connect(at);
    status = exchange_on(next, port);
    if (status != 200u) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(status, 200u);
  EXPECT_LE(gateway->server().open_connections(), kServed);
  std::size_t given_up = 0;
  for (auto &stream : open)
    if (exchange_on(*stream, port) == 0) ++given_up;
  EXPECT_GE(given_up, 1u);
}

// Resident memory of this process now, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A plain loopback connection to `port` that has sent `text`; -1 when it cannot be made.
int connect_and_send(std::uint16_t port, const std::string &text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  if (!text.empty()) (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  return fd;
}

// Past the limit, connections whose heads never come do not keep a newcomer waiting for
// their own time to run out: the one that has waited longest for its head gives its place
// up, closed unanswered, and the newcomer gets its 503 while the others are still held.
TEST_F(GatewayServerTest, RefusalsWhoseHeadsNeverComeGiveWayToANewcomer) {
  GatewayAtItsLimit full(data_root());
  ASSERT_NO_FATAL_FAILURE(full.fill());
  // More than are answered at once.
  constexpr std::size_t kSilent = 40;
  std::vector<int> silent;
  for (std::size_t i = 0; i < kSilent; ++i) {
    silent.push_back(connect_and_send(full.port(), ""));
    ASSERT_GE(silent.back(), 0);
  }
  beast::tcp_stream newcomer(full.io);
  newcomer.connect(full.at());
  asio::write(newcomer, asio::buffer(full.chat("/clients/kimi-code/v1/messages")));
  ASSERT_NO_FATAL_FAILURE(expect_refused_in_dialect(newcomer, "api_error"));

  std::size_t given_up = 0;
  for (int fd : silent) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ++given_up;
      EXPECT_EQ(got, 0) << "a connection given up is closed unanswered";
    }
    ::close(fd);
  }
  // Only those past the refusals answered at once gave their places up; had the newcomer
  // waited for the silent ones' own time to run out, most would be closed.
  EXPECT_LE(given_up, kSilent / 4);
  EXPECT_EQ(full.gateway->server().open_connections(), GatewayAtItsLimit::kPlaces);
}

// Connections that have sent nothing cost the gateway no buffers: their read buffer is
// taken when the first bytes arrive.
TEST_F(GatewayServerTest, ConnectionsThatSendNothingHoldNoBuffers) {
  FakeModelService service;
  Routes routes;
  routes.codex = route_to("up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes);
  const std::uint16_t port = gateway.port();
  ASSERT_EQ(raw_exchange(port, request_text("POST", "/v1/responses", port, "", R"({"model":"m","input":"hi"})")).status,
            200u);
  constexpr std::size_t kIdle = 1000;
  const std::uint64_t before = resident_bytes();
  std::vector<int> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(connect_and_send(port, ""));
    ASSERT_GE(idle.back(), 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (gateway.server().open_connections() < kIdle && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(gateway.server().open_connections(), kIdle);
  const std::uint64_t after = resident_bytes();
  const std::uint64_t grown = after > before ? after - before : 0;
  // A read buffer or scratch space alone would be 64 KB a connection.
  EXPECT_LT(grown / kIdle, 24u * 1024) << grown;
  for (int fd : idle) ::close(fd);
  // Still served as before.
  EXPECT_EQ(raw_exchange(port, request_text("POST", "/v1/responses", port, "", R"({"model":"m","input":"hi"})")).status,
            200u);
}

// Past half the connection limit (86 places for a soft limit of 300 descriptors), a head
// that has not come in 5 s ends its connection, also for connections that began to wait
// before the gateway was that full; a whole request is served as before.
TEST_F(GatewayServerTest, HeadsThatDoNotComeEndSoonOnceConnectionsPassHalfTheLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  FakeModelService service;
  Routes routes;
  routes.codex = route_to("up", service.base_url(), "responses");
  std::optional<GatewayHarness> gateway;
  gateway.emplace(data_root(), routes);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  const std::uint16_t port = gateway->port();
  const std::string part = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  constexpr std::size_t kSlow = 60;
  std::vector<int> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    slow.push_back(connect_and_send(port, i % 2 ? part : ""));
    ASSERT_GE(slow.back(), 0);
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(port, request_text("POST", "/v1/responses", port, "", R"({"model":"m","input":"hi"})")).status,
            200u);
  // Each slow one ends (well before the usual two minutes); the server read nothing.
  for (std::size_t i = 0; i < kSlow; ++i) {
    timeval limit{60, 0};
    ::setsockopt(slow[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    const ssize_t got = ::recv(slow[i], &byte, 1, 0);
    const bool ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    EXPECT_TRUE(ended) << i;
    ::close(slow[i]);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// An upgrade that answers the WebSocket handshake and echoes one message back as
// "echo:<message>".
UpgradeHandler echo_upgrade() {
  return [](UpgradedConnection connection) -> asio::awaitable<void> {
    beast::websocket::stream<beast::tcp_stream> ws(std::move(connection.stream));
    beast::error_code ec;
    co_await ws.async_accept(connection.request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.text(true);
    co_await ws.async_write(asio::buffer("echo:" + beast::buffers_to_string(buffer.data())),
                            asio::redirect_error(asio::use_awaitable, ec));
  };
}

// Another user of the machine is closed before a byte of theirs is read: a model call
// and a WebSocket upgrade never reach a stage, while the owner's are served.
TEST_F(GatewayServerTest, AnotherUserIsClosedUnreadWhileTheOwnerIsServed) {
  if (!tessary::testing::can_act_as_second_user()) GTEST_SKIP() << tessary::testing::kSecondUserSkip;
  auto sockets_opened = std::make_shared<std::atomic<int>>(0);
  GatewayStages stages;
  auto log = std::make_shared<StageLog>();
  GatewayStage relay = relay_to_route(log);
  stages.dispatch_model = [relay, sockets_opened](GatewayRequest request,
                                                  RoutingSnapshot snapshot) -> asio::awaitable<GatewayResponse> {
    if (request.head.find(beast::http::field::upgrade) == request.head.end())
      co_return co_await relay(std::move(request), std::move(snapshot));
    ++*sockets_opened;
    GatewayResponse answer;
    answer.upgrade = echo_upgrade();
    co_return answer;
  };
  FakeModelService service;
  Routes routes;
  routes.codex = route_to("codex-up", service.base_url(), "responses");
  GatewayHarness gateway(data_root(), routes, "", std::move(stages));
  const std::string base = "http://127.0.0.1:" + std::to_string(gateway.port());

  auto model_call = tessary::testing::curl_as_second_user(
      {"-H", "Content-Type: application/json", "--data", R"({"model":"m","input":"hi"})", base + "/v1/responses"});
  ASSERT_TRUE(model_call.ok()) << model_call.error();
  EXPECT_NE(model_call->exit_code, 0) << model_call->standard_output;
  EXPECT_NE(model_call->standard_output.find("status=000"), std::string::npos) << model_call->standard_output;
  auto upgrade = tessary::testing::curl_as_second_user(
      {"--http1.1", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", base + "/v1/responses"});
  ASSERT_TRUE(upgrade.ok()) << upgrade.error();
  EXPECT_NE(upgrade->exit_code, 0) << upgrade->standard_output;
  EXPECT_NE(upgrade->standard_output.find("status=000"), std::string::npos) << upgrade->standard_output;
  {
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->model_targets.empty());
  }
  EXPECT_EQ(sockets_opened->load(), 0);

  // The owner, on both paths.
  const std::uint16_t port = gateway.port();
  RawAnswer owner = raw_exchange(port, request_text("POST", "/v1/responses", port, "Content-Type: application/json\r\n",
                                                    R"({"model":"m","input":"hi"})"));
  EXPECT_EQ(owner.status, 200u) << owner.body;
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/v1/responses");
  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:ping");
  EXPECT_EQ(sockets_opened->load(), 1);
}

// A refusal that does not read a large body still reaches the client whole.
TEST_F(GatewayServerTest, AnswerBeforeTheBodyWasReadStillReachesTheClient) {
  GatewayHarness gateway(data_root(), Routes{});
  const std::uint16_t port = gateway.port();
  RawAnswer answer = raw_exchange(
      port, request_text("POST", "/clients/nobody/v1/chat/completions", port, "", std::string(3 * 1024 * 1024, 'x')));
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.status, 404u);
}

// An answer body whose first piece comes at once and the next never (an upstream that
// holds its stream open: the wait is one of the I/O thread's, as a socket's is); it says
// when it is let go.
class NeverEndingBody final : public net::BodyStream {
 public:
  explicit NeverEndingBody(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  ~NeverEndingBody() override { *gone_ = true; }
  asio::awaitable<std::optional<net::BodyChunk>> next() override {
    if (!first_sent_) {
      first_sent_ = true;
      co_return net::BodyChunk(std::string("data: one\n\n"));
    }
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    beast::error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return net::BodyChunk(fail("cut"));
  }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
  bool first_sent_ = false;
};

// A stop whose grace ran out closes an answer whose upstream still holds it, and lets go
// of what the answer held before it returns (its trace capture ends there), not whenever
// the server itself goes.
TEST_F(GatewayServerTest, StopLetsGoOfAnAnswerStillWaitingOnItsUpstreamBeforeItReturns) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  GatewayStages stages;
  stages.dispatch_model = [gone, answered](GatewayRequest, RoutingSnapshot) -> asio::awaitable<GatewayResponse> {
    GatewayResponse answer;
    answer.status = 200;
    answer.headers.set(http::field::content_type, "text/event-stream");
    answer.body = std::make_unique<NeverEndingBody>(gone);
    *answered = true;
    co_return answer;
  };
  Routes routes;
  routes.codex = route_to("codex-up", "http://127.0.0.1:9", "responses");
  GatewayHarness gateway(data_root(), routes, "", std::move(stages));

  StreamedRequest streamed(gateway.port());
  auto &[io, stream, buffer, parser] = streamed;
  ASSERT_EQ(parser.get().result_int(), 200u);
  ASSERT_TRUE(*answered);
  ASSERT_FALSE(*gone);

  gateway.server().shutdown(milliseconds(0));
  EXPECT_TRUE(*gone) << "the answer was still held when the stop returned";
  // The client sees its answer cut.
  char piece[256];
  beast::error_code ec;
  while (!ec) {
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    http::read_some(stream, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
  }
  EXPECT_FALSE(parser.is_done());
}

// A WebSocket upgrade on a model path reaches the model stage, whose answer may take the
// connection over.
TEST_F(GatewayServerTest, UpgradeAnswerTakesTheConnectionOver) {
  GatewayStages stages;
  stages.dispatch_model = [](GatewayRequest, RoutingSnapshot) -> asio::awaitable<GatewayResponse> {
    GatewayResponse answer;
    answer.upgrade = echo_upgrade();
    co_return answer;
  };
  Routes routes;
  routes.codex = route_to("codex-up", "http://127.0.0.1:9", "responses");
  GatewayHarness gateway(data_root(), routes, "", std::move(stages));
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), gateway.port()));
  ws.handshake("127.0.0.1:" + std::to_string(gateway.port()), "/v1/responses");
  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:ping");
}

}  // namespace
}  // namespace tessary::gateway::testing
