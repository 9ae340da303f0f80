// Codex's Responses-over-WebSocket conversations through a real gateway: a Beast
// WebSocket client, the forwarding pipeline and a fake WebSocket upstream, all on
// 127.0.0.1; and the tool-wait tracking of the HTTP path with the same trace store.
#include "gateway/responses_websocket.hpp"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/continuation.hpp"
#include "dialects/continuation_layout.hpp"
#include "dialects/dialects_messages.hpp"
#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_harness.hpp"
#include "gateway/passthrough_forward.hpp"
#include "gateway/request_preparation.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/trace_store.hpp"

namespace tessary::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::route_to;

// One limit bounds three waits: a client read, a held upstream turn and the polling for trace
// records. A hold that nobody releases therefore completes by itself after 10 seconds instead of
// hanging the test.
constexpr auto kLimit = std::chrono::seconds(10);

// The payload is taken by value, so setting "type" overrides one already in it without touching
// the caller's JSON. The text serves both as a WebSocket message and as the data of a server-sent
// event.
std::string event_text(const std::string &type, json payload) {
  payload["type"] = type;
  return base::wire_json(payload);
}

// A Responses upstream that speaks WebSocket. Each "response.create" is answered with
// created, one text delta and completed (response ids "resp_1", "resp_2", ...). A turn
// whose input text is "hold" waits before its completion until `release` is called.
class FakeWebSocketUpstream {
 public:
  // Port 0 lets the system choose a free port, and the acceptor is listening before the body runs,
  // so `base_url()` is usable as soon as the object exists. The thread starts in the body rather
  // than in the initialiser list because `serve()` uses members declared after `thread_`.
  FakeWebSocketUpstream() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWebSocketUpstream() {
    // This comes first because a turn waiting on "hold" sleeps on the condition variable, which
    // neither a socket shutdown nor a new connection would wake.
    release();
    {
      // Wakes the serving thread wherever it blocks: in accept (a connection of our
      // own) or in a read (the accepted socket shut down).
      std::lock_guard lock(mutex_);
      // The flag is set and the descriptor read under one lock. Either `serve()` sees the flag
      // after its accept and returns, or it has already published the descriptor and the shutdown
      // reaches it; no gap is left between the two.
      stopping_ = true;
      // Shutdown ends a blocked read but leaves the descriptor open, since the stream on the
      // serving thread still owns it and closes it.
      if (served_fd_ >= 0) ::shutdown(served_fd_, SHUT_RDWR);
    }
    beast::error_code ec;
    asio::ip::tcp::socket poke(io_);
    // The error is ignored on purpose: if the serving thread is already past its accept, this
    // connection has no one to wake and its outcome does not matter.
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1";
  }

  // The release is permanent: a later "hold" turn on the same upstream finds `released_` set and
  // does not wait.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy made under the lock, because the serving thread may append while the test looks
  // at the messages.
  std::vector<json> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Only "authorization" and "target" are ever stored, so another name gives an empty string, as
  // does a call made before the handshake was read.
  std::string handshake_header(const std::string &name) const {
    std::lock_guard lock(mutex_);
    return handshake_.count(name) ? handshake_.at(name) : "";
  }

