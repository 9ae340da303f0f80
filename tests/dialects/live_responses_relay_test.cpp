/*
 * Drives relay_responses_stream with Chat Completions and Messages upstream bodies and checks the
 * Responses events it emits, their sequence numbers, the capture record and the files kept under
 * the data directory. String helpers compose upstream events, the fixture wraps them into relay
 * inputs, and drain reads the frames that the tests then parse. A stream takes the capture out of
 * the fixture's probe, so each further stream in a test needs a new one. The tests cover streams
 * that end in response.completed, in response.failed with an error code, or by being destroyed
 * midway.
 */
#include "dialects/live_responses_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/protocol.hpp"
#include "dialects/relay_test_support.hpp"

namespace tessary::dialects {
namespace {

using namespace relay_testing;
namespace asio = boost::asio;

using testing::chat_chunk;
using testing::data_block;
using testing::event_names;

// Writes one SSE event whose event line is taken from the type member, so the two can't disagree.
// Every event passed in needs a type: reading a missing key from a const json is undefined.
std::string messages_event(const json &event) {
  return "event: " + event["type"].get<std::string>() + "\n" + data_block(event);
}

// One text block of a Messages answer: the text its content_block_start already
// carries (never streamed live) and its text deltas.
struct TextBlock {
  std::string start_text;
  std::vector<std::string> deltas;
};

// Builds a complete Messages answer: message_start, then start, deltas and stop for each block,
// then message_delta and message_stop. Blocks {"", {"He", "l"}} and {"lo there", {}} give 1 + 4 +
// 2 + 2 = 9 events.
std::string messages_text_stream(const std::vector<TextBlock> &blocks) {
  std::string s = messages_event({{"message",
                                   {{"content", json::array()},
                                    {"id", "msg_up"},
                                    {"model", "claude-up"},
                                    {"role", "assistant"},
                                    {"stop_reason", nullptr},
                                    {"type", "message"},
                                    {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}},
                                  {"type", "message_start"}});
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    s += messages_event({{"content_block", {{"text", blocks[i].start_text}, {"type", "text"}}},
                         {"index", i},
                         {"type", "content_block_start"}});
    for (const auto &delta : blocks[i].deltas) {
      s += messages_event(
          {{"delta", {{"text", delta}, {"type", "text_delta"}}}, {"index", i}, {"type", "content_block_delta"}});
    }
    s += messages_event({{"index", i}, {"type", "content_block_stop"}});
  }
  s += messages_event({{"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                       {"type", "message_delta"},
                       {"usage", {{"output_tokens", 5}}}});
  s += messages_event({{"type", "message_stop"}});
  return s;
}

// Adds a stop sender, a capture probe and ready-made relay inputs to a base that supplies dir();
// dir("data") is the data directory these inputs name.
class LiveResponsesRelay : public testing::TempHome {
 protected:
  // Moves probe.capture into the stream, so probe must be replaced before a second call. The
  // session key is filled in by default, which lets a completed answer store its continuation;
  // pass another value to test that choice.
  net::BodyStreamPtr relay(net::BodyStreamPtr body, std::string_view protocol, bool streaming = true,
                           ToolMap tools = {}, std::string session_key = "session-key") {
    ResponsesRelayInputs inputs{
        LiveUpstream{std::move(body), streaming, std::string(protocol), std::move(tools), std::move(probe.capture),
                     stop.subscribe()},
        {{"model", "gpt-test"}},
        dir("data"),
        {"conn-1", "https://models.example.test/v1", "chat-completions", "token", "", "", "", false},
        std::move(session_key)};
    return relay_responses_stream(std::move(inputs));
  }
  net::BodyStreamPtr relay_text(const std::string &body, std::string_view protocol, bool streaming = true,
                                ToolMap tools = {}) {
    return relay(memory_body(pieces(body)), protocol, streaming, std::move(tools));
  }

  net::WatchSender<bool> stop{false};
  CaptureProbe probe{"gpt-test"};
};

// Returns a copy, because the parsed frames are temporaries that die with the statement. text must
// hold at least one frame, or back() is undefined.
json last_data(const std::string &text) { return parse_frames(text).back().data; }

// Checks a failure the client can see: the read itself reports no error, and the last event is
// response.failed with the code in error.type.
void expect_failed(const Drained &out, const char *code, const std::string &message) {
  EXPECT_FALSE(out.error.has_value());
  json last = last_data(out.text());
  EXPECT_EQ(last["type"], "response.failed");
  EXPECT_EQ(last["response"]["status"], "failed");
  EXPECT_EQ(last["response"]["id"], "resp_trace-1-1");
  EXPECT_EQ(last["response"]["error"]["type"], code);
  EXPECT_EQ(last["response"]["error"]["message"], message);
  // Numbers run without gaps through the failure event.
  auto frames = parse_frames(out.text());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].data["sequence_number"], i);
}

TEST_F(LiveResponsesRelay, TextInTwoChunksGivesTheDocumentedSequence) {
  // Two opening events, item and part, two deltas, three done events for text, part and item, and
  // completed make ten. Index 6 is output_text.done, whose text joins Hel and lo; the [DONE] line
  // adds no event.
  auto stream = relay_text(chat_chunk({{"content", "Hel"}}) + chat_chunk({{"content", "lo"}}) +
                               chat_chunk(json::object(), "stop") + "data: [DONE]\n\n",
                           kChatCompletionsProtocol);
  Drained out = drain(*stream);
  EXPECT_EQ(event_names(out.text()),
            (std::vector<std::string>{
                "response.created", "response.in_progress", "response.output_item.added", "response.content_part.added",
                "response.output_text.delta", "response.output_text.delta", "response.output_text.done",
                "response.content_part.done", "response.output_item.done", "response.completed"}));
  EXPECT_EQ(parse_frames(out.text())[6].data["text"], "Hello");
  // One frame per read.
  EXPECT_EQ(out.frames.size(), 10u);
}

TEST_F(LiveResponsesRelay, FinalTextLongerThanTheStreamGetsOneTailDelta) {
  // "Hel" streams; the second block's "lo there" only exists in the final answer.
  auto stream = relay_text(messages_text_stream({{"", {"He", "l"}}, {"lo there", {}}}), kAnthropicMessagesProtocol);
  Drained out = drain(*stream);
  auto frames = parse_frames(out.text());
  auto names = event_names(out.text());
  // The tail is the frame right before output_text.done, wherever that lands. Here four opening
  // frames and the live deltas He and l come first, which puts the tail at index 6 and done at 7.
  auto done = std::find(names.begin(), names.end(), "response.output_text.done");
  ASSERT_NE(done, names.end());
  const Frame &tail = frames[done - names.begin() - 1];
  EXPECT_EQ(tail.event, "response.output_text.delta");
  // The final text is the two blocks joined without a separator, Hello there. Taking off the
  // streamed Hel leaves lo there.
  EXPECT_EQ(tail.data["delta"], "lo there");
  EXPECT_EQ(frames[done - names.begin()].data["text"], "Hello there");
  EXPECT_EQ(names.back(), "response.completed");
}

TEST_F(LiveResponsesRelay, FinalTextThatDoesNotContinueTheStreamFails) {
  // The first text block is "X" + "Hello"; only "Hello" streamed: the final text does
  // not begin with what the client already has.
  std::string body = messages_text_stream({{"X", {"Hello"}}});
  auto stream = relay_text(body, kAnthropicMessagesProtocol);
  Drained out = drain(*stream);
  expect_failed(out, "inconsistent_stream", kUpstreamDeltaMismatch);
  EXPECT_TRUE(probe.dropped());
}

TEST_F(LiveResponsesRelay, FailuresAreEventsWithTheirCodes) {
  const std::string text = chat_chunk({{"content", "Hi"}});
  struct Case {
    const char *name;
    std::vector<net::BodyChunk> chunks;
    const char *code;
    // An empty message means that the case is checked by its code alone.
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"transport", {text, fail("connection reset")}, "upstream_stream_error", "上游响应流中断，未自动重发任务"});
  cases.push_back({"error event",
                   {text, data_block({{"error", {{"message", "overloaded"}}}})},
                   "upstream_error",
                   kUpstreamErrorTaskIncomplete});
  // This error has no error member and comes before any text, so its type alone must be enough to
  // recognise it.
  cases.push_back({"error type", {data_block({{"type", "error"}})}, "upstream_error", kUpstreamErrorTaskIncomplete});
  cases.push_back({"bad utf-8", {text, std::string("data: {\"x\":\"\xff\"}\n\n")}, "invalid_stream", "上游流编码无效"});
  cases.push_back({"unfinished", {text}, "incomplete_stream", kChatStreamIncomplete});
  // Together the chunks hold text.size() + (kRelayBodyLimit - text.size() + 1) = kRelayBodyLimit +
  // 1 bytes, one more than the limit.
  cases.push_back({"too large",
                   {text, std::string(kRelayBodyLimit - text.size() + 1, ' ')},
                   "response_too_large",
                   "转换响应超过上限"});
  // [1] is valid JSON but an array, while tool arguments have to be an object.
  cases.push_back(
      {"arguments not an object",
       {chat_chunk({{"tool_calls", json::array({{{"function", {{"arguments", "[1]"}, {"name", "read_file"}}},
                                                 {"id", "call_1"},
                                                 {"index", 0}}})}}) +
        chat_chunk(json::object(), "tool_calls")},
       "invalid_response",
       ""});
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    probe = CaptureProbe("gpt-test");
    auto stream = relay(memory_body(std::move(c.chunks)), kChatCompletionsProtocol);
    Drained out = drain(*stream);
    json last = last_data(out.text());
    EXPECT_EQ(last["type"], "response.failed");
    EXPECT_EQ(last["response"]["error"]["type"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(last["response"]["error"]["message"], c.message);
    }
    // The capture was dropped unfinished.
    EXPECT_TRUE(probe.dropped());
  }
}

