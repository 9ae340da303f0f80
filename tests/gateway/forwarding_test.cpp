// The forwarding pipeline through real sockets: a gateway whose model stage is the
// pipeline, in front of fake upstreams of each dialect, with a trace store.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/ascii_text.hpp"
#include "base/base64.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "forwarding_fixture.hpp"
#include "gateway/answer_paths.hpp"
#include "gateway/continuation_publisher.hpp"
#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_harness.hpp"
#include "gateway/request_preparation.hpp"
#include "gateway/upstream_credentials.hpp"
#include "gateway/upstream_headers.hpp"
#include "support/fake_http_server.hpp"
#include "support/sse_frames.hpp"
#include "support/test_home.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/trace_record_capture.hpp"

namespace tessary::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::ScriptedResponse;
using testing::ForwardingTest;
using testing::json_answer;
using testing::raw_exchange;
using testing::request_text;
using testing::route_to;
using testing::sse_answer;
using testing::sse_event;

// A whole Chat Completions answer with one choice: null content and one call of ls, whose
// arguments are a JSON string as that dialect has them. Usage is 10 + 5 = 15 tokens, so a record
// made from it has a total above zero. Tests that need plain text overwrite the choice's message
// and finish_reason together and keep the rest.
json chat_tool_call_answer() {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion"},
          {"created", 1700000000},
          {"model", "up-chat"},
          {"choices",
           json::array(
               {{{"index", 0},
                 {"message",
                  {{"role", "assistant"},
                   {"content", nullptr},
                   {"tool_calls", json::array({{{"id", "call_1"},
                                                {"type", "function"},
                                                {"function", {{"name", "ls"}, {"arguments", "{\"path\":\".\"}"}}}}})}}},
                 {"finish_reason", "tool_calls"}}})},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

// A Messages event stream that thinks before it answers.
std::vector<std::string> messages_thinking_stream() {
  // Four pieces, each ending on an event boundary: the start, thinking block 0 with its signature,
  // text block 1, and the end. Output tokens are given as 1 at the start and 12 at the end;
  // Messages counts are cumulative, so the 12 replaces the 1 and is not added to it.
  return {
      sse_event("message_start", {{"message",
                                   {{"id", "msg_1"},
                                    {"type", "message"},
                                    {"role", "assistant"},
                                    {"model", "claude-up"},
                                    {"content", json::array()},
                                    {"usage", {{"input_tokens", 7}, {"output_tokens", 1}}}}}}) +
          sse_event("content_block_start", {{"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}),
      sse_event("content_block_delta",
                {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "weighing options"}}}}) +
          sse_event("content_block_delta",
                    {{"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}) +
          sse_event("content_block_stop", {{"index", 0}}),
      sse_event("content_block_start", {{"index", 1}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
          sse_event("content_block_delta", {{"index", 1}, {"delta", {{"type", "text_delta"}, {"text", "done"}}}}) +
          sse_event("content_block_stop", {{"index", 1}}),
      sse_event("message_delta", {{"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                  {"usage", {{"output_tokens", 12}}}}) +
          sse_event("message_stop", json::object())};
}

// The client speaks Chat Completions and the upstream Responses, so both the request and the
// answer are translated. The same conversation is sent twice, once for a whole answer and once for
// a stream.
TEST_F(ForwardingTest, ChatClientOnResponsesUpstreamWholeAndStreamed) {
  start(route_to("resp", upstream_.url("/v1"), "responses"));
  // Answers are queued before the requests and played in this order, so the whole one meets the
  // first post() and the stream the second.
  upstream_.enqueue(json_answer(200, testing::responses_answer("whole answer")));
  upstream_.enqueue(sse_answer({testing::responses_event_stream("streamed answer")}));
  const json chat = {{"model", "gpt-x"}, {"messages", json::array({{{"role", "user"}, {"content", "hello"}}})}};

  testing::RawAnswer whole = post("/v1/chat/completions", chat);
  ASSERT_EQ(whole.status, 200u) << whole.body;
  json answer = json::parse(whole.body);
  EXPECT_EQ(answer["object"], "chat.completion");
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "whole answer");

  json streamed_request = chat;
  streamed_request["stream"] = true;
  testing::RawAnswer streamed = post("/v1/chat/completions", streamed_request);
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  // Looks for a tail of "streamed answer", so it does not matter where the text before it was
  // split between deltas. The first answer's text ends in "e answer" and could not match.
  EXPECT_NE(streamed.body.find("d answer"), std::string::npos) << streamed.body;
  // "[DONE]" is the end marker of a Chat Completions stream; the Responses upstream has no such
  // marker, so the conversion must add it.
  EXPECT_NE(streamed.body.find("[DONE]"), std::string::npos) << streamed.body;

  auto sent = upstream_.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The client posted to /v1/chat/completions; the path is rebuilt from the route's base "/v1" and
  // the upstream's dialect.
  EXPECT_EQ(sent[0].target, "/v1/responses");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer upstream-key");
  // Asking for 2 matters: with the default of 1, the read could return before the second
  // exchange's record was written.
  std::vector<json> traced = records("api-client:s1", 2);
  ASSERT_EQ(traced.size(), 2u);
  for (const json &record : traced) {
    expect_finished_with_usage(record);
    // "protocol" names the dialect the client spoke, while normalizedRequest is in Responses form,
    // which is why it has "input" and not "messages".
    EXPECT_EQ(record["protocol"], "chat-completions");
    EXPECT_EQ(record["sourceLabel"], "API 客户端");
    EXPECT_EQ(record["request"]["method"], "POST");
    EXPECT_EQ(record["request"]["path"], "/v1/chat/completions");
    EXPECT_TRUE(record["normalizedRequest"].contains("input"));
  }
}

// Translates in the other direction to the test above: a Messages request goes out as Chat
// Completions, and the tool call in the answer comes back as a tool_use part. It uses the second
// route, which serves /v1/messages.
TEST_F(ForwardingTest, MessagesClientOnChatUpstreamGetsItsToolCall) {
  start(nullptr, route_to("chat", upstream_.url(), "chat-completions"));
  upstream_.enqueue(json_answer(200, chat_tool_call_answer()));
  const json request = {
      {"model", "claude-sonnet-4-5"},
      {"max_tokens", 200},
      {"messages", json::array({{{"role", "user"}, {"content", "list the files"}}})},
      {"tools",
       json::array({{{"name", "ls"},
                     {"description", "lists files"},
                     {"input_schema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}})}};

  // The query and the two extra headers are there to be filtered: "keep=1" must survive, while the
  // client's key must reach neither the upstream nor the record.
  testing::RawAnswer got =
      post("/v1/messages?beta=true&keep=1", request, "x-api-key: client-secret\r\nanthropic-version: 2023-01-01\r\n");
  ASSERT_EQ(got.status, 200u) << got.body;
  json answer = json::parse(got.body);
  EXPECT_EQ(answer["type"], "message");
  // The flag is needed because the checks inside the loop would pass without running if the answer
  // had no tool_use part at all.
  bool tool_use = false;
  for (const json &part : answer["content"])
    if (part["type"] == "tool_use") {
      tool_use = true;
      EXPECT_EQ(part["name"], "ls");
      // The upstream gave the arguments as the string {"path":"."}; a Messages client must get
      // them as a parsed object.
      EXPECT_EQ(part["input"], json({{"path", "."}}));
    }
  EXPECT_TRUE(tool_use) << got.body;
  // The client now runs its tool: the answer's call waits for its result.
  EXPECT_EQ(harness_->activity().waiting_tool_count(), 1u);

  auto sent = upstream_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // A Messages client's "beta" pair means nothing to another dialect.
  EXPECT_EQ(sent[0].target, "/chat/completions?keep=1");
  // A Chat Completions service gets its key as a bearer token, so nothing may arrive under
  // x-api-key, neither the client's key nor the route's.
  EXPECT_EQ(sent[0].header("x-api-key"), "");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer upstream-key");
  json body = json::parse(sent[0].body);
  EXPECT_TRUE(body.contains("messages"));
  // The Messages tool had its name at the top level; in Chat Completions it sits under "function".
  EXPECT_EQ(body["tools"][0]["function"]["name"], "ls");

  std::vector<json> traced = records("claude-cli:s1");
  ASSERT_EQ(traced.size(), 1u);
  expect_finished_with_usage(traced[0]);
  EXPECT_EQ(traced[0]["protocol"], "anthropic-messages");
  EXPECT_EQ(traced[0]["contextChanges"]["upstreamProtocol"], "chat-completions");
  EXPECT_EQ(traced[0]["contextChanges"]["transformed"], true);
  // Credentials the client or the pipeline put into headers are never stored.
  EXPECT_EQ(base::wire_json(traced[0]).find("upstream-key"), std::string::npos);
  EXPECT_EQ(base::wire_json(traced[0]).find("client-secret"), std::string::npos);
}

// A collected answer's calls wait for their results whichever dialect the client reads;
// an answer without calls leaves nothing waiting.
TEST_F(ForwardingTest, ResponsesClientOnChatUpstreamWaitsForItsToolCallOnly) {
  // The upstream answers twice, first with a tool call and then with plain text, and the count of
  // waiting calls is read after each.
  start(route_to("chat", upstream_.url(), "chat-completions"));
  upstream_.enqueue(json_answer(200, chat_tool_call_answer()));
  json plain_answer = chat_tool_call_answer();
  // Message and finish_reason have to change together: a text message that still finished with
  // "tool_calls" would contradict itself.
  plain_answer["choices"][0]["message"] = {{"role", "assistant"}, {"content", "done"}};
  plain_answer["choices"][0]["finish_reason"] = "stop";
  upstream_.enqueue(json_answer(200, plain_answer));
  const json request = {{"model", "m"}, {"input", json::array({{{"role", "user"}, {"content", "list the files"}}})}};
  testing::RawAnswer called = post("/v1/responses", request);
  ASSERT_EQ(called.status, 200u) << called.body;
  // The Chat call shows up as the last output item, in the Responses form "function_call".
  EXPECT_EQ(json::parse(called.body)["output"].back()["type"], "function_call") << called.body;
  EXPECT_EQ(harness_->activity().waiting_tool_count(), 1u);
  testing::RawAnswer plain = post("/v1/responses", request);
  ASSERT_EQ(plain.status, 200u) << plain.body;
  // Still 1, not 2 and not 0: the second answer adds no call, and its request, the same as the
  // first, brings no result for call_1.
  EXPECT_EQ(harness_->activity().waiting_tool_count(), 1u);
}

// With the same dialect on both sides nothing is translated: the upstream gets the client's body,
// and only the record holds a Responses form beside it.
TEST_F(ForwardingTest, NativeChatGoesAsItCameAndIsTracedInResponsesForm) {
  start(route_to("chat", upstream_.url(), "chat-completions"));
  upstream_.enqueue(json_answer(200, chat_tool_call_answer()));
  const json chat = {{"model", "m"}, {"messages", json::array({{{"role", "user"}, {"content", "hello"}}})}};
  testing::RawAnswer got = post("/v1/chat/completions", chat);
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(json::parse(got.body)["object"], "chat.completion");
  ASSERT_EQ(upstream_.requests().size(), 1u);
  // Compared as parsed JSON, so member order and white space do not count, but an added or dropped
  // member would.
  EXPECT_EQ(json::parse(upstream_.requests()[0].body), chat);
  std::vector<json> traced = records("api-client:s1");
  ASSERT_EQ(traced.size(), 1u);
  // The record keeps both forms: request.body as it was sent, and normalizedRequest, where the
  // chat message has become the first "input" item.
  EXPECT_EQ(traced[0]["request"]["body"], chat);
  EXPECT_EQ(traced[0]["normalizedRequest"]["input"][0]["role"], "user") << traced[0]["normalizedRequest"];
}

// The record takes the translated body rather than a copy of it: the record shows it as
// it went upstream, and the converted stream still names the model that was sent.
TEST_F(ForwardingTest, TranslatedStreamNamesTheSentModelAndItsRecordTheSentBody) {
  start(route_to("chat", upstream_.url(), "chat-completions"), route_to("chat", upstream_.url(), "chat-completions"));
  // The first chunk carries the role and the text, the second an empty delta with the finish
  // reason, and then the end marker. The conversion therefore sees a complete Chat stream to turn
  // into Messages events.
  upstream_.enqueue(sse_answer({tessary::testing::chat_chunk({{"role", "assistant"}, {"content", "hi"}}),
                                tessary::testing::chat_chunk(json::object(), "stop"), "data: [DONE]\n\n"}));
  testing::RawAnswer got = post("/v1/messages", {{"model", "claude-up"},
                                                 {"max_tokens", 10},
                                                 {"stream", true},
                                                 {"messages", json::array({{{"role", "user"}, {"content", "x"}}})}});
  ASSERT_EQ(got.status, 200u) << got.body;
  ASSERT_EQ(upstream_.requests().size(), 1u);
  const json sent = json::parse(upstream_.requests()[0].body);
  ASSERT_TRUE(sent["model"].is_string()) << sent;
  // Starts as false so that a stream without a message_start event fails the test. The name is
  // compared with the model in the body the upstream got, not with the one the client asked for.
  bool named = false;
  for (const tessary::testing::Frame &frame : tessary::testing::parse_frames(got.body))
    if (frame.event == "message_start") named = frame.data["message"]["model"] == sent["model"];
  EXPECT_TRUE(named) << got.body;
  std::vector<json> traced = records("claude-cli:s1");
  ASSERT_EQ(traced.size(), 1u);
  // This is the translated Chat body, not the Messages body the client posted.
  EXPECT_EQ(traced[0]["request"]["body"], sent);
}

// The upstream may answer a streaming request with one JSON body. The client still has to get an
// event stream in its own dialect, so the gateway makes the events from the whole answer; this is
// tried for a Messages client and for a Responses client.
TEST_F(ForwardingTest, StreamingClientReadsAStreamWhenTheUpstreamAnswersWhole) {
  // Both routes lead to the same fake upstream: the second serves /v1/messages and the first
  // /v1/responses.
  start(route_to("chat", upstream_.url(), "chat-completions"), route_to("chat", upstream_.url(), "chat-completions"));
  upstream_.enqueue(json_answer(200, chat_tool_call_answer()));
  upstream_.enqueue(json_answer(200, chat_tool_call_answer()));
  testing::RawAnswer messages =
      post("/v1/messages", {{"model", "m"},
                            {"max_tokens", 10},
                            {"stream", true},
                            {"messages", json::array({{{"role", "user"}, {"content", "x"}}})}});
  ASSERT_EQ(messages.status, 200u) << messages.body;
  EXPECT_EQ(messages.headers["content-type"], "text/event-stream");
  EXPECT_NE(messages.body.find("event: message_start"), std::string::npos) << messages.body;
  // The call must survive the conversion into events, not just the frame around it.
  EXPECT_NE(messages.body.find("\"tool_use\""), std::string::npos) << messages.body;
  // Here "input" is a bare string, the short form a Responses request may use in place of a list
  // of items.
  testing::RawAnswer responses = post("/v1/responses", {{"model", "m"}, {"input", "x"}, {"stream", true}});
  ASSERT_EQ(responses.status, 200u) << responses.body;
  EXPECT_EQ(responses.headers["content-type"], "text/event-stream");
  EXPECT_NE(responses.body.find("response.completed"), std::string::npos) << responses.body;
}

// A Responses client reads the thinking of a Messages upstream as a reasoning summary, in a stream
// converted event by event. It also checks which headers and which login go to such an upstream.
TEST_F(ForwardingTest, ResponsesClientOnMessagesUpstreamStreamsReasoning) {
  start(route_to("anth", upstream_.url("/api"), "anthropic-messages"));
  upstream_.enqueue(sse_answer(messages_thinking_stream()));
  // "reasoning" is what asks for thinking; its translated form is looked for below as "thinking"
  // in the body the upstream got.
  const json request = {{"model", "claude-up"},
                        {"input", "think first"},
                        {"stream", true},
                        {"reasoning", {{"effort", "high"}, {"summary", "auto"}}}};

  testing::RawAnswer got =
      post("/v1/responses", request, "authorization: Bearer client-login\r\nuser-agent: cli/1\r\n");
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(got.headers["content-type"], "text/event-stream");
  // The thinking_delta event has to come out as a reasoning summary delta, with its text
  // unchanged, before the response completes.
  EXPECT_NE(got.body.find("response.reasoning_summary_text.delta"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("weighing options"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("response.completed"), std::string::npos) << got.body;

  auto sent = upstream_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The base path "/api" is kept and the Messages path is added to it.
  EXPECT_EQ(sent[0].target, "/api/v1/messages");
  EXPECT_EQ(sent[0].header("x-api-key"), "upstream-key");
  // The client sent no such header, so this value comes from the gateway; user-agent, by contrast,
  // is the client's own.
  EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent[0].header("user-agent"), "cli/1");
  // A client's own login never reaches a service that is not official.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer upstream-key");
  EXPECT_TRUE(json::parse(sent[0].body).contains("thinking"));

  std::vector<json> traced = records("codex-cli:s1");
  ASSERT_EQ(traced.size(), 1u);
  expect_finished_with_usage(traced[0]);
  EXPECT_EQ(traced[0]["upstream"]["url"], upstream_.url("/api/v1/messages"));
}

// The store's usage summaries once there are `count` of them (at most 10 s), with the
// instants each summary's snapshot was taken at left out.
std::vector<json> usage_summaries_without_instants(trace::SharedTraceStore &shared, std::size_t count) {
  // Polls, as a summary is written after the client's answer. On timeout it returns what it has,
  // so callers check the size before they index.
  std::vector<json> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock covers the copying and not the sleep below; held across the sleep, it would keep
      // the writer from adding the summary that is being waited for.
      std::lock_guard lock(shared.mutex);
      out.clear();
      shared.store.usage_summaries.for_each(0, [&](const json &summary) {
        out.push_back(summary);
        // The instants are erased from the copy in `out`, so the store's own summary stays whole.
        // In a summary without "nativeUsage", the subscript adds a null member to the copy and the
        // loop runs zero times.
        for (json &snapshot : out.back()["nativeUsage"]) {
          snapshot.erase("atMs");
          snapshot.erase("billingAtMs");
        }
        return true;
      });
    }
    if (out.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

// While the store keeps usage only, requests build lean records: a record built lean is
// counted usage-only even when records were switched on before it was written, and it
// counts what the full record of the same exchange counts.
TEST_F(ForwardingTest, UsageOnlyRequestsBuildLeanRecordsThatCountWhatFullOnesCount) {
  // One pairing of client and upstream dialect: `path` decides what the client speaks and
  // `adapter` what the upstream speaks. The cases cover an untranslated stream and a translation
  // in each direction.
  struct Case {
    const char *name;
    std::string adapter;
    std::string path;
    json request;
    ScriptedResponse answer;
  };
  const json responses_request = {{"model", "gpt-x"}, {"input", "hello"}, {"stream", true}};
  const Case cases[] = {
      {"same dialect stream", "responses", "/v1/responses", responses_request,
       sse_answer({testing::responses_event_stream("streamed answer")})},
      {"responses client on a chat service",
       "chat-completions",
       "/v1/responses",
       {{"model", "m"}, {"input", "x"}},
       json_answer(200, chat_tool_call_answer())},
      {"chat client on a responses service",
       "responses",
       "/v1/chat/completions",
       {{"model", "gpt-x"}, {"messages", json::array({{{"role", "user"}, {"content", "hello"}}})}},
       json_answer(200, testing::responses_answer("whole answer"))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Summaries of the case before are cleared, so the waits below can count from zero: one
      // after the lean request, two after the full one.
      std::lock_guard lock(store_->mutex);
      trace::clear_usage_only(store_->store);
    }
    // Each case gets a new gateway for its route, over the same store and upstream. The base path
    // differs since the Responses cases expect "/v1" in it and the chat case does not.
    start(route_to("up", upstream_.url(c.adapter == "responses" ? "/v1" : ""), c.adapter));
    // The same answer is queued twice, as the lean and the full exchange must differ in nothing
    // but how their records are built.
    upstream_.enqueue(c.answer);
    upstream_.enqueue(c.answer);
    // Lean: the mode as requests read it says usage only; records came on meanwhile.
    {
      std::lock_guard lock(store_->mutex);
      store_->store.usage_only = false;
    }
    store_->lean_records = true;
    ASSERT_EQ(post(c.path, c.request).status, 200u);
    // Waiting here is part of the order: the record is written after the answer, so changing the
    // flags sooner could let the first record be written under the second pair of flags.
    ASSERT_EQ(usage_summaries_without_instants(*store_, 1).size(), 1u);
    // Full: built before usage only was published, written usage-only.
    {
      // Now the flags are the other way round: the store keeps usage only, while requests still
      // build full records.
      std::lock_guard lock(store_->mutex);
      store_->store.usage_only = true;
    }
    store_->lean_records = false;
    ASSERT_EQ(post(c.path, c.request).status, 200u);
    std::vector<json> summaries = usage_summaries_without_instants(*store_, 2);
    ASSERT_EQ(summaries.size(), 2u);
    // Equal in full once the instants are gone, so a count that only one way of building the
    // record fills in would show. The check after it rules out that both are equal because both
    // are zero.
    EXPECT_EQ(summaries[0], summaries[1]);
    EXPECT_GT(summaries[0]["totalTokens"].get<std::uint64_t>(), 0u) << summaries[0];
    // Session logs lie directly in the trace root, so a flat listing is enough. It is repeated in
    // each round, after both kinds of record were written.
    for (const auto &entry : fs::directory_iterator(trace_root_))
      EXPECT_NE(entry.path().extension(), ".jsonl") << "a usage-only record left a log: " << entry.path();
  }
}

// Nothing answers on the route, so the failure happens before there is a response head. The client
// gets a fixed message without system details, and the log gets one line.
TEST_F(ForwardingTest, TransportFailureIs502WithOneDiagnosticsLine) {
  // Port 1 on the loopback address is used as a port where nothing listens, so connecting is
  // refused at once instead of timing out.
  start(route_to("gone", "http://127.0.0.1:1", "responses", "secret-token"));
  testing::RawAnswer got = post("/v1/responses", {{"model", "m"}, {"input", "hi"}});
  EXPECT_EQ(got.status, 502u);
  json body = json::parse(got.body);
  EXPECT_EQ(body["error"]["type"], "upstream_connection_error");
  EXPECT_EQ(body["error"]["message"], "Could not connect to the upstream service. Please try again.");
  std::vector<json> lines = diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "upstream_transport_error");
  // Tells a failed connection from an upstream that answered with an error status, which is logged
  // as "upstream_http_error".
  EXPECT_EQ(lines[0]["httpResponseReceived"], false);
  // The route's own key must not get into the diagnostics log, even though it belonged to the
  // request that failed.
  EXPECT_EQ(base::wire_json(lines[0]).find("secret-token"), std::string::npos);
}

// Both statuses reach the client unchanged, but just the 503 leaves a diagnostics line. The order
// matters: the 404 goes first, while the log is still empty.
TEST_F(ForwardingTest, ErrorStatusesPassThroughAndOnly5xxIsLogged) {
  start(route_to("resp", upstream_.url(), "responses"));
  upstream_.enqueue(json_answer(404, {{"error", {{"message", "no model"}}}}));
  upstream_.enqueue(json_answer(503, {{"error", {{"message", "busy"}}}}));
  testing::RawAnswer missing = post("/v1/responses", {{"model", "m"}, {"input", "hi"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_NE(missing.body.find("no model"), std::string::npos);
  // diagnostics() waits for the log to fall idle before it reads, so an empty list does not merely
  // mean that the line was late.
  EXPECT_TRUE(diagnostics().empty());
  testing::RawAnswer busy = post("/v1/responses", {{"model", "m"}, {"input", "hi"}});
  EXPECT_EQ(busy.status, 503u);
  std::vector<json> lines = diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "upstream_http_error");
  EXPECT_EQ(lines[0]["status"], 503);
}

// Checks both sides of the limit. The accepted body is counted at the upstream, and the refused
// one must not add a request there.
TEST_F(ForwardingTest, BodyOfExactly16MiBIsSentAndOneByteMoreIsRefused) {
  start(route_to("resp", upstream_.url(), "responses"));
  upstream_.enqueue(json_answer(200, testing::responses_answer("ok")));
  // The body is a run of "x" and not JSON. That it still gets 200 shows that a body of this
  // dialect is passed on even when it cannot be parsed.
  const std::string limit(kForwardBodyLimit, 'x');
  // Sent with raw_exchange(), since post() would encode the text as JSON and change its length;
  // two quotation marks alone would put it over the limit.
  testing::RawAnswer accepted =
      raw_exchange(harness_->port(), request_text("POST", "/v1/responses", harness_->port(), "", limit));
  EXPECT_EQ(accepted.status, 200u);
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].body.size(), kForwardBodyLimit);
  testing::RawAnswer refused =
      raw_exchange(harness_->port(), request_text("POST", "/v1/responses", harness_->port(), "", limit + "x"));
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, "");
  // Still the one request from before: the larger body was turned away without anything being sent
  // on.
  EXPECT_EQ(upstream_.requests().size(), 1u);
}

// Covers a GET, which has no body and no model, on a route that is mostly used for POST.
TEST_F(ForwardingTest, ModelListIsTracedWithItsRealMethod) {
  // The base URL already names the Responses endpoint. The target checked below is "/v1/models",
  // so that last part is replaced and not extended to "/v1/responses/models".
  start(route_to("resp", upstream_.url("/v1/responses"), "responses"));
  upstream_.enqueue(json_answer(200, {{"object", "list"}, {"data", json::array()}}));
  // post() can only send POST, so the request is written by hand; it needs its own session_id for
  // the record to be found under "codex-cli:s1".
  testing::RawAnswer got =
      raw_exchange(harness_->port(), request_text("GET", "/v1/models", harness_->port(), "session_id: s1\r\n"));
  EXPECT_EQ(got.status, 200u) << got.body;
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].target, "/v1/models");
  std::vector<json> traced = records("codex-cli:s1");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0]["request"]["method"], "GET");
}

// A chat upstream has no compaction of its own, so the gateway asks it for a summary as an
// ordinary chat request and wraps the reply as a checkpoint.
TEST_F(ForwardingTest, CompactionOnChatRouteSendsASummaryRequestAndAnswersACheckpoint) {
  start(route_to("chat", upstream_.url(), "chat-completions"));
  json summary = chat_tool_call_answer();
  summary["choices"][0]["message"] = {{"role", "assistant"}, {"content", "  the summary  "}};
  summary["choices"][0]["finish_reason"] = "stop";
  upstream_.enqueue(json_answer(200, summary));
  // Tools, streaming and the trigger item are included because the summary request must do without
  // them: a summary is read whole and must not turn into a tool call.
  const json request = {
      {"model", "m"},
      {"instructions", "be brief"},
      {"input", json::array({{{"role", "user"}, {"content", "long work"}}, {{"type", "compaction_trigger"}}})},
      {"tools", json::array({{{"type", "function"}, {"name", "ls"}, {"parameters", json::object()}}})},
      {"stream", true}};
  testing::RawAnswer got = post("/v1/responses/compact", request);
  ASSERT_EQ(got.status, 200u) << got.body;
  json answer = json::parse(got.body);
  EXPECT_EQ(answer["object"], "response.compaction");
  // The checkpoint is the prefix "tsyc1:" followed by the summary in base64. The two spaces on
  // either side are expected back, so the text is stored as it came, without trimming.
  EXPECT_EQ(answer["output"][0]["encrypted_content"], "tsyc1:" + base::encode_base64("  the summary  "));
  auto sent = upstream_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/chat/completions");
  json body = json::parse(sent[0].body);
  // Passes for a missing "tools" as well as for an empty list, as both offer the model no tool.
  EXPECT_FALSE(body.contains("tools") && !body["tools"].empty()) << sent[0].body;
  // A missing "stream" counts as false, which is also the default of that dialect.
  EXPECT_NE(body.value("stream", false), true);
  // A phrase of the summary instructions, which shows that the prompt was added to the
  // conversation.
  EXPECT_NE(sent[0].body.find("CONTEXT CHECKPOINT COMPACTION"), std::string::npos);
}

// Counterpart of the test above: white space around a text is kept, but white space alone is no
// summary. An empty checkpoint would lose the conversation, so the client gets an error instead.
TEST_F(ForwardingTest, SummaryWithOnlyWhiteSpaceIsRefused) {
  start(route_to("chat", upstream_.url(), "chat-completions"));
  json summary = chat_tool_call_answer();
  summary["choices"][0]["message"] = {{"role", "assistant"}, {"content", " \n "}};
  summary["choices"][0]["finish_reason"] = "stop";
  upstream_.enqueue(json_answer(200, summary));
  testing::RawAnswer got = post("/v1/responses/compact", {{"model", "m"}, {"input", "work"}});
  EXPECT_EQ(got.status, 502u);
  // The message says that the upstream returned no compaction summary.
  EXPECT_NE(got.body.find("上游未返回压缩摘要"), std::string::npos) << got.body;
}

// A client asks for a WebSocket on the Responses path, and the service behind the route does not
// switch protocols. The 426 and its text, which asks for the HTTP Responses transport, tell the
// client how to go on.
TEST_F(ForwardingTest, WebSocketUpgradeToAnApiKeyServiceIsToldToUseHttp) {
  start(route_to("resp", upstream_.url(), "responses"));
  // These headers form a complete handshake, so the refusal is about the service and not about a
  // malformed request.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\n";
  testing::RawAnswer got =
      raw_exchange(harness_->port(), request_text("GET", "/v1/responses", harness_->port(), upgrade));
  EXPECT_EQ(got.status, 426u) << got.body;
  EXPECT_NE(got.body.find("请使用 HTTP Responses 传输"), std::string::npos) << got.body;
  // The gateway tried a handshake of its own, which the service answered as plain HTTP.
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].target, "/responses");
  // The header shows that the request seen upstream was the handshake and not an ordinary GET.
  EXPECT_EQ(upstream_.requests()[0].header("upgrade"), "websocket");
}

// How many answers the continuation store holds for any conversation.
std::size_t stored_continuations(const fs::path &data_root) {
  // Counts the .json files at any depth below "continuations", leaving out "owners.json", which is
  // not an answer. Files with other extensions do not count either.
  std::size_t count = 0;
  // The iterator below would throw on a directory that is missing, and none exists before
  // something was kept.
  if (!fs::exists(data_root / "continuations")) return 0;
  for (const auto &entry : fs::recursive_directory_iterator(data_root / "continuations"))
    if (entry.is_regular_file() && entry.path().extension() == ".json" && entry.path().filename() != "owners.json")
      ++count;
  return count;
}

TEST_F(ForwardingTest, JsonAnswerCutAfterAnInnerBraceIsStillPublished) {
  start(route_to("resp", upstream_.url(), "responses"));
  const std::string text = base::wire_json(testing::responses_answer("kept"));
  // The first piece ends with the "}" of an inner object: not the end of the answer.
  const auto inner = text.find("}") + 1;
  upstream_.enqueue({200,
                     {{"content-type", "application/json"}},
                     {text.substr(0, inner), text.substr(inner)},
                     std::chrono::milliseconds(20),
                     true});
  testing::RawAnswer got = post("/v1/responses", {{"model", "m"}, {"input", "hi"}});
  ASSERT_EQ(got.status, 200u);
  // Passing through must not change a byte, wherever the body was cut.
  EXPECT_EQ(got.body, text);
  // Called for its wait alone: the record is written by then, so the exchange is over when the
  // server is shut down.
  records("codex-cli:s1");
  harness_->server().shutdown(std::chrono::milliseconds(1000));  // writes what is still queued
  // One file means that the answer was recognised as whole at its real end; had it been judged at
  // the inner brace, it could not have been parsed.
  EXPECT_EQ(stored_continuations(data_root_), 1u);
}

TEST_F(ForwardingTest, StreamIsPublishedOnceEvenWhenBytesFollowCompletion) {
  start(route_to("resp", upstream_.url(), "responses"));
  // After a complete stream come a comment and a second response.completed event. Publishing on
  // each completed event, or again at the end of the body, would go beyond the first answer.
  upstream_.enqueue(sse_answer({testing::responses_event_stream("first"), ": trailing comment\n\n",
                                sse_event("response.completed", {{"response", testing::responses_answer("x")}})}));
  testing::RawAnswer got = post("/v1/responses", {{"model", "m"}, {"input", "hi"}, {"stream", true}});
  ASSERT_EQ(got.status, 200u);
  records("codex-cli:s1");
  harness_->server().shutdown(std::chrono::milliseconds(1000));  // writes what is still queued
  // One kept answer, not two and not none.
  EXPECT_EQ(stored_continuations(data_root_), 1u);
}

// A stream passed through ends for its client with its last event (a Responses stream's
// terminal event here), however long the upstream keeps
// its body open after it: the exchange is in the crash journal before that event reaches
// the client, and its record, written once the body ended, says the body ended.
struct PassedThroughCase {
  // One dialect's stream, with what the test should see of it at the client and in the record.
  const char *name;
  const char *adapter;
  const char *path;
  json request;
  std::string stream;
  std::string last_event;  // what the client reads last of the stream
  // The key under which records() finds the exchange; it depends on the kind of client as well as
  // on the session.
  const char *conversation_key;
  // The value expected in the record for response.protocolEnded, checked apart from bodyEnded,
  // which must be true in any case.
  bool protocol_ended;
  bool claude_route;  // the Claude route, not Codex's, takes the request
};

// Adds the parameter to the forwarding fixture, so the test body has both GetParam() and the
// gateway.
class PassedThroughStreamTest : public ForwardingTest, public ::testing::WithParamInterface<PassedThroughCase> {};

// The upstream sends its whole stream and then keeps the body open. Meanwhile the client reads up
// to the last event and the test looks into the journal; only then is the upstream let go, and the
// rest of the answer and the record are checked.
TEST_P(PassedThroughStreamTest, IsJournaledBeforeItsLastEventReachesTheClient) {
  const PassedThroughCase &c = GetParam();
  {
    // The journal has to be open before the request, or there would be nowhere to write the
    // capture that is counted below.
    std::lock_guard lock(store_->mutex);
    ASSERT_TRUE(trace::open_journal_if_closed(store_->store).ok());
  }
  // Shared by the test and the upstream's handler. They are declared before the upstream so that
  // they outlive it, as its handler refers to them.
  std::mutex mutex;
  std::condition_variable changed;
  bool let_go = false;
  FakeHttpServer upstream([&](tessary::testing::FakeStream &stream) {
    // Takes in the whole request body before answering.
    while (stream.read_body()) {
    }
    stream.respond(200, {{"content-type", "text/event-stream"}});
    stream.write(c.stream);
    std::unique_lock lock(mutex);
    // The predicate covers a release that came before the wait began, and the limit of a minute
    // keeps a failed run from hanging for good.
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return let_go; });
    stream.finish();
  });
  // The flag is changed under the mutex, so the handler cannot miss it between testing the flag
  // and going to sleep.
  auto release = [&] {
    {
      std::lock_guard lock(mutex);
      let_go = true;
    }
    changed.notify_all();
  };
  // A failed ASSERT returns early from the test. This destructor runs before that of `upstream`,
  // so the handler is not left waiting for its minute; a second release after the normal one does
  // no harm.
  struct ReleaseAtEnd {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }
  } release_at_end{release};
  // The base path is empty for the Claude route and "/v1" for the other, and the branch below puts
  // the route in the matching place.
  RouteTargetPtr route = route_to("up", upstream.url(c.claude_route ? "" : "/v1"), c.adapter);
  if (c.claude_route)
    start(nullptr, route);
  else
    start(route);

  // A plain socket, because the test has to look at the bytes while the answer is still open;
  // post() hands back an answer that is already over.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // Closes the socket on an early return too.
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } close_at_end{client};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(harness_->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  // "Connection: close" asks the server to close after the answer, which is what ends the second
  // read below.
  const std::string request = request_text("POST", "/v1/responses", harness_->port(),
                                           "Content-Type: application/json\r\nsession_id: s1\r\nConnection: close\r\n",
                                           base::wire_json(c.request));
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Reads until `done` holds of what came, the connection closed or a minute passed.
  std::string answer;
  auto read_until = [&](const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    char piece[4096];
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Waits in slices of 100 ms, so that the deadline is looked at again even when nothing
      // arrives.
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      const ssize_t got = ::recv(client, piece, sizeof piece, 0);
      // 0 means that the other side closed and a negative value is an error; either way no more
      // will come.
      if (got <= 0) return;
      // `answer` grows over both calls, so the second one continues where the first stopped.
      answer.append(piece, static_cast<std::size_t>(got));
    }
  };
  // Searches all that has come so far, since the event may be cut between two reads.
  auto terminal_event_in = [&] { return answer.find(c.last_event) != std::string::npos; };
  read_until(terminal_event_in);
  ASSERT_TRUE(terminal_event_in()) << answer;
  // The upstream still holds its body open here, so a capture found now was written without
  // waiting for the body's end. Entries of other kinds are not counted.
  std::size_t journaled = 0;
  auto journal = trace::read_journal(trace_root_ / trace::kTraceJournalName);
  ASSERT_TRUE(journal.ok()) << journal.error();
  for (const trace::JournalEntry &entry : journal->entries)
    journaled += entry.kind == trace::JournalEntryKind::capture ? 1 : 0;
  EXPECT_EQ(journaled, 1u) << "the terminal event reached the client before its exchange was journaled";

  release();
  // A condition that never holds: reads on until the connection closes or the minute is over.
  read_until([] { return false; });
  // The zero-length chunk that ends a chunked body. Without it the client could not tell a
  // finished stream from one that was cut off.
  EXPECT_NE(answer.find("\r\n0\r\n\r\n"), std::string::npos) << "the stream did not end: " << answer;
  const std::vector<json> stored = records(c.conversation_key);
  ASSERT_EQ(stored.size(), 1u);
  // The upstream did finish in the end, so the record says so; a record written at the last event
  // could not have known.
  EXPECT_EQ(stored[0]["response"]["bodyEnded"], true) << stored[0].dump(2);
  EXPECT_EQ(stored[0]["response"]["protocolEnded"], c.protocol_ended) << stored[0].dump(2);
  EXPECT_FALSE(stored[0].contains("error") && !stored[0]["error"].is_null()) << stored[0].dump(2);
}

INSTANTIATE_TEST_SUITE_P(LastEvents, PassedThroughStreamTest,
                         ::testing::Values(
                             // The event's JSON is whole with its closing brace ("type" is its last member).
                             PassedThroughCase{"Responses", "responses", "/v1/responses",
                                               json{{"model", "m"}, {"input", "hi"}, {"stream", true}},
                                               testing::responses_event_stream("held open"),
                                               "\"type\":\"response.completed\"}", "codex-cli:s1", true, false}),
                         [](const ::testing::TestParamInfo<PassedThroughCase> &info) {
                           // Becomes the end of the test's name, so it must be unique and hold
                           // nothing but letters and digits.
                           return std::string(info.param.name);
                         });

// A request without a session key is a conversation of its own: nothing could continue it,
// so nothing is kept for it, while its answer and record are as usual.
TEST_F(ForwardingTest, RequestWithoutSessionKeyKeepsNoContinuation) {
  // The answer arrives as usual; the test is about what is left on disk afterwards.
  start(route_to("resp", upstream_.url(), "responses"));
  upstream_.enqueue(json_answer(200, testing::responses_answer("alone")));
  // Written by hand because post() would add a session_id.
  testing::RawAnswer got = raw_exchange(
      harness_->port(), request_text("POST", "/v1/responses", harness_->port(), "Content-Type: application/json\r\n",
                                     base::wire_json(json{{"model", "m"}, {"input", "hi"}})));
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_NE(got.body.find("alone"), std::string::npos) << got.body;
  harness_->server().shutdown(std::chrono::milliseconds(1000));  // writes what is still queued
  EXPECT_EQ(stored_continuations(data_root_), 0u);
  // Goes further than the count above, which sees .json files alone: the directory must be missing
  // or wholly empty.
  EXPECT_FALSE(fs::exists(data_root_ / "continuations") && !fs::is_empty(data_root_ / "continuations"));
}

// A Claude route that serves its Claude model slots with the service's own models.
RouteTargetPtr claude_slots_route(const std::string &base_url) {
  // Works on a copy of the target, so the slots can be filled in before the route is shared. With
  // them, a name from the sonnet family becomes "up-sonnet" and one from the opus family
  // "up-opus".
  auto target = std::make_shared<RouteTarget>(*route_to("claude-route", base_url, "anthropic-messages"));
  target->provider.claude_models = {{"opus", "up-opus"}, {"sonnet", "up-sonnet"}};
  return target;
}

// A minimal Messages request; max_tokens is included because that dialect requires it.
json messages_request(const std::string &model) {
  return {{"model", model}, {"max_tokens", 20}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

json messages_answer() {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "up"},
          {"content", json::array({{{"type", "text"}, {"text", "ok"}}})},
          {"stop_reason", "end_turn"},
          {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}};
}

// Claude Desktop names exactly the models its profile lists; only Claude Code's
// family names are mapped onto the service's slots.
TEST_F(ForwardingTest, ClaudeDesktopKeepsItsModelWhereClaudeCodeIsMappedToTheSlot) {
  // The same model is sent on both paths, so a difference in what goes upstream can come from the
  // path alone.
  start(nullptr, claude_slots_route(upstream_.url()));
  const struct {
    const char *path;
    const char *sent_model;
  } cases[] = {{"/v1/messages", "up-sonnet"}, {"/claude-desktop/v1/messages", "claude-sonnet-4-5"}};
  for (const auto &c : cases) {
    // One answer is queued per request, and the requests are sent one after another, so sent[i]
    // below belongs to cases[i].
    upstream_.enqueue(json_answer(200, messages_answer()));
    testing::RawAnswer got = post(c.path, messages_request("claude-sonnet-4-5"));
    EXPECT_EQ(got.status, 200u) << c.path << got.body;
  }
  auto sent = upstream_.requests();
  // Fatal on purpose: the loop uses i to index both lists, which is sound only if they are the
  // same length.
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The prefix "/claude-desktop" picks the client's rules and is gone from the path sent
    // upstream.
    EXPECT_EQ(sent[i].target, "/v1/messages") << cases[i].path;
    EXPECT_EQ(json::parse(sent[i].body)["model"], cases[i].sent_model) << cases[i].path;
  }
}

// A backup service's model is what goes upstream, even where the client's own model
// (or the override itself) would have been mapped onto a slot; the switch is traced.
TEST_F(ForwardingTest, ModelOverrideComesAfterTheAliasAndIsTracedAsAServiceSwitch) {
  // Has to come before start(), which reads it to choose the model stage. By the slots, the
  // client's claude-opus-4 would become "up-opus" and this name "up-sonnet"; neither may show up
  // upstream.
  model_override_ = "claude-sonnet-4-5";
  start(nullptr, claude_slots_route(upstream_.url()));
  upstream_.enqueue(json_answer(200, messages_answer()));
  testing::RawAnswer got = post("/v1/messages", messages_request("claude-opus-4"));
  ASSERT_EQ(got.status, 200u) << got.body;
  auto sent = upstream_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["model"], "claude-sonnet-4-5");

  std::vector<json> traced = records("claude-cli:s1");
  ASSERT_EQ(traced.size(), 1u);
  // The record keeps the client's own model beside the one that was sent, so the switch can be
  // followed later.
  json changes = traced[0]["contextChanges"];
  EXPECT_EQ(changes["clientModel"], "claude-opus-4");
  EXPECT_EQ(changes["modelRemapped"], true);
  // Id and name are the same here because the route was made with the single name "claude-route".
  EXPECT_EQ(changes["serviceSwitch"],
            json({{"providerId", "claude-route"}, {"providerName", "claude-route"}, {"model", "claude-sonnet-4-5"}}))
      << changes.dump();
}

// Credentials in the upstream's answer head are left out of the record, whatever
// their case; the other headers stay.
TEST_F(ForwardingTest, CredentialHeadersOfTheAnswerNeverReachTheTrace) {
  start(route_to("resp", upstream_.url(), "responses"));
  // Six credential headers in mixed case. Each value holds a numbered marker, so a leak can be
  // traced to its header.
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"Set-Cookie", "sid=answer-secret-1"}, {"authorization", "Bearer answer-secret-2"},
      {"X-Api-Key", "answer-secret-3"},      {"x-goog-api-key", "answer-secret-4"},
      {"cookie", "answer-secret-5"},         {"Proxy-Authorization", "Basic answer-secret-6"}};
  ScriptedResponse answer = json_answer(200, testing::responses_answer("ok"));
  answer.headers.insert(answer.headers.end(), credentials.begin(), credentials.end());
  // A harmless header beside the credentials. Without it, a record that dropped all headers would
  // pass too.
  answer.headers.emplace_back("x-request-id", "req-7");
  upstream_.enqueue(answer);
  testing::RawAnswer got = post("/v1/responses", {{"model", "m"}, {"input", "hi"}});
  ASSERT_EQ(got.status, 200u) << got.body;

  std::vector<json> traced = records("codex-cli:s1");
  ASSERT_EQ(traced.size(), 1u);
  const json &headers = traced[0]["response"]["headers"];
  EXPECT_EQ(base::json_text_member(headers, "x-request-id"), "req-7") << headers.dump();
  // The whole record is searched, as a value might have been kept somewhere other than under
  // response.headers.
  const std::string stored = base::wire_json(traced[0]);
  for (const auto &[name, value] : credentials) {
    // Looks for the name as it was sent and in lower case: for "Set-Cookie" also "set-cookie".
    EXPECT_FALSE(headers.contains(name) || headers.contains(base::lower_ascii(name))) << name;
    // Cuts off a scheme or cookie name, so "Bearer answer-secret-2" is searched as
    // "answer-secret-2". A record that had kept just that part would still be caught.
    EXPECT_EQ(stored.find(value.substr(value.find("answer-secret"))), std::string::npos) << name;
  }
}