 private:
  // Accepts a single connection and then ends. A second connection would be left unanswered, so a
  // test with several turns passes only if the gateway keeps using one upstream connection.
  void serve() {
    beast::error_code ec;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      served_fd_ = socket.native_handle();
    }
    websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    talk(ws);
    std::lock_guard lock(mutex_);
    // The descriptor is withdrawn under the lock before the socket closes. Otherwise the
    // destructor could shut down a number the system had meanwhile given to another file or
    // socket. Locals go in reverse order, so the lock is released first and `ws` closes after it.
    served_fd_ = -1;  // the socket closes with `ws` right after
  }

  // Runs the conversation on one connection until a read or the final write of a turn fails. The
  // upgrade request is read by hand, not by the WebSocket layer, so that its target and credential
  // can be recorded before it is accepted.
  void talk(websocket::stream<asio::ip::tcp::socket> &ws) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      handshake_["authorization"] = std::string(request[beast::http::field::authorization]);
      handshake_["target"] = std::string(request.target());
    }
    ws.accept(request, ec);
    if (ec) return;
    // The count belongs to the connection, so the first answered turn is "resp_1" and the next
    // "resp_2".
    int turn = 0;
    for (;;) {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec) return;
      // Text that is not JSON is recorded as null, so it still counts in `received()`.
      json parsed = base::try_parse_json(beast::buffers_to_string(message.data())).value_or(json());
      {
        std::lock_guard lock(mutex_);
        received_.push_back(parsed);
      }
      // Other messages are recorded but get no answer and do not advance the turn number.
      if (base::json_text_member(parsed, "type") != "response.create") continue;
      const std::string id = "resp_" + std::to_string(++turn);
      // The id is overwritten so that the completed answer carries the same one as the created
      // event; a following turn can name it in "previous_response_id".
      json answer = testing::responses_answer("answer " + id, "up-model");
      answer["id"] = id;
      // An item no continuation can keep: a local checkpoint that does not decode.
      if (parsed.dump().find("\"unkeepable\"") != std::string::npos)
        answer["output"].push_back({{"type", "compaction"}, {"encrypted_content", "tsyc1:%%%"}});
      ws.text(true);
      ws.write(asio::buffer(event_text("response.created", {{"response", {{"id", id}, {"status", "in_progress"}}}})),
               ec);
      ws.write(asio::buffer(event_text("response.output_text.delta", {{"delta", "answer"}, {"output_index", 0}})), ec);
      // The quotes are part of the search, so a string that is exactly "hold" matches, wherever it
      // stands in the message, while "hold on" does not. The pause falls after created and delta
      // have been sent, which leaves the client with exactly two messages of an unfinished turn.
      if (parsed.dump().find("\"hold\"") != std::string::npos) {
        std::unique_lock lock(mutex_);
        // Waiting gives up the mutex, so the test can still call `received()` and `release()`
        // while the turn is held.
        changed_.wait_for(lock, kLimit, [&] { return released_; });
      }
      ws.write(asio::buffer(event_text("response.completed", {{"response", answer}})), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool stopping_ = false;
  // Holds -1 while no connection is served; guarded by `mutex_` like the other state shared with
  // the test thread.
  int served_fd_ = -1;
  std::vector<json> received_;
  std::map<std::string, std::string> handshake_;
};

