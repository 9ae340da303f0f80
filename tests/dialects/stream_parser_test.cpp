/*
 * Feeds recorded and hand-written SSE bodies to parse_upstream_stream and checks the one JSON
 * answer it assembles, or the error message it gives instead. Three protocols are covered:
 * chat-completions, responses and anthropic-messages. Realistic streams come from fixture files,
 * while edge cases are built inline from JSON events by a small helper, sometimes with raw text
 * appended. The failure cases share one table, and the boundary between refused and accepted input
 * is pinned by a separate test next to it. The last argument of the parser is the caller's model
 * name, which shows up in the answer when the stream names none.
 */
#include "dialects/stream_parser.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dialects/dialects_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::test_data;

std::string answer_fixture(const char *name) { return read_file(test_data(std::string("answers/") + name)); }

// dump() without an indent writes no line breaks, so an event always fits on one data line and the
// blank line after it ends the block. Bodies that need several data lines or CRLF endings, or that
// hold broken JSON, have to be written as raw strings instead.
std::string sse(std::initializer_list<json> events) {
  std::string body;
  for (const auto &event : events) body += "data: " + event.dump() + "\n\n";
  return body;
}

// Text, reasoning and tool-call deltas are folded into a single message under choices[0], in the
// shape a non-streamed chat answer would have. The model here comes from the stream, not from the
// caller's "m".
TEST(StreamParser, ChatStreamWithToolCallIsAssembled) {
  auto answer = parse_upstream_stream(answer_fixture("chat_stream_tool_call.sse"), "chat-completions", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["id"], "chatcmpl-9x1");
  EXPECT_EQ((*answer)["model"], "deepseek-reasoner");
  const json &choice = (*answer)["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_EQ(choice["message"]["content"], "Listing files.");
  EXPECT_EQ(choice["message"]["reasoning_content"], "The user wants the file list.");
  EXPECT_EQ(choice["message"]["role"], "assistant");
  // The id repeated whole in every chunk is kept once; three argument pieces are joined.
  EXPECT_EQ(choice["message"]["tool_calls"],
            json::parse(R"([{"function":{"arguments":"{\"command\":[\"ls\",\"-la\"]}","name":"shell"},
                            "id":"call_0_abc","type":"function"}])"));
  // Nested usage details must survive too, not just the top-level counters.
  EXPECT_EQ((*answer)["usage"]["prompt_tokens_details"]["cached_tokens"], 1024);
  EXPECT_EQ((*answer)["usage"]["completion_tokens"], 80);
}

// A finish reason is enough to call a chat stream complete; the [DONE] marker is optional. The
// reverse does not hold: the failure table has a stream that is done without a finish reason, and
// it is refused.
TEST(StreamParser, ChatStreamWithFinishReasonButNoDoneMarkerPasses) {
  auto answer = parse_upstream_stream(answer_fixture("chat_stream_no_done.sse"), "chat-completions", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["choices"][0]["message"]["content"], "Hello");
  // An answer without tool calls still carries the member as an empty array, so readers need not
  // test for its presence.
  EXPECT_EQ((*answer)["choices"][0]["message"]["tool_calls"], json::array());
  EXPECT_EQ((*answer)["usage"]["total_tokens"], 11);
}

// The single chunk has no id, model or usage. The id is then generated with the prefix "native_",
// the model falls back to the caller's "my-model", and usage is present as null rather than as
// made-up zeros.
TEST(StreamParser, ChatAnswerWithoutIdKeepsTheGeneratedOneAndCallersModel) {
  auto answer =
      parse_upstream_stream(sse({json::parse(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})")}),
                            "chat-completions", "my-model");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["model"], "my-model");
  EXPECT_TRUE((*answer)["id"].get<std::string>().starts_with("native_"));
  EXPECT_TRUE((*answer)["usage"].is_null());
}

// The counterpart of the repeated whole id in the first test: here the pieces differ, so "call_"
// and "42" must be appended to give "call_42". The deltas carry no index, yet both have to land in
// the same tool call. Any change to how ids are merged must keep both behaviours.
TEST(StreamParser, IdSentInPiecesIsJoined) {
  auto answer = parse_upstream_stream(
      sse({json::parse(R"({"choices":[{"delta":{"tool_calls":[{"id":"call_","function":{"name":"f"}}]}}]})"),
           json::parse(R"({"choices":[{"delta":{"tool_calls":[{"id":"42","function":{"arguments":"{}"}}]},
                                       "finish_reason":"tool_calls"}]})")}),
      "chat-completions", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["choices"][0]["message"]["tool_calls"][0]["id"], "call_42");
}

