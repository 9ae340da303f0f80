/*
 * Runs whole requests against a fake HTTP server and checks both ends: the answer the caller gets
 * and the traffic the service saw. `forward` drives the coroutine on its own io_context and hands
 * back its result. On the server side a handler plays the service, reading client messages through
 * `ClientFrames` and noting what it saw in `Seen`, which the test reads under the mutex once the
 * exchange is over. The other tests use short handlers for error statuses, broken streams, a
 * client that leaves and a request refused before it is sent.
 */
#include "dialects/cursor_request.hpp"

#include <exception>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cursor_wire_fixtures.hpp"
#include "dialects/cursor_conversation.hpp"
#include "dialects/dialects_messages.hpp"
#include "support/fake_http_server.hpp"

namespace tessary::dialects {
namespace {

using namespace fixtures;
using nlohmann::json;
using testing::FakeHttpServer;
using testing::FakeStream;

namespace asio = boost::asio;

// Runs the request as the gateway would, on an io_context of its own; `cancel_after`
// cancels it then, as a client that goes away does.
Result<CursorAnswer> forward(const json &request, const std::string &url, const json *directory = nullptr,
                             std::optional<std::chrono::milliseconds> cancel_after = std::nullopt) {
  asio::io_context io;
  asio::cancellation_signal client_gone;
  // Stays empty until the coroutine finishes, which is how a request that ran out of time is told
  // from one that returned an error.
  std::optional<Result<CursorAnswer>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Arguments are made before the co_await: GCC 12 mishandles temporaries that
        // live across a suspension.
        std::optional<json> known_directory;
        if (directory) known_directory = *directory;
        std::string token = "tok";
        auto result = co_await forward_cursor_request(request, std::move(token), url, std::move(known_directory), true);
        out.emplace(std::move(result));
      },
      asio::bind_cancellation_slot(client_gone.slot(), [](std::exception_ptr failure) {
        // An exception that escapes the coroutine is thrown again out of `run_for`, so it fails
        // the test instead of being lost.
        if (failure) std::rethrow_exception(failure);
      }));
  // A timer on the same thread: it only fires on time when the request holds no thread.
  asio::steady_timer leave(io);
  // Armed on demand, because a pending wait keeps `run_for` going even after the request is done.
  if (cancel_after) {
    leave.expires_after(*cancel_after);
    leave.async_wait([&](boost::system::error_code error) {
      // A coroutine started with `co_spawn` reacts by default to terminal cancellation only, so a
      // weaker type would have no effect.
      if (!error) client_gone.emit(asio::cancellation_type::terminal);
    });
  }
  // Returns as soon as no work is left. The limit turns a stuck request into the error below
  // instead of a hanging test.
  io.run_for(std::chrono::seconds(60));
  if (!out) return fail("the request did not finish");
  return std::move(*out);
}

// The client side of the stream as the fake service sees it.
struct ClientFrames {
  explicit ClientFrames(FakeStream &s) : stream(s) {}
  // The next client message other than a heartbeat; nothing when the body ended.
  std::optional<ProtoFields> next() {
    while (true) {
      // Frames already buffered are used up before reading again: one piece of body may hold
      // several frames or just part of one.
      while (auto payload = splitter.next()) {
        auto fields = parse_fields(*payload);
        // A message that doesn't parse, or doesn't hold exactly one field, comes back as an empty
        // list, so callers can tell it from the end of the body.
        if (!fields.ok() || fields->size() != 1) return ProtoFields{};
        if ((*fields)[0].number == 7) {
          ++heartbeats;
          continue;
        }
        return *fields;
      }
      auto piece = stream.read_body();
      if (!piece) return std::nullopt;
      splitter.buffer += *piece;
    }
  }
  // Reads until at least one heartbeat has come; false when something else came.
  bool await_heartbeat() {
    // Returns at once when `next` has already counted a heartbeat on the way to another message. A
    // different message met here is consumed and lost to later calls.
    while (heartbeats == 0) {
      while (auto payload = splitter.next()) {
        auto fields = parse_fields(*payload);
        if (!fields.ok() || fields->size() != 1 || (*fields)[0].number != 7) return false;
        ++heartbeats;
      }
      // Without this check the loop would wait for more body although the heartbeat has already
      // come.
      if (heartbeats > 0) break;
      auto piece = stream.read_body();
      if (!piece) return false;
      splitter.buffer += *piece;
    }
    return true;
  }