// A compaction the gateway performs itself (asked for by a trigger item, not by the
// path) is traced as a compaction in the gateway's own mode.
TEST_F(ForwardingTest, TriggeredCompactionIsTracedAsTheGatewaysSummary) {
  // The request goes to the ordinary /v1/responses path; the compaction_trigger item at the end of
  // its input is what makes it a compaction.
  start(route_to("chat", upstream_.url(), "chat-completions"));
  json summary = chat_tool_call_answer();
  summary["choices"][0]["message"] = {{"role", "assistant"}, {"content", "the summary"}};
  summary["choices"][0]["finish_reason"] = "stop";
  upstream_.enqueue(json_answer(200, summary));
  testing::RawAnswer got =
      post("/v1/responses",
           {{"model", "m"},
            {"input", json::array({{{"role", "user"}, {"content", "work"}}, {{"type", "compaction_trigger"}}})}});
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(json::parse(got.body)["object"], "response.compaction");
  std::vector<json> traced = records("codex-cli:s1");
  ASSERT_EQ(traced.size(), 1u);
  // Both marks are needed: "compact" says what the exchange was, and the mode says that the
  // gateway made the summary and not the upstream.
  EXPECT_EQ(traced[0]["compact"], true) << traced[0].dump();
  EXPECT_EQ(traced[0]["contextChanges"]["compactionMode"], "gateway-summary") << traced[0].dump();
}