// A WebSocket client of the gateway; every read gives up after the time limit.
class Client {
 public:
  // Connects and completes the handshake, or throws, which fails the test. The decorator must be
  // set before the handshake, as that is when it adds its headers. It holds its own copy of
  // `session`.
  Client(std::uint16_t port, const std::string &session, const std::string &path = "/v1/responses") : ws_(io_) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([session](websocket::request_type &request) {
      request.set("session_id", session);
      // Differs from the keys configured in the gateway, so a test can tell whether the client's
      // credential was passed on or replaced.
      request.set(beast::http::field::authorization, "Bearer client-login");
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }

  void send(const json &message) {
    ws_.text(true);
    ws_.write(asio::buffer(base::wire_json(message)));
  }
  // The next text message as JSON; nothing when the connection closed or failed.
  std::optional<json> next() {
    beast::flat_buffer buffer;
    beast::error_code result = asio::error::timed_out;
    bool done = false;
    // An asynchronous read is used so that `run_for` can bound it. The handler writes to locals by
    // reference, so it must have run before this function returns.
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    // A context that has run out of work counts as stopped, and without the restart the second and
    // later calls would return at once without reading.
    io_.restart();
    io_.run_for(kLimit);
    if (!done) {
      // Closing the socket cancels the pending read, and the short second run lets its handler
      // finish while `buffer`, `result` and `done` still exist.
      beast::get_lowest_layer(ws_).close();
      io_.restart();
      io_.run_for(std::chrono::seconds(1));
      return std::nullopt;
    }
    if (result) {
      // Set only when the read ended with an error. After a timeout `closed_with()` stays empty,
      // which lets a test tell a closed session from a silent one.
      closed_with_ = ws_.reason().code;
      return std::nullopt;
    }
    return base::try_parse_json(beast::buffers_to_string(buffer.data()));
  }
  // Messages up to and including the one of type `type`.
  std::vector<json> until(const std::string &type) {
    // If the connection ends first, the result holds just what had arrived, so callers check the
    // size or the last message.
    std::vector<json> out;
    while (auto message = next()) {
      out.push_back(*message);
      if (base::json_text_member(*message, "type") == type) break;
    }
    return out;
  }
  std::optional<std::uint16_t> closed_with() const { return closed_with_; }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  std::optional<std::uint16_t> closed_with_;
};

json create(const std::string &text, const json &extra = json::object()) {
  json message = {{"type", "response.create"},
                  {"model", "up-model"},
                  {"input", json::array({{{"role", "user"}, {"content", text}}})}};
  // Members of `extra` are copied last and replace those of the same name;
  // `{"previous_response_id", "resp_1"}` turns a fresh turn into a follow-up.
  for (const auto &[key, value] : extra.items()) message[key] = value;
  return message;
}

// Each test builds its upstream first and then calls `start()` with a route to it. The gateway
// writes to the trace store opened here, and `records()` reads the resulting files back from
// `trace_root_`.
class ResponsesWebSocketTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    data_root_ = dir("data");
    trace_root_ = dir("traces");
    auto loaded = trace::load_trace_index(trace_root_, 1ull << 40, false, data_root_);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    store_ = *loaded;
    auto lease = trace::acquire_trace_write_lease(trace_root_);
    ASSERT_TRUE(lease.ok()) << lease.error();
    // The lease is moved into the store under the store's own mutex, before a gateway shares the
    // handle.
    std::lock_guard lock(store_->mutex);
    store_->store.write_lease.emplace(std::move(*lease));
  }
  void TearDown() override {
    // The gateway goes first because its data and trace directories lie in the temporary home that
    // is torn down next.
    harness_.reset();
    TempHome::TearDown();
  }

  // The forwarding stage has to exist before the gateway, yet its two callbacks need the gateway's
  // state. The shared object resolves this: the stage is built around it, and the callbacks are
  // filled in once the harness exists, before a test connects its client.
  void start(RouteTargetPtr codex) {
    auto shared = std::make_shared<ForwardingShared>();
    GatewayStages stages;
    stages.dispatch_model = forwarding_stage(shared);
    harness_ = std::make_unique<testing::GatewayHarness>(
        data_root_, testing::Routes{std::move(codex), nullptr, {}}, "", std::move(stages),
        [this](GatewayServices &services) { services.trace_store = store_; });
    shared->stop_watch = [state = &harness_->state()] { return state->stop_signal(); };
    shared->current_routes = [state = &harness_->state()] { return state->clone_snapshot(); };
  }

  // The finished records of a conversation; waits (at most 10 s) for `count` of them.
  std::vector<json> records(const std::string &conversation_key, std::size_t count) {
    const fs::path log = trace_root_ / (trace::session_id_for_key(conversation_key) + ".jsonl");
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each pass reads the whole log again. A line still being written fails to parse and is
      // skipped, then picked up complete on a later pass.
      out.clear();
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);)
        if (auto parsed = base::try_parse_json(line))
          if (auto hydrated = trace::hydrate_trace_record(log, *parsed); hydrated.ok()) out.push_back(*hydrated);
      // More than `count` records may come back, and fewer after a timeout, so tests check the
      // size before indexing.
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  fs::path data_root_;
  fs::path trace_root_;
  trace::TraceStoreHandle store_;
  std::unique_ptr<testing::GatewayHarness> harness_;
};