  FakeStream &stream;
  // Holds the incomplete tail of a frame between calls, so one `ClientFrames` has to serve the
  // whole stream.
  FrameSplitter splitter;
  int heartbeats = 0;
};

// What the fake service saw, checked by the test after the exchange.
struct Seen {
  // Handler and test run on different threads, so the fields below are written and read with this
  // held.
  std::mutex mutex;
  std::string first_message_blob;
  std::string prompt;
  std::string slug;
  std::uint64_t tool_definitions = 0;
  std::vector<std::uint64_t> reply_kinds;  // client message field of each reply, in order
  std::string missing_blob_text;
  bool body_ended = false;
  bool heartbeat_seen = false;
};

// Steps into a nested message by its position on the wire, not by field number. The field at `i`
// must exist and hold a valid message.
ProtoFields inner(const ProtoFields &f, std::size_t i = 0) { return *parse_fields(f[i].bytes); }

// One turn: the service fetches blobs, asks for the environment and the tool
// list, tries an exec kind it is refused, streams text and reasoning, calls a tool
// through MCP, reports usage and ends the stream.
void serve_turn(FakeStream &s, Seen &seen) {
  ClientFrames client(s);
  auto run_frame = client.next();
  if (!run_frame || run_frame->empty()) return;
  s.respond(200, {{"content-type", "application/connect+proto"}});
  const ProtoFields run = inner(*run_frame);
  const ProtoFields state = inner(run, 0);
  // Held until the function returns. The client can't get its answer before this point, so a test
  // that locks the mutex after a successful `forward` waits until `body_ended` is set.
  std::lock_guard lock(seen.mutex);
  seen.slug = first_string(inner(run, 2), 1);
  seen.tool_definitions = inner(inner(inner(run, 1)), 0).size() - 1;  // context minus the environment

  // Sends one request, waits for the next message that isn't a heartbeat and records its kind.
  // Exec requests get two messages back, so their second one is read separately below.
  auto ask = [&](const std::string &payload) {
    s.write(data_frame(payload));
    auto reply = client.next();
    if (!reply || reply->empty()) return ProtoFields{};
    seen.reply_kinds.push_back((*reply)[0].number);
    return *reply;
  };
  seen.first_message_blob = first_string(inner(inner(ask(blob_fetch(1, state[0].bytes))), 1), 1);
  // The digest is picked by position, third from the end of the state. From here the lookups form
  // a chain: state to turn blob, turn blob to the user message's digest, and that digest to the
  // prompt.
  const ProtoFields turn_blob = *parse_fields(
      inner(inner(ask(blob_fetch(2, first_string(state, 8).empty() ? "" : state[state.size() - 3].bytes))), 1)[0]
          .bytes);
  const std::string user_digest = inner(turn_blob)[0].bytes;
  const ProtoFields user_blob = *parse_fields(inner(inner(ask(blob_fetch(3, user_digest))), 1)[0].bytes);
  seen.prompt = first_string(user_blob, 1);
  // A 32-byte key that was not stored. The error text lies one message deeper than blob content
  // does, hence the extra `inner`.
  const ProtoFields missing = inner(ask(blob_fetch(4, std::string(32, 'q'))));
  seen.missing_blob_text = first_string(inner(inner(missing, 1)), 1);
  ask(blob_store_request(5));
  ask(exec_request(6, "env", 10, ""));
  seen.reply_kinds.push_back((*client.next())[0].number);  // close
  ask(exec_request(7, "tools", 36, ""));
  seen.reply_kinds.push_back((*client.next())[0].number);  // close
  ask(exec_request(8, "other", 20, ""));
  seen.reply_kinds.push_back((*client.next())[0].number);  // close after the refusal

  // The service sends nothing while it waits, so the client must produce heartbeats without being
  // prompted.
  seen.heartbeat_seen = client.await_heartbeat();
  const std::string text_frames = data_frame(text_update("Hel")) + data_frame(text_update("lo"));
  // Seven bytes are the five-byte frame header and two bytes of payload. The client has to keep
  // them until the next write, which completes this frame and brings two more.
  s.write(text_frames.substr(0, 7));
  s.write(text_frames.substr(7) + data_frame(reasoning_update("thinking")));
  s.write(data_frame(exec_request(9, "mcp", 11, mcp_call("", json{{"path", "a.txt"}}, "c\nfc_1", "read_file"))));
  s.write(data_frame(usage_update(100, 20, 30, 5, 7)));
  s.write(end_frame("{}"));
  // Reads on until the client closes its side. Returning earlier would leave `body_ended`
  // unproven.
  while (client.next()) {
  }
  seen.body_ended = true;
}