// An answer whose continuation cannot be kept still reaches the client; the record
// says why the next turn may not find it.
TEST_F(ForwardingTest, PassedThroughAnswerThatCannotBeKeptLeavesACacheWarning) {
  start(route_to("resp", upstream_.url(), "responses"));
  json broken = testing::responses_answer("ok");
  // This has the prefix of the gateway's own checkpoints, but "%%%" is not base64, so the item
  // cannot be read back when the answer is to be kept.
  broken["output"].push_back({{"type", "compaction"}, {"encrypted_content", "tsyc1:%%%"}});
  // Done for a whole answer and for a stream, since a passed-through answer can take either form.
  for (bool stream : {false, true}) {
    upstream_.enqueue(stream ? sse_answer({sse_event("response.completed", {{"response", broken}})})
                             : json_answer(200, broken));
    testing::RawAnswer got = post("/v1/responses", {{"model", "m"}, {"input", "hi"}, {"stream", stream}});
    EXPECT_EQ(got.status, 200u) << got.body;
  }
  std::vector<json> traced = records("codex-cli:s1", 2);
  ASSERT_EQ(traced.size(), 2u);
  // The path lookup gives a null pointer when the member is missing, so that is tested before the
  // text is.
  for (const json &record : traced)
    EXPECT_TRUE(base::json_path(record, "/contextChanges/cacheWarning") != nullptr &&
                base::json_path(record, "/contextChanges/cacheWarning")->is_string())
        << record.dump();
}