// The second turn names the first one's id and must be answered on the same upstream connection,
// because the fake serves only one.
TEST_F(ResponsesWebSocketTest, TwoTurnsAreRelayedAndEachIsTraced) {
  FakeWebSocketUpstream upstream;
  start(route_to("ws-up", upstream.base_url(), "responses"));
  Client client(harness_->port(), "ws-s1");

  client.send(create("first question"));
  std::vector<json> first = client.until("response.completed");
  // The three messages are created, one delta and completed.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["type"], "response.created");
  EXPECT_EQ(first[2]["response"]["id"], "resp_1");
  client.send(create("second question", {{"previous_response_id", "resp_1"}}));
  std::vector<json> second = client.until("response.completed");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back()["response"]["id"], "resp_2");

  EXPECT_EQ(upstream.handshake_header("target"), "/v1/responses");
  EXPECT_EQ(upstream.handshake_header("authorization"), "Bearer upstream-key") << "the route's key, not the client's";
  std::vector<json> sent = upstream.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["input"][0]["content"], "first question");

  // Seeing the completion does not prove the record is on disk yet, hence the wait. The key is the
  // session_id header that the client sent.
  std::vector<json> traced = records("ws-s1", 2);
  ASSERT_EQ(traced.size(), 2u);
  for (const json &record : traced) {
    EXPECT_EQ(record["request"]["method"], "WS") << record.dump(2);
    EXPECT_EQ(record["protocol"], "openai-responses");
    EXPECT_EQ(record["apiType"], "responses");
    EXPECT_EQ(record["captureMode"], "reverse-proxy");
    EXPECT_EQ(record["clientConversationKey"], "ws-s1");
    EXPECT_FALSE(record.contains("error") && !record["error"].is_null()) << record.dump(2);
  }
  EXPECT_EQ(traced[0]["upstream"]["body"]["id"], "resp_1");
  EXPECT_EQ(traced[1]["upstream"]["body"]["id"], "resp_2");
}

// A turn whose answer holds an item its continuation cannot keep still reaches the
// client; its record says why the next turn may not find it, and a turn kept whole says
// nothing.
TEST_F(ResponsesWebSocketTest, AnswerThatCannotBeKeptLeavesACacheWarningInItsRecord) {
  FakeWebSocketUpstream upstream;
  start(route_to("ws-up", upstream.base_url(), "responses"));
  Client client(harness_->port(), "ws-cw");
  // This turn is the control: without it, a warning written into every record would also pass.
  client.send(create("kept"));
  ASSERT_FALSE(client.until("response.completed").empty());
  client.send(create("unkeepable"));
  std::vector<json> second = client.until("response.completed");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(base::json_text_member(second.back(), "type"), "response.completed");
  std::vector<json> traced = records("ws-cw", 2);
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_EQ(base::json_path(traced[0], "/contextChanges/cacheWarning"), nullptr) << traced[0].dump();
  const json *warning = base::json_path(traced[1], "/contextChanges/cacheWarning");
  ASSERT_NE(warning, nullptr) << traced[1].dump();
  EXPECT_EQ(*warning, std::string(dialects::kBrokenCheckpoint));
}

TEST_F(ResponsesWebSocketTest, RouteChangeDuringATurnClosesOnlyOnceTheTurnHasEnded) {
  FakeWebSocketUpstream upstream;
  start(route_to("ws-up", upstream.base_url(), "responses"));
  Client client(harness_->port(), "ws-s2");
  client.send(create("hold"));
  // Having created and delta in hand proves that the turn is running before the routes change.
  ASSERT_EQ(client.until("response.output_text.delta").size(), 2u);

  RoutingSnapshot now = harness_->state().clone_snapshot();
  // Only the Codex route is replaced, and it keeps the same address under another name. The
  // refusal therefore cannot come from an unreachable upstream.
  harness_->state().replace_routes(route_to("elsewhere", upstream.base_url(), "responses"), now.claude, now.tables);
  // A new turn on the changed route is refused while the old one still runs.
  client.send(create("another"));
  // The held turn sends nothing until it is released, so the next message can only be the answer
  // to "another".
  std::optional<json> refusal = client.next();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(base::wire_json(*refusal), websocket_error_event("service_changed", kServiceChangedText));
  // The line above compares with the gateway's own constant; this one pins the wording users see,
  // so editing the constant alone fails here.
  EXPECT_EQ((*refusal)["error"]["message"], "模型或协议已变化，请重新连接；协议转换使用 HTTP Responses");

  upstream.release();
  std::vector<json> rest = client.until("response.completed");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["type"], "response.completed") << "the running turn finishes on its route";
  // The close arrives as an empty result, just as a timeout would; the code checked next tells
  // them apart.
  EXPECT_FALSE(client.next().has_value());
  EXPECT_EQ(client.closed_with(), std::optional<std::uint16_t>(1000)) << "closed by the gateway at the idle tick";
  // Only the held turn was received, so the refused one was not forwarded.
  EXPECT_EQ(upstream.received().size(), 1u);
}