const json kRequest = json::parse(R"({
  "model":"auto","tool_choice":"auto",
  "messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"read a.txt"}],
  "tools":[{"type":"function","function":{"name":"read_file","description":"Reads","parameters":{"type":"object"}}},
           {"type":"function","function":{"name":"write_file"}}]})");

TEST(CursorRequest, OneTurnOverHttp2) {
  Seen seen;
  FakeHttpServer server([&seen](FakeStream &s) { serve_turn(s, seen); });
  const json directory = json::parse(R"({"models":[{"name":"default","variants":[{"legacySlug":"default-v2"}]}]})");
  // The trailing slashes must collapse: the target checked below is
  // `/api/agent.v1.AgentService/Run`.
  auto result = forward(kRequest, server.url("/api//"), &directory);
  ASSERT_TRUE(result.ok()) << result.error();
  const json &answer = *result->answer;
  EXPECT_EQ(answer["object"], "chat.completion");
  // The answer repeats the model name the caller used, while the summary and the run message carry
  // the slug `default-v2` found through the directory.
  EXPECT_EQ(answer["model"], "auto");
  EXPECT_EQ(answer["id"].get<std::string>().rfind("chatcmpl-", 0), 0u);
  EXPECT_EQ(answer["choices"], json::parse(R"([{"finish_reason":"tool_calls","index":0,"message":{
      "content":"Hello","reasoning_content":"thinking","role":"assistant",
      "tool_calls":[{"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read_file"},"id":"c__fc_1","type":"function"}]}}])"));
  // The total is 100 + 20. Cached and reasoning tokens appear as details and are not added again.
  EXPECT_EQ(answer["usage"], json::parse(R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,
      "prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":5},"completion_tokens_details":{"reasoning_tokens":7}})"));
  EXPECT_EQ((*result->summary)["model"], "default-v2");
  EXPECT_EQ((*result->summary)["maxMode"], false);
  EXPECT_EQ((*result->summary)["tools"], json::parse(R"(["read_file","write_file"])"));

  ASSERT_TRUE(server.wait_for_requests(1));
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.body_ended);
  EXPECT_TRUE(seen.heartbeat_seen);
  EXPECT_EQ(seen.slug, "default-v2");
  EXPECT_EQ(seen.tool_definitions, 2u);
  EXPECT_EQ(json::parse(seen.first_message_blob)["role"], "system");
  EXPECT_EQ(seen.prompt, "read a.txt");
  EXPECT_EQ(seen.missing_blob_text, "blob not found");
  // Four fetches and one store are answered with kind 3. The environment and the tool list each
  // give a result, 2, and a close, 5. The refused exec gives 5 twice, for refusal and close.
  EXPECT_EQ(seen.reply_kinds, (std::vector<std::uint64_t>{3, 3, 3, 3, 3, 2, 5, 2, 5, 5, 5}));

  const auto request = server.requests()[0];
  EXPECT_EQ(request.version, "HTTP/2");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/agent.v1.AgentService/Run");
  EXPECT_EQ(request.header("authorization"), "Bearer tok");
  EXPECT_EQ(request.header("content-type"), "application/connect+proto");
  EXPECT_EQ(request.header("x-cursor-agent-allowed-tools"), "mcp_tool_call,get_mcp_tools_tool_call");
  EXPECT_EQ(request.header("x-request-id").size(), 36u);
  EXPECT_EQ(request.header("connect-protocol-version"), "1");
  EXPECT_EQ(request.header("x-cursor-client-version"), "cli-2026.09.23-86fc751");
  EXPECT_EQ(request.header("x-cursor-client-type"), "cli");
  EXPECT_EQ(request.header("x-ghost-mode"), "true");
}