TEST_F(LiveResponsesRelay, StopWatchEndsTheAnswerWithGatewayStopped) {
  // The queue gets one chunk and is never closed, so after the first delta the upstream neither
  // continues nor ends.
  auto queue = std::make_shared<net::BoundedQueue<net::BodyChunk>>(4);
  EXPECT_TRUE(queue->try_push(chat_chunk({{"content", "Hel"}})));
  auto stream = relay(std::make_unique<net::QueuedBody>(queue), kChatCompletionsProtocol);
  // created, in_progress, item added, part added, first delta; the upstream then waits.
  Drained first = drain(*stream, 5);
  ASSERT_EQ(first.frames.size(), 5u);
  stop.send(true);
  Drained rest = drain(*stream);
  // A single frame: the open part and item get no done events once the gateway stops.
  ASSERT_EQ(rest.frames.size(), 1u);
  json failed = parse_frames(rest.frames[0])[0].data;
  EXPECT_EQ(failed["response"]["error"]["type"], "gateway_stopped");
  EXPECT_EQ(failed["response"]["error"]["message"], "Gateway 已停止，响应未完成");
  // The first five frames were numbered 0 to 4, so the failure continues with 5 although it was
  // read in a second drain.
  EXPECT_EQ(failed["sequence_number"], 5);
  EXPECT_TRUE(probe.ended());
}