TEST_F(ResponsesWebSocketTest, GatewayRefusalsAreErrorEventsWithTheirTexts) {
  FakeWebSocketUpstream upstream;
  RouteTargetPtr route = route_to("ws-up", upstream.base_url(), "responses");
  start(route);
  Client client(harness_->port(), "ws-s3");

  // A conversation whose stored context cannot be read.
  const dialects::ContinuationConnection connection = continuation_connection(*route);
  // Derived from the same route and session key that the gateway is given, so the broken file
  // lands where the gateway looks for this conversation.
  const fs::path conversation = dialects::conversation_dir(data_root_, connection, "ws-s3");
  fs::create_directories(conversation);
  std::ofstream(conversation / "owners.json") << "not a document";
  // Calling the restore function directly yields the exact error text the client should get, and
  // the assertion after it proves that the broken file does cause a failure.
  auto expected = dialects::restore_continuation_now(data_root_, data_root_, connection, "ws-s3",
                                                     create("x", {{"previous_response_id", "resp_9"}}), false);
  ASSERT_FALSE(expected.ok());
  client.send(create("x", {{"previous_response_id", "resp_9"}}));
  std::optional<json> unavailable = client.next();
  ASSERT_TRUE(unavailable.has_value());
  EXPECT_EQ(base::wire_json(*unavailable), websocket_error_event("context_unavailable", expected.error()));

  // The same connection is used again: the first refusal must not have closed it.
  harness_->activity().set_stopping();
  client.send(create("y"));
  std::optional<json> stopping = client.next();
  ASSERT_TRUE(stopping.has_value());
  EXPECT_EQ((*stopping)["error"]["type"], "gateway_stopping");
  EXPECT_EQ((*stopping)["error"]["message"], "Gateway 正在停止，请恢复直连后重试");
  EXPECT_TRUE(upstream.received().empty()) << "no refused turn reaches the upstream";
}

// Runs over plain HTTP: the first answer streams a tool call, which counts as waiting until a
// request in the same conversation brings its output.
TEST_F(ResponsesWebSocketTest, StreamedToolCallWaitsUntilTheNextRequestAnswersIt) {
  tessary::testing::FakeHttpServer upstream;
  start(route_to("http-up", upstream.url("/v1"), "responses"));
  const json call = {
      {"type", "function_call"}, {"call_id", "call_1"}, {"name", "shell"}, {"arguments", "{\"cmd\":\"ls\"}"}};
  json answer = testing::responses_answer("", "up-model");
  // Replaces the whole output, leaving the call as the answer's only item.
  answer["output"] = json::array({call});
  // Every event is one "data:" line closed by a blank line, the framing of server-sent events.
  const std::string stream =
      "data: " + event_text("response.created", {{"response", {{"id", "resp_1"}, {"status", "in_progress"}}}}) +
      "\n\n" + "data: " + event_text("response.output_item.added", {{"output_index", 0}, {"item", call}}) + "\n\n" +
      "data: " + event_text("response.completed", {{"response", answer}}) + "\n\n";
  upstream.enqueue({200, {{"content-type", "text/event-stream"}}, {stream}, {}, true});
  upstream.enqueue({200, {{"content-type", "application/json"}}, {base::wire_json(testing::responses_answer("done"))}});
  const std::uint16_t port = harness_->port();
  const json first_input = json::array({{{"role", "user"}, {"content", "list files"}}});
  // Both requests carry session_id "t1", which places them in one conversation.
  auto post = [&](const json &body) {
    return testing::raw_exchange(
        port, testing::request_text("POST", "/v1/responses", port,
                                    "Content-Type: application/json\r\nsession_id: t1\r\n", base::wire_json(body)));
  };
  testing::RawAnswer got = post({{"model", "up-model"}, {"stream", true}, {"input", first_input}});
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(harness_->activity().waiting_tool_count(), 1u);

  // The second request repeats the history: the question, the call, then its output. The shared
  // call_id "call_1" ties output to call, and the count falls from 1 to 0.
  json second_input = first_input;
  second_input.push_back(call);
  second_input.push_back({{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "a.txt"}});
  got = post({{"model", "up-model"}, {"input", second_input}});
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(harness_->activity().waiting_tool_count(), 0u);
}