// --- pieces without sockets ---

TEST(UpstreamHeaders, CredentialAndCopyRules) {
  // The target and the values are changed step by step, and each later build sees the earlier
  // changes. The steps go from a plain API service to an official account login and then to a
  // subscription, so their order must stay.
  auto target = std::make_shared<RouteTarget>();
  target->provider.base_url = "https://chatgpt.com/backend-api";
  target->provider.bearer_token = "tok";
  // Holds a shared pointer to the target, so what is set on `target` below reaches the following
  // builds as well.
  ForwardValues values;
  values.target = target;
  values.upstream_protocol = "responses";
  http::fields client;
  client.set("authorization", "Bearer mine");
  client.set("user-agent", "cli");
  client.set("version", "1.2");
  client.set("cookie", "c=1");
  client.set("content-type", "application/json");

  UpstreamHeaders api = build_upstream_headers(values, client, {}, {}, "");
  // "<absent>" keeps a missing header apart from one with an empty value. Names are compared
  // exactly, so they are expected in lower case.
  auto value = [](const UpstreamHeaders &h, std::string_view name) {
    for (const auto &header : h.headers)
      if (header.name == name) return header.value;
    return std::string("<absent>");
  };
  // For a service that is not official, the client's login is replaced by the route's key. Its
  // cookie is dropped, while user-agent and version pass.
  EXPECT_EQ(value(api, "authorization"), "Bearer tok");
  EXPECT_EQ(value(api, "user-agent"), "cli");
  EXPECT_EQ(value(api, "version"), "1.2");
  EXPECT_EQ(value(api, "cookie"), "<absent>");
  EXPECT_FALSE(api.omitted_version);

  target->official = target->oauth = true;
  // Here "mine" is listed as a key of the gateway's own, so the bearer the client sent is not
  // taken for a login and the route's token is used.
  UpstreamHeaders account = build_upstream_headers(values, client, {"mine"}, {}, "");
  // The gateway's own managed key is not the client's login.
  EXPECT_EQ(value(account, "authorization"), "Bearer tok");
  EXPECT_EQ(value(account, "version"), "<absent>");
  // Says that a version header was there and was left out, which the missing header alone would
  // not tell.
  EXPECT_TRUE(account.omitted_version);
  // The same client headers without the list: now "mine" counts as the client's login and goes to
  // the official service.
  UpstreamHeaders own = build_upstream_headers(values, client, {}, {}, "");
  EXPECT_EQ(value(own, "authorization"), "Bearer mine");

  target->provider.subscription_account_id = "acct";
  values.subscription = true;
  // The account header is passed in by the caller and ends up among the headers sent. The client's
  // user-agent no longer does.
  UpstreamHeaders sub = build_upstream_headers(values, client, {}, {{"chatgpt-account-id", "acc-1"}}, "");
  EXPECT_EQ(value(sub, "user-agent"), "<absent>");
  EXPECT_EQ(value(sub, "chatgpt-account-id"), "acc-1");
  // The values to be kept out of logs include both the account id and the client's token.
  EXPECT_NE(std::find(sub.secrets.begin(), sub.secrets.end(), "acc-1"), sub.secrets.end());
  EXPECT_NE(std::find(sub.secrets.begin(), sub.secrets.end(), "mine"), sub.secrets.end());
  // What the trace keeps of the account headers.
  trace::HeaderPairs stored = trace::trace_header_pairs({{"chatgpt-account-id", "acc-1"}, {"x-api-key", "k"}});
  // The pairs stay and just their values are replaced, so the trace still shows which headers
  // there were.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].second, trace::kRedacted);
  EXPECT_EQ(stored[1].second, trace::kRedacted);
}

