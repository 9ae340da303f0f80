/*
 * Feeds scripted upstream bodies to relay_converted_stream and checks the Messages events a client
 * would read, together with what happens to the capture. A test builds a stream, drains it in full
 * or up to a number of frames, and compares the parsed events. The stream takes the probe's
 * capture by move, so a second stream needs a new probe. Upstream failures are expected as a last
 * error event in normal output, not as a read error. The closing test runs the two content part
 * cursors on a plain JSON array without a stream.
 */
#include "dialects/live_converted_relay.hpp"

#include <gtest/gtest.h>

#include "dialects/protocol.hpp"
#include "dialects/relay_test_support.hpp"

namespace tessary::dialects {
namespace {

using namespace relay_testing;

using testing::chat_chunk;
using testing::data_block;
using testing::event_names;

// Holds the stop sender and the capture probe that a stream made by relay() is tied to. The
// leading :: on the base class matters: inside this namespace plain testing names the project's
// own helpers, not GoogleTest.
class ConvertedRelay : public ::testing::Test {
 protected:
  // Opens a stream over chunks held in memory. It moves the capture out of probe, so a second call
  // in one test must come after probe has been replaced.
  net::BodyStreamPtr relay(std::vector<net::BodyChunk> chunks, std::string_view protocol = kChatCompletionsProtocol,
                           bool streaming = true, ToolMap tools = {}) {
    return relay_converted_stream({LiveUpstream{memory_body(std::move(chunks)), streaming, std::string(protocol),
                                                std::move(tools), std::move(probe.capture), stop.subscribe()},
                                   "claude-test"});
  }
  net::WatchSender<bool> stop{false};
  CaptureProbe probe{"claude-test"};
};

// Expects the stream to have ended with the error event and without a read error. The last frame's
// data is compared as a whole, so an extra or missing member fails too.
void expect_error_event(const Drained &out, const std::string &message) {
  EXPECT_FALSE(out.error.has_value());
  auto frames = parse_frames(out.text());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "error");
  EXPECT_EQ(frames.back().data, (json{{"error", {{"message", message}, {"type", "api_error"}}}, {"type", "error"}}));
}

TEST_F(ConvertedRelay, TextOnlyChatAnswerStreamsEveryChunk) {
  // Two text chunks become two deltas, and the finish reason stop closes the block. That gives
  // seven frames, so index 5 below is message_delta.
  auto stream = relay(pieces(chat_chunk({{"content", "Hel"}}) + chat_chunk({{"content", "lo"}}) +
                             chat_chunk(json::object(), "stop") + "data: [DONE]\n\n"));
  Drained out = drain(*stream);
  EXPECT_EQ(event_names(out.text()),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_delta", "content_block_stop", "message_delta", "message_stop"}));
  auto frames = parse_frames(out.text());
  // With text, message_start goes out before the answer is complete: it carries an id with the
  // msg_stream_ prefix and zero usage, and the output count of 2 follows in message_delta.
  EXPECT_TRUE(frames[0].data["message"]["id"].get<std::string>().starts_with("msg_stream_"));
  EXPECT_EQ(frames[0].data["message"]["usage"], (json{{"input_tokens", 0}, {"output_tokens", 0}}));
  EXPECT_EQ(frames[5].data["delta"]["stop_reason"], "end_turn");
  EXPECT_EQ(frames[5].data["usage"]["output_tokens"], 2);
  ASSERT_TRUE(probe.finished());
  EXPECT_EQ(probe.record()["clientRawBody"], out.text());
  EXPECT_EQ(probe.record()["response"]["body"]["content"][0]["text"], "Hello");
}

TEST_F(ConvertedRelay, ToolCallOnlyAnswerIsSentAtTheEndWithTheFinalMessage) {
  ToolMap tools;
  tools["read_file"] = {"read_file", "", "function"};
  // The argument pieces {"p": and 1} join to {"p":1}, which is sent as a single delta. No [DONE]
  // line follows; the chunk with the finish reason is enough to complete the answer.
  auto stream = relay(
      pieces(chat_chunk({{"tool_calls", json::array({{{"function", {{"arguments", "{\"p\":"}, {"name", "read_file"}}},
                                                      {"id", "call_1"},
                                                      {"index", 0}}})}}) +
             chat_chunk({{"tool_calls", json::array({{{"function", {{"arguments", "1}"}}}, {"index", 0}}})}}) +
             chat_chunk(json::object(), "tool_calls")),
      kChatCompletionsProtocol, true, tools);
  Drained out = drain(*stream);
  auto frames = parse_frames(out.text());
  EXPECT_EQ(event_names(out.text()),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_stop", "message_delta", "message_stop"}));
  // Nothing was sent while the tool call was still arriving, so message_start can carry the id,
  // model and usage of the finished answer. Its content and stop reason are still left empty,
  // because the following events deliver them.
  EXPECT_EQ(frames[0].data["message"]["id"], "msg_resp_chatcmpl-7");
  EXPECT_EQ(frames[0].data["message"]["model"], "gpt-up");
  EXPECT_EQ(frames[0].data["message"]["content"], json::array());
  EXPECT_TRUE(frames[0].data["message"]["stop_reason"].is_null());
  EXPECT_EQ(frames[0].data["message"]["usage"]["output_tokens"], 2);
  EXPECT_EQ(frames[1].data["index"], 0);
  EXPECT_EQ(frames[1].data["content_block"],
            (json{{"id", "call_1"}, {"input", json::object()}, {"name", "read_file"}, {"type", "tool_use"}}));
  EXPECT_EQ(frames[2].data["delta"]["partial_json"], "{\"p\":1}");
}

// Answers whose members have the wrong JSON type end the stream with the error event;
// nothing escapes the relay as an exception.
TEST_F(ConvertedRelay, MistypedUpstreamAnswersEndWithTheErrorEvent) {
  const json item = {{"content", json::array({{{"text", "Hi"}, {"type", "output_text"}}})}, {"type", "message"}};
  struct Case {
    const char *name;
    std::string_view protocol;
    std::string body;
  };
  const Case cases[] = {
      {"completion whose response is a string", kResponsesProtocol,
       data_block({{"item", item}, {"output_index", 0}, {"type", "response.output_item.done"}}) +
           data_block({{"response", "done"}, {"type", "response.completed"}})},
      {"message_start whose message is a string", kAnthropicMessagesProtocol,
       data_block({{"message", "msg"}, {"type", "message_start"}}) +
           data_block({{"delta", {{"stop_reason", "end_turn"}}}, {"type", "message_delta"}}) +
           data_block({{"type", "message_stop"}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own probe and calls relay_converted_stream directly, since the fixture's
    // capture can be moved out just once.
    CaptureProbe own("claude-test");
    auto stream = relay_converted_stream(
        {LiveUpstream{
             memory_body(pieces(c.body)), true, std::string(c.protocol), {}, std::move(own.capture), stop.subscribe()},
         "claude-test"});
    Drained out = drain(*stream);
    expect_error_event(out, "上游响应无法解析");
    EXPECT_TRUE(own.dropped());
  }
}

TEST_F(ConvertedRelay, ThinkingNeverReachesTheClientAndTailIsSent) {
  // Responses upstream: reasoning deltas and a final text longer than its deltas.
  std::string body;
  std::uint32_t n = 0;
  // Appends one event to body and numbers it. The calls below therefore have to stand in wire
  // order, and body has to be complete before it is cut into pieces.
  auto event = [&](const char *type, json payload) {
    payload["type"] = type;
    payload["sequence_number"] = n++;
    body += "event: " + std::string(type) + "\n" + data_block(payload);
  };
  // The finished text is Hello while the one text delta below carries Hel, which leaves lo to be
  // sent as the tail.
  json message = {
      {"content", json::array({{{"annotations", json::array()}, {"text", "Hello"}, {"type", "output_text"}}})},
      {"id", "msg_1"},
      {"role", "assistant"},
      {"status", "completed"},
      {"type", "message"}};
  json reasoning = {
      {"id", "rs_1"}, {"summary", json::array({{{"text", "Hm"}, {"type", "summary_text"}}})}, {"type", "reasoning"}};
  event("response.created",
        {{"response", {{"id", "resp_1"}, {"model", "gpt-up"}, {"output", json::array()}, {"status", "in_progress"}}}});
  event("response.output_item.added",
        {{"item", {{"id", "rs_1"}, {"summary", json::array()}, {"type", "reasoning"}}}, {"output_index", 0}});
  event("response.reasoning_summary_text.delta",
        {{"delta", "Hm"}, {"item_id", "rs_1"}, {"output_index", 0}, {"summary_index", 0}});
  event("response.output_item.done", {{"item", reasoning}, {"output_index", 0}});
  event("response.output_item.added",
        {{"item", {{"content", json::array()}, {"id", "msg_1"}, {"role", "assistant"}, {"type", "message"}}},
         {"output_index", 1}});
  event("response.output_text.delta",
        {{"content_index", 0}, {"delta", "Hel"}, {"item_id", "msg_1"}, {"output_index", 1}});
  event("response.output_item.done", {{"item", message}, {"output_index", 1}});
  event("response.completed",
        {{"response",
          {{"id", "resp_1"}, {"model", "gpt-up"}, {"output", {reasoning, message}}, {"status", "completed"}}}});
  auto stream = relay(pieces(body), kResponsesProtocol);
  Drained out = drain(*stream);
  auto frames = parse_frames(out.text());
  EXPECT_EQ(event_names(out.text()),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_delta", "content_block_stop", "message_delta", "message_stop"}));
  EXPECT_EQ(frames[2].data["delta"]["text"], "Hel");
  EXPECT_EQ(frames[3].data["delta"]["text"], "lo");
  EXPECT_EQ(out.text().find("Hm"), std::string::npos);
}

TEST_F(ConvertedRelay, FailuresAreErrorEvents) {
  const std::string text = chat_chunk({{"content", "Hi"}});
  struct Case {
    const char *name;
    std::vector<net::BodyChunk> chunks;
    std::string message;
    // Frames sent before the error event. The Hi chunk yields three: message_start,
    // content_block_start and one delta. It is 0 when the first chunk is already invalid, and the
    // error event is then the whole answer.
    std::size_t frames_before;
  };
  std::vector<Case> cases;
  cases.push_back({"transport", {text, fail("reset")}, "上游响应流中断", 3});
  cases.push_back({"error event", {text, data_block({{"error", {{"message", "x"}}}})}, "上游返回错误，响应未完成", 3});
  // The byte 0xC3 opens a two-byte sequence and needs a continuation byte from 0x80 to 0xBF; 0x28
  // is not one.
  cases.push_back({"bad utf-8", {std::string("data: \xc3\x28\n\n")}, "上游 SSE 不是有效 UTF-8", 0});
  cases.push_back({"unparsable", {text}, "上游响应无法解析", 3});
  // The second chunk alone fills the limit, so the text in front of it pushes the total over by
  // text.size() bytes.
  cases.push_back({"too large", {text, std::string(kRelayBodyLimit, ' ')}, "转换响应超过 32 MB 上限", 3});
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    probe = CaptureProbe("claude-test");
    auto stream = relay(std::move(c.chunks));
    Drained out = drain(*stream);
    auto frames = parse_frames(out.text());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().event, "error");
    EXPECT_EQ(frames.size(), c.frames_before + 1);
    if (!c.message.empty()) expect_error_event(out, c.message);
    EXPECT_TRUE(probe.dropped());
  }
}

TEST_F(ConvertedRelay, FinalTextThatDiffersFromTheStreamFails) {
  // Messages upstream: the block starts with "X" that never streamed.
  std::string body = "event: message_start\n" + data_block({{"message",
                                                             {{"content", json::array()},
                                                              {"id", "m"},
                                                              {"model", "c"},
                                                              {"role", "assistant"},
                                                              {"type", "message"},
                                                              {"usage", {{"input_tokens", 1}}}}},
                                                            {"type", "message_start"}});
  body +=
      data_block({{"content_block", {{"text", "X"}, {"type", "text"}}}, {"index", 0}, {"type", "content_block_start"}});
  body += data_block(
      {{"delta", {{"text", "Hello"}, {"type", "text_delta"}}}, {"index", 0}, {"type", "content_block_delta"}});
  body += data_block({{"index", 0}, {"type", "content_block_stop"}});
  body += data_block(
      {{"delta", {{"stop_reason", "end_turn"}}}, {"type", "message_delta"}, {"usage", {{"output_tokens", 1}}}});
  body += data_block({{"type", "message_stop"}});
  auto stream = relay(pieces(body), kAnthropicMessagesProtocol);
  Drained out = drain(*stream);
  // The final text is XHello, which does not begin with the Hello already sent. No tail could
  // repair that, so an error event ends the stream even though the upstream finished properly.
  expect_error_event(out, "上游最终文本与流不一致");
}

TEST_F(ConvertedRelay, StopWatchEndsTheAnswerAndClientLeavingInterruptsTheCapture) {
  {
    // The test shares the queue with the body, puts in one chunk and never closes it: the upstream
    // looks alive but silent.
    auto queue = std::make_shared<net::BoundedQueue<net::BodyChunk>>(2);
    EXPECT_TRUE(queue->try_push(chat_chunk({{"content", "Hi"}})));
    auto stream = relay_converted_stream({LiveUpstream{std::make_unique<net::QueuedBody>(queue),
                                                       true,
                                                       std::string(kChatCompletionsProtocol),
                                                       {},
                                                       std::move(probe.capture),
                                                       stop.subscribe()},
                                          "claude-test"});
    // Three frames are message_start, content_block_start and the delta for Hi.
    EXPECT_EQ(drain(*stream, 3).frames.size(), 3u);
    stop.send(true);
    Drained rest = drain(*stream);
    expect_error_event(rest, "Gateway 已停止，响应未完成");
  }
  probe = CaptureProbe("claude-test");
  // This stream subscribes when stop already holds true, and its first two frames are still
  // expected as usual.
  auto stream = relay(pieces(chat_chunk({{"content", "Hi"}}) + chat_chunk(json::object(), "stop")));
  EXPECT_EQ(drain(*stream, 2).frames.size(), 2u);
  // Destroying a half-read stream stands for the client leaving; the capture must be dropped even
  // though the upstream body would have ended normally.
  stream.reset();
  EXPECT_TRUE(probe.dropped());
}

TEST(ContentPartCursors, FindTheNextPartOfEachKind) {
  // The third part has type text but a number as its text, so the text cursor must step over it as
  // it does over thinking.
  json parts = json::array({{{"text", "a"}, {"type", "text"}},
                            {{"id", "t1"}, {"type", "tool_use"}},
                            {{"text", 5}, {"type", "text"}},
                            {{"thinking", "x"}, {"type", "thinking"}},
                            {{"text", "b"}, {"type", "text"}},
                            {{"id", "t2"}, {"type", "tool_use"}}});
  // A JSON array keeps its elements in one contiguous vector, which allows plain pointers as
  // cursors. They stay valid only while parts is not resized.
  const json *begin = &parts[0];
  const json *end = begin + parts.size();
  std::string texts;
  // The loop has no increment: each call moves the cursor past the part it returns, and null ends
  // the loop.
  for (const json *it = begin; const std::string *text = next_text_part(it, end);) texts += *text;
  EXPECT_EQ(texts, "ab");
  std::vector<std::string> ids;
  for (const json *it = begin; const json *part = find_tool_use_part(it, end);) ids.push_back((*part)["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2"}));
}

}  // namespace
}  // namespace tessary::dialects