TEST_F(ResponsesWebSocketTest, GatewayStopClosesTheSession) {
  FakeWebSocketUpstream upstream;
  start(route_to("ws-up", upstream.base_url(), "responses"));
  Client client(harness_->port(), "ws-s4");
  client.send(create("one"));
  ASSERT_FALSE(client.until("response.completed").empty());
  // The session is idle here, its only turn being complete. The expected code is 1001, going away,
  // where a route change gives 1000.
  harness_->state().signal_stop();
  EXPECT_FALSE(client.next().has_value());
  EXPECT_EQ(client.closed_with(), std::optional<std::uint16_t>(1001));
}

// A pass-through gateway (Codex traced) whose original service is `base_url`.
std::unique_ptr<testing::GatewayHarness> pass_through_gateway(const fs::path &data_root, const std::string &base_url) {
  GatewayStages stages;
  // The stage is built before the gateway whose state it asks for the stop signal. This shared
  // slot starts null and is filled once the gateway exists; the lambda's copy keeps it alive after
  // the function returns.
  auto state = std::make_shared<GatewayState *>(nullptr);
  stages.forward_pass_through = pass_through_stage([state] { return (*state)->stop_signal(); });
  testing::Routes routes;
  // This address differs from `base_url`, so an exchange that arrives at `base_url` proves the
  // original service was used and not the route.
  routes.codex = route_to("codex-up", "http://127.0.0.1:9/v1", "responses");
  auto gateway = std::make_unique<testing::GatewayHarness>(data_root, routes, "", std::move(stages));
  *state = &gateway->state();
  auto tables = std::make_shared<RoutingTables>();
  OriginalUpstream original;
  original.base_url = base_url;
  original.credential = "own-key";
  original.v1_carried = true;
  tables->original_upstreams.emplace("codex", original);
  RoutingSnapshot now = gateway->state().clone_snapshot();
  // Both routes are put back as they were; only the tables with the original service change.
  gateway->state().replace_routes(now.codex, now.claude, tables);
  return gateway;
}

TEST_F(ResponsesWebSocketTest, PassThroughWebSocketIsRelayedFrameByFrame) {
  FakeWebSocketUpstream upstream;
  auto gateway = pass_through_gateway(data_root_, upstream.base_url());
  {
    // The inner scope closes the client's connection before the gateway is destroyed.
    Client client(gateway->port(), "p1", "/v1/realtime");
    client.send(create("through"));
    std::vector<json> got = client.until("response.completed");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2]["response"]["id"], "resp_1");
  }
  // The base URL ends in "/v1" and the client's path begins with it, yet it appears only once in
  // the target.
  EXPECT_EQ(upstream.handshake_header("target"), "/v1/realtime");
  EXPECT_EQ(upstream.handshake_header("authorization"), "Bearer own-key") << "the original service's own credential";
  gateway.reset();
}

TEST_F(ResponsesWebSocketTest, PassThroughWebSocketRefusedByTheServiceGivesItsAnswer) {
  tessary::testing::FakeHttpServer original;
  original.enqueue({401, {{"content-type", "application/json"}}, {"{\"error\":\"login\"}"}});
  auto gateway = pass_through_gateway(data_root_, original.url("/v1"));
  // The upgrade is sent as raw text because the `Client` constructor would throw on an answer
  // other than 101, and the test needs its status and body.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n";
  testing::RawAnswer got =
      testing::raw_exchange(gateway->port(), testing::request_text("GET", "/v1/realtime", gateway->port(), upgrade));
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.status, 401u);
  EXPECT_EQ(got.body, "{\"error\":\"login\"}");
  gateway.reset();
}

}  // namespace
}  // namespace tessary::gateway