TEST_F(LiveResponsesRelay, StopWatchClosingWhileWaitingAlsoStops) {
  auto queue = std::make_shared<net::BoundedQueue<net::BodyChunk>>(4);
  // Held by pointer so that the test can destroy the sender while the stream waits. The fixture's
  // own stop lives as long as the test, and relay() would subscribe to that one, so the inputs are
  // built by hand.
  auto owned_stop = std::make_unique<net::WatchSender<bool>>(false);
  ResponsesRelayInputs inputs{LiveUpstream{std::make_unique<net::QueuedBody>(queue),
                                           true,
                                           std::string(kChatCompletionsProtocol),
                                           {},
                                           std::move(probe.capture),
                                           owned_stop->subscribe()},
                              {{"model", "gpt-test"}},
                              dir("data"),
                              {},
                              ""};
  auto stream = relay_responses_stream(std::move(inputs));
  // Reading and closing have to overlap, so both run as coroutines on one context. They use the
  // locals above by reference, and those must outlive io.run().
  asio::io_context io;
  std::vector<std::string> frames;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto piece = co_await stream->next()) frames.push_back(piece->value());
      },
      rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The reader was spawned first and finds the queue empty, so after this short delay the
        // sender disappears during a wait, not before the first read.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        owned_stop.reset();  // the gateway's sender is gone
      },
      rethrow);
  io.run();
  // These are created, in_progress and the failure: the upstream sent nothing, so no item was
  // opened.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(parse_frames(frames[2])[0].data["response"]["error"]["type"], "gateway_stopped");
}

TEST_F(LiveResponsesRelay, ClientLeavingFinalisesTheCaptureAsInterrupted) {
  auto stream = relay_text(
      chat_chunk({{"content", "Hel"}}) + chat_chunk({{"content", "lo"}}) + chat_chunk(json::object(), "stop"),
      kChatCompletionsProtocol);
  // Stops after created, in_progress, item added and part added, so the client leaves before it
  // has read any text.
  Drained part = drain(*stream, 4);
  EXPECT_EQ(part.frames.size(), 4u);
  EXPECT_FALSE(probe.ended());
  stream.reset();  // the client went away
  EXPECT_TRUE(probe.dropped());
  EXPECT_FALSE(probe.record().contains("response"));
}