TEST(StreamParser, ResponsesCompletionWithEmptyOutputTakesFinishedItems) {
  auto answer = parse_upstream_stream(answer_fixture("responses_stream.sse"), "responses", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["id"], "resp_68ab01");
  // An ASSERT, because the lines below index up to element 2 and a shorter array would make those
  // reads invalid.
  ASSERT_EQ((*answer)["output"].size(), 3u);
  EXPECT_EQ((*answer)["output"][0]["type"], "reasoning");
  EXPECT_EQ((*answer)["output"][1]["content"][0]["text"], "Running the tests.");
  EXPECT_EQ((*answer)["output"][2]["arguments"], R"({"command":["ctest"]})");
  EXPECT_EQ((*answer)["usage"]["input_tokens_details"]["cached_tokens"], 6144);
}

// Finished items are a fallback for a completion that brings no output. Here the completion has
// its own, so item "a" is dropped rather than merged with "own".
TEST(StreamParser, ResponsesCompletionWithOwnOutputWinsAndLaterDataIsNotRead) {
  json done = {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", {{"id", "a"}}}};
  json completed = {{"type", "response.completed"}, {"response", {{"id", "r"}, {"output", {{{"id", "own"}}}}}}};
  // The malformed block after the completion would be an error if it were parsed, so a good answer
  // proves that reading stops at response.completed.
  auto answer = parse_upstream_stream(sse({done, completed}) + "data: {not json\n\n", "responses", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["output"], json::parse(R"([{"id":"own"}])"));
}

// The JSON of the first event is split over three data lines, none of which parses alone. They
// have to be joined before parsing, and the blocks must be split at CRLF blank lines as well as at
// LF ones. The second block is broken on purpose and comes after the completion, so it must not
// matter.
TEST(StreamParser, EventSpreadOverDataLinesAndCrLfBlocks) {
  std::string body =
      "event: response.completed\r\ndata: {\"type\":\r\ndata: \"response.completed\",\r\n"
      "data: \"response\":{\"id\":\"r\"}}\r\n\r\ndata: {broken\r\n\r\n";
  auto answer = parse_upstream_stream(body, "responses", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The response object is handed on as it came: no model, output or usage is added to it.
  EXPECT_EQ(*answer, json({{"id", "r"}}));
}

// An answer that was cut short upstream is still an answer. The client learns of it from the
// status inside the response object, so it must not be turned into an error.
TEST(StreamParser, ResponsesIncompleteEventIsACompletion) {
  auto answer = parse_upstream_stream(
      sse({{{"type", "response.incomplete"}, {"response", {{"status", "incomplete"}}}}}), "responses", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, json({{"status", "incomplete"}}));
}

// The index is taken as json rather than as an integer so that the failure table can also pass the
// string "0" or a negative number.
json item_done(json index) {
  return {{"type", "response.output_item.done"}, {"output_index", index}, {"item", {{"type", "message"}}}};
}
json item_added(json index) {
  return {{"type", "response.output_item.added"}, {"output_index", index}, {"item", {{"type", "message"}}}};
}
// The output is empty on purpose: it forces the parser to build the answer from the finished
// items, which is where the checks for gaps and unfinished items apply.
const json kCompleted = {{"type", "response.completed"}, {"response", {{"output", json::array()}}}};

// Whatever was collected before the fault is thrown away: a row with a good item 0 still yields
// nothing but its message.
TEST(StreamParser, FailuresAreMessagesNeverPartialAnswers) {
  struct Case {
    const char *name;
    std::string body;
    const char *protocol;
    const char *message;
  };
  // Some rows differ in a single detail from input that passes. Items 0 and 2 leave a gap at 1.
  // Item 1 is announced but only item 0 finishes. The index "0" is a string and -1 is negative,
  // and both count as a missing index, whereas 4097 is a number out of range and gets the
  // invalid-item message. A plain JSON body has no data line, so it is reported as an empty stream
  // and not as broken JSON.
  const Case cases[] = {
      {"empty body", "", "responses", kUpstreamStreamEmpty},
      {"plain JSON body", R"({"choices":[]})", "chat-completions", kUpstreamStreamEmpty},
      {"only done marker", "data: [DONE]\n\n", "chat-completions", kUpstreamStreamEmpty},
      {"broken event JSON", "data: {\"type\":\n\n", "anthropic-messages", "上游 SSE JSON 损坏"},
      {"items 0 and 2", sse({item_done(0), item_done(2), kCompleted}), "responses", kResponsesItemOrderIncomplete},
      {"item announced but never finished", sse({item_done(0), item_added(1), kCompleted}), "responses",
       kResponsesItemUnfinished},
      {"finished item without index", sse({item_done("0")}), "responses", kResponsesOutputIndexMissing},
      {"finished item with negative index", sse({item_done(-1)}), "responses", kResponsesOutputIndexMissing},
      {"finished item index 4097", sse({item_done(4097)}), "responses", kResponsesOutputItemInvalid},
      {"finished item not an object",
       sse({{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", "x"}}}), "responses",
       kResponsesOutputItemInvalid},
      {"responses failed event", sse({{{"type", "response.failed"}}}), "responses", kResponsesFailed},
      {"responses error event", sse({{{"type", "error"}}}), "responses", kResponsesFailed},
      {"responses ends after item", sse({item_done(0)}), "responses", kResponsesStreamIncomplete},
      {"chat done without finish reason", answer_fixture("chat_stream_done_without_finish.sse"), "chat-completions",
       kChatStreamIncomplete},
      {"chat unknown finish reason", sse({json::parse(R"({"choices":[{"delta":{},"finish_reason":"error"}]})")}),
       "chat-completions", kChatStreamIncomplete},
      {"chat tool call without arguments",
       sse({json::parse(R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"f"}}]},
                                         "finish_reason":"tool_calls"}]})")}),
       "chat-completions", kToolCallIncompleteNotRun},
      {"chat tool call without id",
       sse({json::parse(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]},
                                         "finish_reason":"tool_calls"}]})")}),
       "chat-completions", kToolCallIncompleteNotRun},
      {"messages error event", sse({{{"type", "error"}, {"error", {{"type", "overloaded_error"}}}}}),
       "anthropic-messages", kMessagesStreamFailed},
      // Members of the wrong JSON type are refused, not carried into the answer.
      {"message_start whose message is a string",
       sse({{{"type", "message_start"}, {"message", "msg"}},
            {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "hi"}}}},
            {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}},
            {{"type", "message_stop"}}}),
       "anthropic-messages", kMessagesStartInvalid},
      {"message_start without message", sse({{{"type", "message_start"}}}), "anthropic-messages",
       kMessagesStartInvalid},
      {"completion whose response is a string after finished items",
       sse({item_done(0), {{"type", "response.completed"}, {"response", "done"}}}), "responses",
       kResponsesCompletedInvalid},
      {"completion whose response is an array",
       sse({{{"type", "response.incomplete"}, {"response", json::array({1})}}}), "responses",
       kResponsesCompletedInvalid},
  };
  // The name is printed with a failure, since all rows share these lines. A row that wrongly
  // succeeds ends the test, because error() is only read after a failure; a wrong message lets the
  // remaining rows run.
  for (const auto &c : cases) {
    auto answer = parse_upstream_stream(c.body, c.protocol, "m");
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.message) << c.name;
  }
}