// Calls the conversion directly with a body held in memory, so the size can be set to the byte.
TEST(CollectedConversion, AnswerOneByteOver32MiBIsRefused) {
  auto target = std::make_shared<RouteTarget>();
  ForwardValues values;
  values.target = target;
  values.client_label = "responses";
  values.upstream_protocol = "chat-completions";
  PreparedRequest prepared;
  // Runs one conversion to its end on an io_context of its own. The future gives back the
  // response, or rethrows what the coroutine threw.
  auto run = [&](std::vector<net::BodyChunk> pieces) {
    boost::asio::io_context io;
    CollectedAnswer answer{values, prepared, std::make_unique<net::MemoryBody>(std::move(pieces)),
                           false,  nullptr,  std::nullopt};
    auto done = boost::asio::co_spawn(io, collected_conversion(std::move(answer)), boost::asio::use_future);
    io.run();
    return done.get();
  };
  const std::string answer = base::wire_json(chat_tool_call_answer());
  // Spaces after a JSON text are legal, so the padding brings the size to exactly the limit
  // without changing the answer.
  std::string padded = answer + std::string(kCollectedAnswerLimit - answer.size(), ' ');
  GatewayResponse at_limit = run({padded});
  EXPECT_EQ(at_limit.status, 200u);
  // The extra byte comes as a piece of its own, so the limit must hold for the sum and not for a
  // single piece.
  GatewayResponse over = run({std::move(padded), std::string(" ")});
  EXPECT_EQ(over.status, 502u);
  std::optional<std::string> text;
  boost::asio::io_context io;
  auto read = boost::asio::co_spawn(io, net::read_body_capped(*over.body, 4096), boost::asio::use_future);
  io.run();
  // The message says that the converted upstream response is over the limit of 32 MB.
  EXPECT_NE(read.get().value_or("").find("上游转换响应超过 32 MB 上限"), std::string::npos);
  // A body that fails after its first byte, which must end as an error response and not as an
  // exception out of run().
  GatewayResponse broken = run({std::string("{"), net::BodyChunk(fail("reset"))});
  EXPECT_EQ(broken.status, 502u);
}