TEST_F(LiveResponsesRelay, PlainJsonAnswerIsSentWholeAtTheEnd) {
  json answer = {
      {"choices",
       json::array({{{"finish_reason", "stop"},
                     {"index", 0},
                     {"message", {{"content", "All done"}, {"reasoning_content", "Hm."}, {"role", "assistant"}}}}})},
      {"id", "chatcmpl-2"},
      {"model", "gpt-up"}};
  std::string body = base::wire_json(answer);
  // The cut after ten bytes falls inside the JSON object, so neither chunk can be parsed alone.
  // streaming is false here: the body is a plain JSON answer, not SSE.
  auto stream = relay(memory_body({body.substr(0, 10), body.substr(10)}), kChatCompletionsProtocol, false);
  Drained out = drain(*stream);
  auto frames = parse_frames(out.text());
  // The reasoning item is opened and finished before the message item opens. It takes indexes 2 to
  // 7, the message follows at 8, and index 10 is its text delta.
  EXPECT_EQ(event_names(out.text()),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                      "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
                                      "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
                                      "response.output_item.done", "response.output_item.added",
                                      "response.content_part.added", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  EXPECT_EQ(frames[2].data["item"]["summary"], json::array());
  EXPECT_EQ(frames[2].data["item"]["status"], "in_progress");
  EXPECT_EQ(frames[10].data["delta"], "All done");
  EXPECT_EQ(frames[10].data["content_index"], 0);
  EXPECT_EQ(frames[10].data["summary_index"], 0);
  EXPECT_EQ(frames[10].data["output_index"], 1);
}

TEST_F(LiveResponsesRelay, UnknownAndCustomToolsStreamNothingLive) {
  ToolMap tools;
  // The map knows apply_patch, as a custom tool, and has no entry for mystery, so the relay meets
  // one call that it can't look up.
  tools["apply_patch"] = {"apply_patch", "", "custom"};
  std::string body =
      chat_chunk(
          {{"tool_calls",
            json::array(
                {{{"function", {{"arguments", "{\"input\":\"*** Begin"}, {"name", "apply_patch"}}},
                  {"id", "call_p"},
                  {"index", 0}},
                 {{"function", {{"arguments", "{}"}, {"name", "mystery"}}}, {"id", "call_m"}, {"index", 1}}})}}) +
      chat_chunk({{"tool_calls", json::array({{{"function", {{"arguments", "\"}"}}}, {"index", 0}}})}}) +
      chat_chunk(json::object(), "tool_calls");
  auto stream = relay_text(body, kChatCompletionsProtocol, true, tools);
  Drained out = drain(*stream);
  auto frames = parse_frames(out.text());
  EXPECT_EQ(event_names(out.text()),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added",  // the custom call, live
                                      "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
                                      "response.output_item.done",
                                      "response.output_item.added",  // the unknown tool, from the final answer
                                      "response.function_call_arguments.delta", "response.function_call_arguments.done",
                                      "response.output_item.done", "response.completed"}));
  EXPECT_EQ(frames[2].data["item"]["type"], "custom_tool_call");
  EXPECT_EQ(frames[2].data["item"]["input"], "");
  // For a custom tool the client gets the value of input, here *** Begin, not the JSON object
  // wrapped around it.
  EXPECT_EQ(frames[3].data["delta"], "*** Begin");
  EXPECT_EQ(frames[4].data["input"], "*** Begin");
  // operator[] on a missing key of a non-const json yields null, so this holds when the done event
  // has no arguments member.
  EXPECT_TRUE(frames[4].data["arguments"].is_null());
  EXPECT_EQ(frames[6].data["item"]["name"], "mystery");
  EXPECT_EQ(frames[6].data["output_index"], 1);
  EXPECT_EQ(frames[7].data["delta"], "{}");
}

