/*
 * Checks how answers of three upstream protocols, Chat Completions, Responses and Messages, are
 * judged complete and turned into one another. A raw stream goes through parse_upstream_stream
 * into one answer object, check_tool_calls_complete decides whether its tool calls can be used,
 * and the map functions carry it to the Responses or the Messages shape. emit_messages_sse then
 * turns a Messages answer back into stream frames, which the round trip test feeds to the parser
 * again. Small builders supply the edge cases and recorded files supply whole answers. The tests
 * share no state, so their order does not matter.
 */
#include "dialects/messages_answers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dialects/dialects_messages.hpp"
#include "dialects/responses_emitter.hpp"
#include "dialects/sse.hpp"
#include "dialects/stream_parser.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::test_data;

// Names are relative to the answers directory of the test data, and the whole file comes back as
// one string.
std::string fixture(const char *name) { return read_file(test_data(std::string("answers/") + name)); }

// The arguments are JSON rather than text so that a caller can pass a string, the usual wire form,
// or an object to provoke a refusal. A nullptr finish_reason becomes JSON null, an answer whose
// ending was not reported.
json chat_with_call(json arguments, json finish_reason = "tool_calls") {
  // In nlohmann initialiser lists, a list of string-keyed pairs becomes an object and other lists
  // become arrays. The extra brace level around finish_reason and message therefore makes choices
  // an array holding one choice, and the same goes for tool_calls. Dropping a level would still
  // compile but give an object instead.
  return {{"choices",
           {{{"finish_reason", std::move(finish_reason)},
             {"message",
              {{"tool_calls",
                {{{"id", "call_1"}, {"function", {{"name", "shell"}, {"arguments", std::move(arguments)}}}}}}}}}}}};
}