// An upstream body that breaks off is refused as broken even when what came before it
// was already a whole answer: a complete JSON text, or a stream whose answer ended (its
// finishing chunk and the end marker). The same text ended properly is answered.
TEST(CollectedConversion, BodyThatBreaksOffAfterAWholeAnswerIs502Broken) {
  // Runs each text twice, ended properly and broken off, so the ending is the one thing that
  // differs between a 200 and a 502.
  auto target = std::make_shared<RouteTarget>();
  ForwardValues values;
  values.target = target;
  values.client_label = "responses";
  values.upstream_protocol = "chat-completions";
  PreparedRequest prepared;
  // Makes one Chat Completions stream event. The finish reason is null until the closing chunk.
  auto chunk = [](const json &delta, const json &finish) {
    return "data: " +
           base::wire_json({{"id", "chatcmpl-1"},
                            {"object", "chat.completion.chunk"},
                            {"created", 1700000000},
                            {"model", "up-chat"},
                            {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}) +
           "\n\n";
  };
  const std::string stream =
      chunk({{"role", "assistant"}, {"content", "ok"}}, nullptr) + chunk(json::object(), "stop") + "data: [DONE]\n\n";
  struct Case {
    const char *name;
    std::string text;
    bool event_stream;
  };
  const Case cases[] = {{"whole JSON answer", base::wire_json(chat_tool_call_answer()), false},
                        {"stream that ended", stream, true}};
  for (const Case &c : cases) {
    for (const bool breaks : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (breaks ? ", then broken" : ""));
      std::vector<net::BodyChunk> pieces{c.text};
      // The failure comes after the complete text, so a conversion that stopped reading once the
      // answer looked whole would miss it.
      if (breaks) pieces.emplace_back(fail("reset"));
      boost::asio::io_context io;
      CollectedAnswer answer{values,         prepared, std::make_unique<net::MemoryBody>(std::move(pieces)),
                             c.event_stream, nullptr,  std::nullopt};
      auto done = boost::asio::co_spawn(io, collected_conversion(std::move(answer)), boost::asio::use_future);
      io.run();
      GatewayResponse got = done.get();
      EXPECT_EQ(got.status, breaks ? 502u : 200u);
      boost::asio::io_context reading;
      // The cap is 1 MiB here, as successful answers are read through the same code.
      auto read = boost::asio::co_spawn(reading, net::read_body_capped(*got.body, 1 << 20), boost::asio::use_future);
      reading.run();
      const std::string text = read.get().value_or("");
      // Comparing two booleans checks both directions: the message, which says that the upstream
      // stream was interrupted, must be there after a break and must be missing otherwise.
      EXPECT_EQ(text.find("上游响应流中断") != std::string::npos, breaks) << text;
    }
  }
}