TEST_F(LiveResponsesRelay, StreamedArgumentsThatAreNotTheFinalOnesFail) {
  ToolMap tools;
  tools["read_file"] = {"read_file", "", "function"};
  // The block starts with input {"a":2} and then streams {"a":1} as well: the client has
  // seen text that is no JSON value, while the final answer holds one object.
  std::string body = messages_event({{"message",
                                      {{"content", json::array()},
                                       {"id", "m"},
                                       {"model", "c"},
                                       {"role", "assistant"},
                                       {"type", "message"},
                                       {"usage", {{"input_tokens", 1}}}}},
                                     {"type", "message_start"}});
  body += messages_event(
      {{"content_block", {{"id", "toolu_1"}, {"input", {{"a", 2}}}, {"name", "read_file"}, {"type", "tool_use"}}},
       {"index", 0},
       {"type", "content_block_start"}});
  body += messages_event({{"delta", {{"partial_json", "{\"a\":1}"}, {"type", "input_json_delta"}}},
                          {"index", 0},
                          {"type", "content_block_delta"}});
  body += messages_event({{"index", 0}, {"type", "content_block_stop"}});
  body += messages_event(
      {{"delta", {{"stop_reason", "tool_use"}}}, {"type", "message_delta"}, {"usage", {{"output_tokens", 1}}}});
  body += messages_event({{"type", "message_stop"}});
  auto stream = relay_text(body, kAnthropicMessagesProtocol, true, tools);
  Drained out = drain(*stream);
  auto frames = parse_frames(out.text());
  EXPECT_EQ(frames[2].data["item"]["call_id"], "toolu_1");
  // The input from content_block_start is sent as the first delta. With the later piece added the
  // text would be {"a":2}{"a":1}, which can't equal the final arguments, so the stream fails.
  EXPECT_EQ(frames[3].data["delta"], "{\"a\":2}");
  expect_failed(out, "inconsistent_stream", kToolArgumentsDeltaMismatch);
}

std::string tool_chunk(const json &call) { return chat_chunk({{"tool_calls", json::array({call})}}); }

// Arguments that arrive before the tool's name are not lost: the call opens once the
// name is known, and its first delta is everything accumulated so far.
TEST_F(LiveResponsesRelay, ToolNameAfterItsArgumentsStreamsTheWholeArguments) {
  ToolMap tools;
  tools["read_file"] = {"read_file", "", "function"};
  // The pieces are {"p": with the id, "a with the name, and "} alone. The call opens at the
  // second, with {"p":"a as its first delta; the third piece is the second delta.
  std::string body = tool_chunk({{"function", {{"arguments", "{\"p\":"}}}, {"id", "call_1"}, {"index", 0}}) +
                     tool_chunk({{"function", {{"arguments", "\"a"}, {"name", "read_file"}}}, {"index", 0}}) +
                     tool_chunk({{"function", {{"arguments", "\"}"}}}, {"index", 0}}) +
                     chat_chunk(json::object(), "tool_calls");
  auto stream = relay_text(body, kChatCompletionsProtocol, true, tools);
  Drained out = drain(*stream);
  auto frames = parse_frames(out.text());
  EXPECT_EQ(event_names(out.text()),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                      "response.function_call_arguments.delta",
                                      "response.function_call_arguments.delta", "response.function_call_arguments.done",
                                      "response.output_item.done", "response.completed"}));
  EXPECT_EQ(frames[2].data["item"]["call_id"], "call_1");
  EXPECT_EQ(frames[3].data["delta"], "{\"p\":\"a");
  EXPECT_EQ(frames[4].data["delta"], "\"}");
  EXPECT_EQ(frames[5].data["arguments"], "{\"p\":\"a\"}");
}

// A call whose id has not arrived yet is not opened: an item without its call id could
// never be matched with the final answer's call.
TEST_F(LiveResponsesRelay, ToolCallWaitsForItsIdBeforeItOpens) {
  ToolMap tools;
  tools["read_file"] = {"read_file", "", "function"};
  // The name and { come first, the id and } second. The call opens at the second chunk, so both
  // pieces leave as one delta, {}.
  std::string body = tool_chunk({{"function", {{"arguments", "{"}, {"name", "read_file"}}}, {"index", 0}}) +
                     tool_chunk({{"function", {{"arguments", "}"}}}, {"id", "call_9"}, {"index", 0}}) +
                     chat_chunk(json::object(), "tool_calls");
  auto stream = relay_text(body, kChatCompletionsProtocol, true, tools);
  Drained out = drain(*stream);
  auto frames = parse_frames(out.text());
  ASSERT_EQ(frames.size(), 7u) << out.text();
  EXPECT_EQ(frames[2].event, "response.output_item.added");
  EXPECT_EQ(frames[2].data["item"]["call_id"], "call_9");
  // The item id is built from the call id, fc_ plus call_9, so it could not be announced before
  // the call id is known.
  EXPECT_EQ(frames[2].data["item"]["id"], "fc_call_9");
  EXPECT_EQ(frames[3].data["delta"], "{}");
  EXPECT_EQ(frames.back().data["type"], "response.completed");
  EXPECT_EQ(frames.back().data["response"]["output"][0]["call_id"], "call_9");
}