// The accepting side of the limit whose refusing side is the 4097 row. The completion brings its
// own non-empty output, [1], so the missing items 0 to 4095 do not matter; with kCompleted the
// order check would refuse this stream for its gap.
TEST(StreamParser, FinishedItemIndex4096IsAccepted) {
  auto answer = parse_upstream_stream(
      sse({item_done(4096), {{"type", "response.completed"}, {"response", {{"output", {1}}}}}}), "responses", "m");
  EXPECT_TRUE(answer.ok()) << answer.error();
}

TEST(StreamParser, MessagesStreamIsAssembledWithToolInput) {
  auto answer = parse_upstream_stream(answer_fixture("messages_stream.sse"), "anthropic-messages", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["id"], "msg_01XyZ");
  EXPECT_EQ((*answer)["stop_reason"], "tool_use");
  const json &content = (*answer)["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["thinking"], "Need the file first.");
  EXPECT_EQ(content[1], json({{"text", "Reading it now."}, {"type", "text"}}));
  // Comparing the whole block shows two things: input is a parsed object rather than the streamed
  // text, and no working member is left behind in it.
  EXPECT_EQ(content[2], json::parse(R"({"id":"toolu_01A","input":{"path":"src/main.cpp"},
                                        "name":"fs__read","type":"tool_use"})"));
  EXPECT_EQ((*answer)["usage"]["output_tokens"], 96);
  EXPECT_EQ((*answer)["usage"]["cache_read_input_tokens"], 30000);
}

// Tool input arrives as fragments of JSON text that mean nothing one by one. They are collected
// until the block is complete and parsed then, replacing the empty input object that the block
// started with.
TEST(StreamParser, MessagesToolInputPiecesJoinAndBrokenInputFails) {
  json start = {{"type", "message_start"}, {"message", {{"id", "x"}, {"usage", {{"input_tokens", 1}}}}}};
  json block = {{"type", "content_block_start"},
                {"index", 0},
                {"content_block", {{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", json::object()}}}};
  // The text is embedded as a JSON string, so the event stays valid even though the fragment
  // itself, such as {"a", is not.
  auto piece = [](const char *text) {
    return json{{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", text}}}};
  };
  json stop_delta = {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}};
  json stop = {{"type", "message_stop"}};

  auto whole = parse_upstream_stream(sse({start, block, piece("{\"a\""), piece(":1}"), stop_delta, stop}),
                                     "anthropic-messages", "m");
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ((*whole)["content"][0]["input"], json({{"a", 1}}));
  // The collected text is the parser's working state and must not leak into the block the client
  // sees.
  EXPECT_FALSE((*whole)["content"][0].contains("partial_json"));

  // The stream is complete by its own events, with a stop reason and message_stop, but the
  // collected text is only {"a". That must fail, or a tool could be run with arguments that were
  // never fully sent.
  auto cut = parse_upstream_stream(sse({start, block, piece("{\"a\""), stop_delta, stop}), "anthropic-messages", "m");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), kToolArgumentsJsonIncomplete);
}

TEST(StreamParser, MessagesStreamWithoutMessageStopIsIncomplete) {
  std::string body = answer_fixture("messages_stream.sse");
  // Cuts the fixture just before its last event. Were that text not found, find would return npos
  // and substr would keep the whole body, which parses, so the test would fail instead of passing
  // by accident.
  body = body.substr(0, body.find("event: message_stop"));
  auto answer = parse_upstream_stream(body, "anthropic-messages", "m");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kMessagesStreamIncomplete);

  // The opposite case: message_stop is there but no stop_reason ever came. Both are needed for a
  // complete answer. The empty message object is a valid start, so the error is about completeness
  // and not about message_start.
  auto no_reason =
      parse_upstream_stream(sse({{{"type", "message_start"}, {"message", json::object()}}, {{"type", "message_stop"}}}),
                            "anthropic-messages", "m");
  ASSERT_FALSE(no_reason.ok());
  EXPECT_EQ(no_reason.error(), kMessagesStreamIncomplete);
}

// A thinking block keeps the signature its service streams after the text, so the block
// can be handed back to that service in the next turn.
TEST(StreamParser, MessagesThinkingBlockKeepsItsStreamedSignature) {
  // The starting block has no signature member, so the first signature_delta must create it and
  // the second append to it: "Eq" and "Zz" give "EqZz". Keeping just the last piece would spoil
  // the signature.
  auto answer = parse_upstream_stream(
      sse({{{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", 1}}}}}},
           {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}},
           {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "Hm"}}}},
           {{"type", "content_block_delta"},
            {"index", 0},
            {"delta", {{"type", "signature_delta"}, {"signature", "Eq"}}}},
           {{"type", "content_block_delta"},
            {"index", 0},
            {"delta", {{"type", "signature_delta"}, {"signature", "Zz"}}}},
           {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}},
           {{"type", "message_stop"}}}),
      "anthropic-messages", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["content"], json::parse(R"([{"signature":"EqZz","thinking":"Hm","type":"thinking"}])"));
}

// Neither message_start nor content_block_start is sent, and the parser still makes a text block
// from the first delta. Block index 3 becomes element 0 of content: gaps are closed here, unlike
// for Responses items, where they are an error. The model falls back to the caller's, and usage
// holds just what message_delta brought.
TEST(StreamParser, DeltaWithoutBlockStartCreatesTextBlock) {
  auto answer = parse_upstream_stream(
      sse({{{"type", "content_block_delta"}, {"index", 3}, {"delta", {{"type", "text_delta"}, {"text", "hi"}}}},
           {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}},
           {{"type", "message_stop"}}}),
      "anthropic-messages", "fallback-model");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["content"], json::parse(R"([{"text":"hi","type":"text"}])"));
  EXPECT_EQ((*answer)["model"], "fallback-model");
  EXPECT_EQ((*answer)["usage"], json({{"output_tokens", 2}}));
}

}  // namespace
}  // namespace tessary::dialects