// The capture of an answer passed through is finished at its last event, before the
// event is handed on: a Responses stream's terminal event, a Messages stream's
// "message_stop", a Chat Completions stream's "[DONE]" (not where such a text is only a
// delta's text). Its client side can then journal the exchange before the client reads
// that event, while the upstream keeps the body open.
TEST(CapturedUpstreamBody, FinishesItsCaptureAtTheLastEventOfEachDialect) {
  using testing::sse_event;
  // The last delta's text is the word "message_stop", so a plain search for that word would finish
  // the capture too early.
  const std::string messages =
      sse_event("message_start", {{"message", {{"id", "msg_1"}, {"type", "message"}}}}) +
      sse_event("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "message_stop"}}}});
  // The same trap for Chat Completions: "data: [DONE]" stands inside a delta's content, not on a
  // line of its own.
  const std::string chat =
      "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"data: [DONE]\"}}]}\n\n";
  struct Case {
    const char *name;
    std::string before;  // the stream up to its last event
    std::string last;    // the piece with the last event
  };
  const std::string responses = testing::responses_event_stream("x");
  // Cuts the stream where its terminal event begins, so that event makes up the second piece. If
  // the text were not found, the substr() call on the next line would throw.
  const std::size_t completed = responses.find("event: response.completed");
  const Case cases[] = {{"Responses", responses.substr(0, completed), responses.substr(completed)},
                        {"Messages", messages, sse_event("message_stop", json::object())},
                        {"ChatCompletions", chat, "data: [DONE]\n\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps its own handle on this part, since the capture itself is moved into the body
    // below.
    auto part = std::make_shared<trace::ResponseCapture>();
    auto capture = std::make_unique<trace::TraceCapture>("responses", "k", json::object(), nullptr, std::nullopt, part);
    // The third piece stands for a body that stays open. It is not asked for, so the capture
    // cannot owe its end to the end of the body.
    const std::vector<net::BodyChunk> pieces{c.before, c.last, std::string(": the body stays open\n\n")};
    net::BodyStreamPtr body =
        capture_upstream_body(std::make_unique<net::MemoryBody>(pieces), std::move(capture), std::nullopt, true);
    std::vector<std::uint64_t> pending_after;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < 2; ++i) {
            co_await body->next();
            // Taken after the co_await, so the mutex is not held while the coroutine is suspended.
            std::lock_guard lock(part->mutex);
            pending_after.push_back(part->pending);
          }
        },
        boost::asio::detached);
    io.run();
    // After the first piece the capture is still pending, in spite of the look-alike text; after
    // the second it is finished, before the body has ended.
    EXPECT_EQ(pending_after, (std::vector<std::uint64_t>{1, 0}));
  }
}