// An answer whose members have the wrong JSON type ends the stream with the failure
// event; nothing escapes the relay as an exception.
TEST_F(LiveResponsesRelay, MistypedUpstreamAnswerEndsWithTheFailureEvent) {
  // message is a string where an object belongs. The later events bring text, a stop reason and
  // message_stop, yet the bad start decides the result, incomplete_stream.
  std::string body = messages_event({{"message", "msg_up"}, {"type", "message_start"}});
  body += messages_event(
      {{"delta", {{"text", "Hi"}, {"type", "text_delta"}}}, {"index", 0}, {"type", "content_block_delta"}});
  body += messages_event({{"delta", {{"stop_reason", "end_turn"}}}, {"type", "message_delta"}});
  body += messages_event({{"type", "message_stop"}});
  auto stream = relay_text(body, kAnthropicMessagesProtocol);
  Drained out = drain(*stream);
  expect_failed(out, "incomplete_stream", kMessagesStartInvalid);
  EXPECT_TRUE(probe.dropped());
}

TEST_F(LiveResponsesRelay, PublishRefusalBecomesACacheWarning) {
  // A data root that is a file cannot hold the continuation store.
  testing::write_file(dir("blocked") / "data", "not a directory");
  // Built by hand because relay() passes dir("data"), while here the data path has to be the file
  // just written. The session key makes the relay try to store.
  ResponsesRelayInputs inputs{
      LiveUpstream{memory_body(pieces(chat_chunk({{"content", "ok"}}) + chat_chunk(json::object(), "stop"))),
                   true,
                   std::string(kChatCompletionsProtocol),
                   {},
                   std::move(probe.capture),
                   stop.subscribe()},
      {{"model", "gpt-test"}},
      dir("blocked") / "data",
      {"conn-1", "https://models.example.test/v1", "chat-completions", "token", "", "", "", false},
      "session-key"};
  auto stream = relay_responses_stream(std::move(inputs));
  Drained out = drain(*stream);
  // The client still gets its full answer: a continuation that can't be stored is just noted in
  // the capture.
  EXPECT_EQ(event_names(out.text()).back(), "response.completed");
  ASSERT_TRUE(probe.ended());
  const json *warning = base::json_member(base::json_member(probe.record(), "contextChanges"), "cacheWarning");
  ASSERT_NE(warning, nullptr) << probe.record().dump();
  EXPECT_TRUE(warning->is_string()) << probe.record().dump();
}

TEST_F(LiveResponsesRelay, OnlyANamedSessionKeepsTheContinuation) {
  // Without a session nothing could name the stored continuation later, so nothing is stored.
  for (const std::string key : {"session-key", ""}) {
    SCOPED_TRACE(key);
    // The first round stores files, which would be counted in the second if the directory stayed.
    std::filesystem::remove_all(dir("data"));
    probe = CaptureProbe{"gpt-test"};
    auto stream = relay(memory_body(pieces(chat_chunk({{"content", "ok"}}) + chat_chunk(json::object(), "stop"))),
                        kChatCompletionsProtocol, true, {}, key);
    Drained out = drain(*stream);
    EXPECT_EQ(event_names(out.text()).back(), "response.completed");
    std::size_t files = 0;
    std::error_code ec;
    // With the error_code overloads a missing directory ends the loop with a count of 0 instead of
    // throwing, as can happen when nothing was stored. increment(ec) is used because ++ could
    // throw.
    for (auto it = std::filesystem::recursive_directory_iterator(dir("data"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      files += it->is_regular_file() ? 1 : 0;
    }
    // Covers both rounds: files must exist with a named session and must not without one. Regular
    // files alone count, so a bare directory is no sign of a stored continuation.
    EXPECT_EQ(files > 0, !key.empty());
    ASSERT_TRUE(probe.ended());
    // Not storing for lack of a session is no fault, so neither round may note a change or
    // warning.
    EXPECT_FALSE(probe.record().contains("contextChanges")) << probe.record().dump();
  }
}

}  // namespace
}  // namespace tessary::dialects