// Messages carries tool input as a JSON object, not as text, so passing a string here builds a
// malformed call.
json messages_with_tool(json input, json stop_reason = "tool_use") {
  return {{"stop_reason", std::move(stop_reason)},
          {"content", {{{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", std::move(input)}}}}};
}

// Arguments are text in this protocol, as in Chat. The status can be set because a call inside an
// incomplete answer is a case of its own in the stop reason test.
json responses_with_call(json arguments, const char *status = "completed") {
  return {
      {"status", status},
      {"output", {{{"type", "function_call"}, {"call_id", "c"}, {"name", "n"}, {"arguments", std::move(arguments)}}}}};
}

// Both the decision and the exact refusal are pinned: an answer without a proper ending, a call
// with bad arguments and an upstream error give different messages, and the message for bad
// arguments also depends on the protocol.
TEST(CheckToolCallsComplete, RefusesUnfinishedOrUnexecutableAnswers) {
  struct Case {
    const char *name;
    json answer;
    const char *protocol;
    const char *refusal;  // nullptr: passes
  };
  // Chat and Responses arguments must be a string that parses to a JSON object, so [1,2] is
  // refused although it is valid JSON. Messages input must already be an object, so the string {}
  // is refused there. A null ending is refused in Chat and Messages, yet content_filter passes
  // because it is an ending the upstream did report. An incomplete Responses answer passes when it
  // holds no calls, and custom_tool_call input is free text, so a lone brace is accepted. An error
  // object refuses an answer even beside a normal stop_reason.
  const Case cases[] = {
      {"chat complete object arguments", chat_with_call(R"({"command":["ls"]})"), "chat-completions", nullptr},
      {"chat arguments cut off", chat_with_call(R"({"command":["l)"), "chat-completions", kToolCallIncompleteNotRun},
      {"chat arguments are an array", chat_with_call("[1,2]"), "chat-completions", kToolCallIncompleteNotRun},
      {"chat arguments not a string", chat_with_call(json{{"a", 1}}), "chat-completions", kToolCallIncompleteNotRun},
      {"chat null finish reason", chat_with_call("{}", nullptr), "chat-completions", kUpstreamAnswerIncomplete},
      {"chat error finish reason", chat_with_call("{}", "error"), "chat-completions", kUpstreamAnswerIncomplete},
      {"chat without choices", json::object(), "chat-completions", kUpstreamAnswerIncomplete},
      {"chat content filter", chat_with_call("{}", "content_filter"), "chat-completions", nullptr},
      {"error object wins", json{{"error", {{"message", "boom"}}}, {"stop_reason", "end_turn"}}, "anthropic-messages",
       kUpstreamErrorTaskIncomplete},
      {"error string is not an error object", json{{"error", "x"}, {"output", json::array()}}, "responses", nullptr},
      {"messages stop sequence", messages_with_tool(json::object(), "stop_sequence"), "anthropic-messages", nullptr},
      {"messages null stop reason", messages_with_tool(json::object(), nullptr), "anthropic-messages",
       kUpstreamAnswerIncomplete},
      {"messages absent stop reason", json{{"content", json::array()}}, "anthropic-messages",
       kUpstreamAnswerIncomplete},
      {"messages tool input not object", messages_with_tool("{}"), "anthropic-messages", kToolCallIncomplete},
      {"responses incomplete without calls", json{{"status", "incomplete"}, {"output", json::array()}}, "responses",
       nullptr},
      {"responses call with array arguments", responses_with_call("[]"), "responses", kToolArgumentsJsonIncomplete},
      {"responses call with broken arguments", responses_with_call("{\"a\":"), "openai-responses",
       kToolArgumentsJsonIncomplete},
      {"responses custom call unchecked", json{{"output", {{{"type", "custom_tool_call"}, {"input", "{"}}}}},
       "responses", nullptr},
  };
  for (const auto &c : cases) {
    Status status = check_tool_calls_complete(c.answer, c.protocol);
    if (c.refusal == nullptr) {
      // Google Test evaluates the streamed message when the expectation fails, so error() is not
      // called on a status that passed.
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error();
    } else {
      // ASSERT leaves the test function at once, which keeps error() below from being read on a
      // passing status. A row that wrongly passes therefore also ends the rest of the table.
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error(), c.refusal) << c.name;
    }
  }
}

// Streams deliver tool arguments in pieces, so this shows that the assembled text is whole again
// and that the ending is carried over into the answer object for all three protocols.
TEST(CheckToolCallsComplete, RecordedStreamsPassAfterAssembly) {
  struct Case {
    const char *file;
    const char *protocol;
  };
  for (const auto &c : {Case{"chat_stream_tool_call.sse", "chat-completions"},
                        Case{"responses_stream.sse", "responses"}, Case{"messages_stream.sse", "anthropic-messages"}}) {
    auto answer = parse_upstream_stream(fixture(c.file), c.protocol, "m");
    // The answer is dereferenced next, so a failed parse has to end the test here.
    ASSERT_TRUE(answer.ok()) << c.file << ": " << answer.error();
    EXPECT_TRUE(check_tool_calls_complete(*answer, c.protocol).ok()) << c.file;
  }
}

// The answer's id gains the prefix resp_, its reasoning comes before its message, and separate
// texts are joined without a separator into one part, "ab". Truncation shows as status incomplete
// rather than as a failure.
TEST(MapMessagesContent, WholeAnswerJoinsTextsAndMarksTruncation) {
  json response = map_messages_content(json::parse(fixture("messages_whole.json")), ToolCatalogue{});
  EXPECT_EQ(response["id"], "resp_msg_01Whole");
  EXPECT_EQ(response["status"], "incomplete");
  ASSERT_EQ(response["output"].size(), 2u);
  EXPECT_EQ(response["output"][0]["summary"][0]["text"], "Short plan.");
  EXPECT_EQ(response["output"][1]["content"][0]["text"], "ab");
  EXPECT_EQ(response["usage"]["input_tokens_details"]["cache_write_1h_tokens"], 40);
  // Responses counts input with the cache included, so the total of 140 also covers the 40
  // one-hour tokens listed in the details.
  EXPECT_EQ(response["usage"]["input_tokens"], 140);
}

// A tool inside a namespace has to come back under the client's own short name plus its namespace.
// The mapping relies on the catalogue that was filled while the definitions were translated, so
// that step must run before map_messages_content.
TEST(MapMessagesContent, StreamedToolUseGoesBackToTheClientsNamespace) {
  ToolCatalogue catalogue;
  json fs = {{"type", "namespace"}, {"name", "fs"}, {"tools", {{{"type", "function"}, {"name", "read"}}}}};
  ASSERT_TRUE(translate_tool_definitions(catalogue, fs, "").ok());
  auto answer = parse_upstream_stream(fixture("messages_stream.sse"), "anthropic-messages", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  json response = map_messages_content(*answer, catalogue);
  EXPECT_EQ(response["status"], "completed");
  ASSERT_EQ(response["output"].size(), 3u);
  // JSON objects compare without regard to key order, but arguments is a string here, so its inner
  // text must match character for character. The item id is the call id with fc_ in front.
  EXPECT_EQ(response["output"][2],
            json::parse(R"({"arguments":"{\"path\":\"src/main.cpp\"}","call_id":"toolu_01A","id":"fc_toolu_01A",
                            "name":"read","namespace":"fs","status":"completed","type":"function_call"})"));
  // 12 uncached + 30000 read + 2048 written (five minutes).
  EXPECT_EQ(response["usage"]["input_tokens"], 32060);
  EXPECT_EQ(response["usage"]["input_tokens_details"]["cached_tokens"], 30000);
  EXPECT_EQ(response["usage"]["output_tokens"], 96);
}

// The opposite direction. Cached input is reported apart from the rest, 1000 read and 2000 other,
// because Messages does not count cache reads in input_tokens. Text given to apply_patch is
// wrapped under an input key, since a tool_use block needs an object.
TEST(MapMessagesResponse, RecordedResponsesAnswerBecomesAMessagesAnswer) {
  json message = map_messages_response(json::parse(fixture("responses_whole.json")));
  EXPECT_EQ(message, json::parse(R"({
    "content": [
      {"text": "Part one. ", "type": "text"},
      {"text": "Part two.", "type": "text"},
      {"id": "call_w", "input": {"command": ["make"]}, "name": "shell", "type": "tool_use"},
      {"id": "call_c", "input": {"input": "*** Begin Patch"}, "name": "apply_patch", "type": "tool_use"}
    ],
    "id": "msg_resp_whole1", "model": "gpt-5", "role": "assistant",
    "stop_reason": "tool_use", "stop_sequence": null, "type": "message",
    "usage": {"cache_creation_input_tokens": 0, "cache_read_input_tokens": 1000, "input_tokens": 2000,
              "output_tokens": 500, "output_tokens_details": {"thinking_tokens": 200}}
  })"));
}

// With no calls, status incomplete becomes max_tokens and completed becomes end_turn. Absent usage
// and model stay null instead of being filled with invented values.
TEST(MapMessagesResponse, StopReasonsUsageAndUnparsableArguments) {
  json incomplete = {{"status", "incomplete"}, {"output", json::array()}};
  json message = map_messages_response(incomplete);
  EXPECT_EQ(message["stop_reason"], "max_tokens");
  EXPECT_TRUE(message["usage"].is_null());
  EXPECT_TRUE(message["model"].is_null());
  EXPECT_EQ(map_messages_response(json{{"status", "completed"}})["stop_reason"], "end_turn");

  // A tool call outweighs the incomplete status, so the stop reason is tool_use and not
  // max_tokens. Arguments that do not parse become an empty object here; refusing them is the job
  // of check_tool_calls_complete.
  json broken = map_messages_response(responses_with_call("{not json", "incomplete"));
  EXPECT_EQ(broken["stop_reason"], "tool_use");
  EXPECT_EQ(broken["content"][0]["input"], json::object());
  // Any JSON value is taken as the input, not only objects.
  EXPECT_EQ(map_messages_response(responses_with_call("[1]"))["content"][0]["input"], json::array({1}));
}

// All 4 written tokens are known to be one-hour ones, so the five-minute share is stated as 0
// rather than left out. No reasoning count was given, hence no output_tokens_details.
TEST(MapMessagesResponse, CacheLifetimesAppearWhenKnown) {
  json response = {{"usage",
                    {{"input_tokens", 10},
                     {"output_tokens", 1},
                     {"input_tokens_details", {{"cache_write_1h_tokens", 4}}},
                     {"cache_creation_input_tokens", 4}}}};
  json usage = map_messages_response(response)["usage"];
  EXPECT_EQ(usage["cache_creation"], json({{"ephemeral_1h_input_tokens", 4}, {"ephemeral_5m_input_tokens", 0}}));
  EXPECT_EQ(usage["cache_creation_input_tokens"], 4);
  EXPECT_FALSE(usage.contains("output_tokens_details"));
}

// The frame count is one message_start, three frames for each of the two blocks, one message_delta
// and one message_stop: 1 + 3 * 2 + 2 = 9.
TEST(EmitMessagesSse, TextAndToolUseGiveNineFrames) {
  json answer = {{"content",
                  {{{"type", "text"}, {"text", "Hi"}},
                   {{"type", "tool_use"}, {"id", "t1"}, {"name", "shell"}, {"input", {{"cmd", "ls"}}}}}},
                 {"id", "msg_1"},
                 {"model", "m"},
                 {"role", "assistant"},
                 {"stop_reason", "tool_use"},
                 {"stop_sequence", nullptr},
                 {"type", "message"},
                 {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}};
  std::string text = emit_messages_sse(answer);
  // The comparison is by bytes, so key order matters: nlohmann's default object keeps its keys
  // sorted. The first frame has empty content and a null stop_reason, because the real reason
  // follows in message_delta. A tool block likewise opens with an empty input, and the arguments
  // arrive as a partial_json string, which is why their quotes are escaped twice.
  const std::string expected =
      "event: message_start\n"
      "data: {\"message\":{\"content\":[],\"id\":\"msg_1\",\"model\":\"m\",\"role\":\"assistant\","
      "\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\","
      "\"usage\":{\"input_tokens\":5,\"output_tokens\":7}},\"type\":\"message_start\"}\n\n"
      "event: content_block_start\n"
      "data: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,\"type\":\"content_block_start\"}\n\n"
      "event: content_block_delta\n"
      "data: {\"delta\":{\"text\":\"Hi\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
      "event: content_block_stop\n"
      "data: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
      "event: content_block_start\n"
      "data: {\"content_block\":{\"id\":\"t1\",\"input\":{},\"name\":\"shell\",\"type\":\"tool_use\"},"
      "\"index\":1,\"type\":\"content_block_start\"}\n\n"
      "event: content_block_delta\n"
      "data: {\"delta\":{\"partial_json\":\"{\\\"cmd\\\":\\\"ls\\\"}\",\"type\":\"input_json_delta\"},"
      "\"index\":1,\"type\":\"content_block_delta\"}\n\n"
      "event: content_block_stop\n"
      "data: {\"index\":1,\"type\":\"content_block_stop\"}\n\n"
      "event: message_delta\n"
      "data: {\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},\"type\":\"message_delta\","
      "\"usage\":{\"output_tokens\":7}}\n\n"
      "event: message_stop\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  EXPECT_EQ(text, expected);
}

TEST(EmitMessagesSse, EmittedStreamParsesBackToTheSameAnswer) {
  // Upstream Chat stream -> Responses object -> Messages answer -> Messages stream.
  auto chat = parse_upstream_stream(fixture("chat_stream_tool_call.sse"), "chat-completions", "m");
  ASSERT_TRUE(chat.ok()) << chat.error();
  ASSERT_TRUE(check_tool_calls_complete(*chat, "chat-completions").ok());
  // An empty catalogue leaves the tool name as the upstream gave it. The argument text of the Chat
  // call ends up as a parsed object in the Messages block.
  json message = map_messages_response(build_responses_object(*chat, ToolCatalogue{}));
  EXPECT_EQ(message["content"], json::parse(R"([{"text":"Listing files.","type":"text"},
                            {"id":"call_0_abc","input":{"command":["ls","-la"]},"name":"shell","type":"tool_use"}])"));
  EXPECT_EQ(message["usage"]["cache_read_input_tokens"], 1024);
  EXPECT_EQ(message["usage"]["input_tokens"], 176);
  std::string text = emit_messages_sse(message);
  auto events = read_sse_events(text);
  ASSERT_TRUE(events.ok());
  // One text block and one tool block again give 1 + 3 * 2 + 2 frames.
  EXPECT_EQ(events->size(), 9u);
  auto reparsed = parse_upstream_stream(text, "anthropic-messages", "m");
  ASSERT_TRUE(reparsed.ok()) << reparsed.error();
  // Full equality covers ids, usage and stop reason too, so whatever the emitter drops or the
  // parser fails to restore shows up here.
  EXPECT_EQ(*reparsed, message);
}

// A block of another type still gets its three frames. The order is message_start, block start,
// delta, block stop, message_delta, message_stop, so index 2 is the delta and index 4 the
// message_delta. Absent text and usage are sent as null.
TEST(EmitMessagesSse, BlockWithoutTextSendsNullDelta) {
  json answer = {{"content", {{{"type", "image"}}}}, {"stop_reason", "end_turn"}};
  auto events = read_sse_events(emit_messages_sse(answer));
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 6u);
  EXPECT_TRUE((*events)[2]["delta"]["text"].is_null());
  EXPECT_TRUE((*events)[4]["usage"]["output_tokens"].is_null());
}

// This test of normality is stricter than check_tool_calls_complete: content_filter and an
// incomplete Responses answer pass there but do not count as normal here.
TEST(ResponseCompletedNormally, CaseTable) {
  struct Case {
    const char *name;
    const char *protocol;
    const char *body;
    bool normal;
  };
  // A completed Responses answer also needs at least one output item, and an error member that is
  // an empty object is enough to make the answer abnormal. The Chat row with the argument text {
  // shows that a proper finish_reason does not make up for a broken call.
  const Case cases[] = {
      {"chat stop", "chat-completions", R"({"choices":[{"finish_reason":"stop"}]})", true},
      {"chat content filter", "chat-completions", R"({"choices":[{"finish_reason":"content_filter"}]})", false},
      {"chat without choice", "chat-completions", R"({"choices":[]})", false},
      {"chat broken tool call", "chat-completions",
       R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{"}}]}}]})",
       false},
      {"messages stop sequence", "anthropic-messages", R"({"stop_reason":"stop_sequence"})", true},
      {"messages refusal", "anthropic-messages", R"({"stop_reason":"refusal"})", false},
      {"responses completed", "responses", R"({"status":"completed","output":[{"type":"message"}]})", true},
      {"responses empty output", "responses", R"({"status":"completed","output":[]})", false},
      {"responses incomplete", "responses", R"({"status":"incomplete","output":[{"type":"message"}]})", false},
      {"error object", "responses", R"({"status":"completed","output":[1],"error":{}})", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(response_completed_normally(c.protocol, json::parse(c.body)), c.normal) << c.name;
  }
}

}  // namespace
}  // namespace tessary::dialects