// A translated answer that is not JSON is refused in the system's words; the JSON
// reader's own message (a byte position, a token name) never reaches the client.
TEST_F(ForwardingTest, NonJsonAnswerOnATranslatedPathIs502InOurWords) {
  start(nullptr, route_to("chat", upstream_.url(), "chat-completions"));
  // Three ways to fail: text that is not JSON, JSON that breaks off, and an empty body.
  for (const char *text : {"<html>bad gateway</html>", "{\"choices\":[", ""}) {
    upstream_.enqueue({200, {{"content-type", "application/json"}}, {text}});
    testing::RawAnswer got = post("/v1/messages", {{"model", "claude-sonnet-4-5"},
                                                   {"max_tokens", 20},
                                                   {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
    EXPECT_EQ(got.status, 502u) << text;
    // Compared in full, so nothing from the parser can have been added. The message says that the
    // upstream response could not be parsed, in the error form of the Messages dialect.
    EXPECT_EQ(got.body, R"({"error":{"message":"上游响应无法解析","type":"api_error"},"type":"error"})") << text;
  }
}

// forward_upstream called directly, for what the intake never lets through.
GatewayResponse run_forward(GatewayRequest request, ForwardingContext context) {
  // Runs a single exchange to its end on the calling thread, without a gateway or a listening
  // socket.
  boost::asio::io_context io;
  auto done =
      boost::asio::co_spawn(io, forward_upstream(std::move(request), std::move(context)), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(ForwardUpstream, RefusesOtherMethodsAndMissingRoutes) {
  auto services = std::make_shared<GatewayServices>();
  // With no gateway to set them up, the services the pipeline needs are filled in by hand.
  services->model_client = make_model_client();
  services->diagnostics = std::make_shared<UpstreamDiagnostics>();
  RoutingSnapshot snapshot;
  snapshot.services = services;
  auto shared = std::make_shared<ForwardingShared>();
  // A new request is made for each call, since its body is owned by a unique_ptr and is used up
  // with it.
  auto request = [](http::verb method, const char *target) {
    GatewayRequest r;
    r.head.method(method);
    r.head.target(target);
    r.body = std::make_unique<net::MemoryBody>(std::vector<net::BodyChunk>{std::string("{}")});
    return r;
  };
  // The snapshot has no route yet, and still the answer is 405 and not 404: the method is checked
  // before the route.
  GatewayResponse put = run_forward(request(http::verb::put, "/v1/responses"), {snapshot, std::nullopt, shared});
  EXPECT_EQ(put.status, 405u);
  EXPECT_EQ(put.body, nullptr);
  GatewayResponse none = run_forward(request(http::verb::post, "/v1/responses"), {snapshot, std::nullopt, shared});
  EXPECT_EQ(none.status, 404u);
  // From here on there is a route, so the next 404 is about the path. Nothing listens at this
  // address, so an attempt to forward would have ended as a connection error instead.
  snapshot.codex = route_to("r", "http://127.0.0.1:1", "responses");
  GatewayResponse unknown = run_forward(request(http::verb::post, "/v1/other"), {snapshot, std::nullopt, shared});
  EXPECT_EQ(unknown.status, 404u);
}

// The task paths of an account-login backend exist only on a target with that switch:
// elsewhere they are refused before anything is sent.
TEST(ForwardUpstream, TaskPathsOnATargetWithoutAccountLoginAreUnknown) {
  // A real fake upstream rather than a dead address, so that the last check can show that no
  // request arrived.
  FakeHttpServer upstream;
  auto services = std::make_shared<GatewayServices>();
  services->model_client = make_model_client();
  services->diagnostics = std::make_shared<UpstreamDiagnostics>();
  RoutingSnapshot snapshot;
  snapshot.services = services;
  snapshot.codex = route_to("r", upstream.url("/backend-api"), "responses");
  GatewayRequest request;
  request.head.method(http::verb::post);
  request.head.target("/backend-api/wham/tasks");
  request.body = std::make_unique<net::MemoryBody>(std::vector<net::BodyChunk>{std::string("{}")});
  GatewayResponse got = run_forward(std::move(request), {snapshot, std::nullopt, std::make_shared<ForwardingShared>()});
  EXPECT_EQ(got.status, 404u);
  // Fatal on purpose, as the body is dereferenced below.
  ASSERT_NE(got.body, nullptr);
  boost::asio::io_context io;
  auto read = boost::asio::co_spawn(io, net::read_body_capped(*got.body, 4096), boost::asio::use_future);
  io.run();
  EXPECT_NE(read.get().value_or("").find("Unknown Gateway route"), std::string::npos);
  EXPECT_TRUE(upstream.requests().empty());
}

// Long-context clients send prompts of many megabytes: of 150 exchanges with a 15 MB
// prompt each, 12 at a time, every one answered is recorded, since a full trace queue
// holds the answers back instead of dropping records. Requests past the gateway's bound
// on request memory are refused up front with 503, never answered unrecorded. Opt-in
// (TESSARY_TEST_LARGE_PROMPTS=1): it moves over 2 GB through the gateway and the trace,
// and prints how many were answered and recorded, and how long that took.
TEST_F(ForwardingTest, LargePromptsTwelveInFlightAreRecordedWheneverAnswered) {
  if (std::getenv("TESSARY_TEST_LARGE_PROMPTS") == nullptr) GTEST_SKIP() << "set TESSARY_TEST_LARGE_PROMPTS=1 to run";
  constexpr int kExchanges = 150;
  constexpr int kInFlight = 12;
  // 15 MiB, or 15,728,640 bytes. The JSON around the prompt adds little, so the request stays
  // below the 16 MiB body limit and is not refused for its size.
  constexpr std::size_t kPromptBytes = 15u << 20;
  FakeHttpServer upstream([](tessary::testing::FakeStream &stream) {
    // The gateway sends slowly while the trace holds it back.
    while (stream.read_body(std::chrono::minutes(5))) {
    }
    FakeHttpServer::play(stream, json_answer(200, testing::responses_answer("ok")));
  });
  start(route_to("up", upstream.url("/v1"), "responses"));
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> next{0};
  // Atomic because the client threads count in it together; the list of failures has a mutex for
  // the same reason.
  std::atomic<int> answered{0};
  std::mutex failures_mutex;
  std::vector<unsigned> failures;  // the statuses of the others (0: no whole answer)
  std::vector<std::thread> clients;
  for (int c = 0; c < kInFlight; ++c) {
    clients.emplace_back([&] {
      // The atomic increment gives each number to one thread, so the exchanges are shared out
      // without a queue. A thread stops at its first number from 150 on.
      for (int n; (n = next++) < kExchanges;) {
        std::string prompt = "exchange " + std::to_string(n) + " ";
        // Fills the prompt up to its size with a letter chosen by number: exchange 27 gets "b", as
        // 27 % 26 is 1. Prompts of neighbouring exchanges thus differ throughout and not just in
        // their heading.
        prompt.resize(kPromptBytes, static_cast<char>('a' + n % 26));
        // A full trace queue holds answers back: the client waits as long as it takes.
        const std::string request = request_text(
            "POST", "/v1/responses", harness_->port(), "Content-Type: application/json\r\nsession_id: s1\r\n",
            base::wire_json(json{{"model", "gpt-x"}, {"input", std::move(prompt)}}));
        const unsigned status = raw_exchange(harness_->port(), request, std::chrono::minutes(10)).status;
        if (status == 200u) {
          ++answered;
        } else {
          std::lock_guard lock(failures_mutex);
          failures.push_back(status);
        }
      }
    });
  }
  // After the joins no thread writes to `failures`, so it is read below without the mutex.
  for (std::thread &client : clients) client.join();
  // Stops the clock when the last client is done, before the wait for the trace writer.
  const double answering = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A refusal sent while the client is still sending its body may reach it as a reset
  // (no whole answer, 0).
  for (unsigned status : failures) EXPECT_TRUE(status == 503u || status == 0u) << ::testing::PrintToString(failures);
  // Without this, a run in which nothing was answered and nothing recorded would pass, as 0 equals
  // 0.
  EXPECT_GT(answered.load(), 0);
  // Every answered exchange is a line of a session log once the writer caught up.
  auto count_lines = [&] {
    std::size_t count = 0;
    for (const auto &entry : fs::directory_iterator(trace_root_)) {
      if (entry.path().extension() != ".jsonl") continue;
      std::ifstream in(entry.path());
      // Adds 1 for a line with text and 0 for an empty one.
      for (std::string line; std::getline(in, line);) count += !line.empty();
    }
    return count;
  };
  std::size_t lines = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // Stops at "at least as many" so that extra lines do not prolong the wait; the exact comparison
  // follows after the pause.
  while ((lines = count_lines()) < static_cast<std::size_t>(answered.load()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Settled: nothing more comes (a record of a refused request would be a line too).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  lines = count_lines();
  EXPECT_EQ(lines, static_cast<std::size_t>(answered.load()));
  std::printf(
      "%d exchanges with a %zu MB prompt, %d in flight: %d answered, %zu refused (503 or a reset), %d recorded; "
      "answered "
      "in %.1f s\n",
      kExchanges, kPromptBytes >> 20, kInFlight, answered.load(), failures.size(), static_cast<int>(lines), answering);
}

}  // namespace
}  // namespace tessary::gateway