// A service that answers the run message with a fixed status and body.
FakeHttpServer::Handler answering(int status, std::string body) {
  // Captured by value, since the handler runs after this function has returned.
  return [status, body](FakeStream &s) {
    s.read_body();
    s.respond(status, {});
    s.write(body);
    s.finish();
  };
}

TEST(CursorRequest, ErrorStatusesBecomeErrorObjects) {
  struct Case {
    int status;
    std::string body;
    const char *want;
  } cases[] = {
      {404, "<html>not found</html>",
       R"({"_cursor_status":404,"error":{"message":"Cursor：HTTP 404","type":"upstream_error"}})"},
      {400, R"({"code":"resource_exhausted","message":"Error"})",
       R"({"_cursor_status":429,"error":{"message":"Cursor：resource_exhausted","type":"resource_exhausted"}})"},
  };
  // An error status still gives a successful `Result`, with the error inside the answer. A body
  // that isn't JSON falls back to the HTTP status, while a known code replaces it: 400 with
  // `resource_exhausted` becomes 429.
  for (const auto &c : cases) {
    FakeHttpServer server(answering(c.status, c.body));
    auto result = forward(kRequest, server.url());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result->answer, json::parse(c.want));
  }
  // One byte over 1 MiB. Here the `Result` itself fails, and there is no error object.
  FakeHttpServer huge(answering(500, std::string(1048577, 'x')));
  auto too_big = forward(kRequest, huge.url());
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), "Cursor 错误响应过大");
}

TEST(CursorRequest, ErrorEndFrameAndBrokenStreams) {
  FakeHttpServer error_end(answering(200, end_frame(R"({"error":{"code":"weird"}})")));
  auto ended = forward(kRequest, error_end.url());
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_EQ((*ended->answer)["_cursor_status"], 502);

  // Status 200 and a body that ends without a single frame, as opposed to the reset further down,
  // which has an error text of its own.
  FakeHttpServer silent(answering(200, ""));
  auto nothing = forward(kRequest, silent.url());
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), kCursorResponseInterrupted);

  FakeHttpServer resetting([](FakeStream &s) {
    s.read_body();
    s.respond(200, {});
    s.write(data_frame(text_update("partial")));
    s.abort();
  });
  auto reset = forward(kRequest, resetting.url());
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error(), kCursorStreamInterrupted);

  int port;
  {
    // Started and destroyed just to get a port on which nothing listens any more, so that the
    // connection is refused.
    FakeHttpServer gone;
    port = gone.port();
  }
  auto refused = forward(kRequest, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCursorStreamConnectFailed);
}

// A service that keeps the stream open and says nothing: the request waits without
// holding the thread, and ends as soon as its client goes away; the service sees the
// request body end.
TEST(CursorRequest, ClientLeavingEndsAWaitingRequestAtOnce) {
  std::mutex mutex;
  bool body_ended = false;
  FakeHttpServer server([&](FakeStream &s) {
    s.read_body();
    s.respond(200, {{"content-type", "application/connect+proto"}});
    while (s.read_body(std::chrono::seconds(30))) {
    }
    std::lock_guard lock(mutex);
    body_ended = s.body_ended();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = forward(kRequest, server.url(), nullptr, std::chrono::milliseconds(700));
  // Well below the 60 seconds `forward` allows, so passing shows that the cancellation ended the
  // request, not that time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kCursorRequestCancelled);
  // This handler doesn't hold the mutex while it reads, so the lock alone would not make the test
  // wait for `body_ended`.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(body_ended);
}

TEST(CursorRequest, ConversationRefusalSendsNothing) {
  FakeHttpServer server;
  // `messages` is a string instead of a list, which fails while the conversation is built, before
  // a connection is opened.
  auto result = forward(json{{"model", "m"}, {"messages", "text"}}, server.url());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kCursorConversationInvalid);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tessary::dialects
