/*
 * Tests the path from an upstream answer to a Responses object and on to a Responses event stream.
 * build_responses_object combines a chat-style answer with the catalogue made from the client's
 * tool definitions, which gives calls back the name and namespace the client knows.
 * map_usage_fields converts the token counts, and emit_responses_sse writes a finished object out
 * as events. read_sse_events and parse_upstream_stream read that text back, so the emitter is
 * checked against the parsers as well as against literals.
 */
#include "dialects/responses_emitter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dialects/sse.hpp"
#include "dialects/stream_parser.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::test_data;

json fixture_json(const char *name) { return json::parse(read_file(test_data(std::string("answers/") + name))); }

// The client's tools: a namespace "fs" with "read" and a free-text "apply_patch".
ToolCatalogue client_tools() {
  // The definitions go through translate_tool_definitions instead of being filled in by hand, so
  // the catalogue has the form that translation gives it.
  ToolCatalogue catalogue;
  json fs = {{"type", "namespace"},
             {"name", "fs"},
             {"tools", {{{"type", "function"}, {"name", "read"}, {"parameters", json::object()}}}}};
  json patch = {{"type", "custom"}, {"name", "apply_patch"}, {"description", "Edit files"}};
  EXPECT_TRUE(translate_tool_definitions(catalogue, fs, "").ok());
  EXPECT_TRUE(translate_tool_definitions(catalogue, patch, "").ok());
  return catalogue;
}

json chat_answer(json message, const char *finish_reason = "stop") {
  // In nlohmann::json a braced list becomes an object only if every element is a pair starting
  // with a string. The extra braces around the choice therefore make an array of one object.
  return {
      {"id", "c1"}, {"model", "m"}, {"choices", {{{"finish_reason", finish_reason}, {"message", std::move(message)}}}}};
}

TEST(BuildResponsesObject, WholeChatToolCallsGetTheClientsIdentity) {
  json response = build_responses_object(fixture_json("chat_whole.json"), client_tools());
  EXPECT_EQ(response["id"], "resp_chatcmpl-w1");
  EXPECT_EQ(response["object"], "response");
  EXPECT_EQ(response["status"], "completed");
  EXPECT_TRUE(response["incomplete_details"].is_null());
  EXPECT_TRUE(response["error"].is_null());
  EXPECT_EQ(response["model"], "qwen3-coder-plus");
  // Empty content and reasoning give no items: only the two calls.
  ASSERT_EQ(response["output"].size(), 2u);
  // The client declared read inside fs, so the call returns with the bare name and the namespace
  // beside it. The item id is the call id behind a prefix: call_w1 gives fc_call_w1.
  EXPECT_EQ(response["output"][0],
            json::parse(R"({"arguments":"{\"path\":\"README.md\"}","call_id":"call_w1","id":"fc_call_w1",
                            "name":"read","namespace":"fs","status":"completed","type":"function_call"})"));
  // A custom tool's call carries free text in input instead of JSON in arguments, yet its id has
  // the same prefix as a function call's.
  EXPECT_EQ(response["output"][1], json::parse(R"({"call_id":"call_w2","id":"fc_call_w2","input":"*** Begin Patch",
                            "name":"apply_patch","status":"completed","type":"custom_tool_call"})"));
  // The 4096 cached tokens are part of the 5000 input tokens and are not added again: 5000 + 40 =
  // 5040.
  EXPECT_EQ(response["usage"],
            json::parse(R"({"input_tokens":5000,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":4096},
                            "output_tokens":40,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":5040})"));
}

TEST(BuildResponsesObject, StreamedChatAnswerGivesReasoningMessageAndCall) {
  // The stream is first folded into one whole answer, which then takes the same way as an answer
  // that came unstreamed.
  auto answer =
      parse_upstream_stream(read_file(test_data("answers/chat_stream_tool_call.sse")), "chat-completions", "m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  json response = build_responses_object(*answer, client_tools());
  ASSERT_EQ(response["output"].size(), 3u);
  // The test does not know this id beforehand, so it checks the relation instead: the message id
  // has the same suffix, which substr(3) takes from behind the rs_ prefix.
  const std::string rs_id = response["output"][0]["id"];
  EXPECT_TRUE(rs_id.starts_with("rs_"));
  EXPECT_EQ(response["output"][0]["summary"],
            json::parse(R"([{"text":"The user wants the file list.","type":"summary_text"}])"));
  EXPECT_EQ(response["output"][1]["id"], "msg_" + rs_id.substr(3));
  EXPECT_EQ(response["output"][1]["content"],
            json::parse(R"([{"annotations":[],"text":"Listing files.","type":"output_text"}])"));
  EXPECT_EQ(response["output"][2]["name"], "shell");  // unknown to the catalogue: unchanged
  EXPECT_EQ(response["output"][2]["arguments"], R"({"command":["ls","-la"]})");
  EXPECT_EQ(response["usage"]["output_tokens_details"]["reasoning_tokens"], 30);
  EXPECT_EQ(response["usage"]["input_tokens"], 1200);
}

TEST(BuildResponsesObject, LengthFinishMakesAnIncompleteResponse) {
  json response = build_responses_object(chat_answer({{"content", "cut"}}, "length"), ToolCatalogue{});
  EXPECT_EQ(response["status"], "incomplete");
  EXPECT_EQ(response["incomplete_details"], json({{"reason", "max_output_tokens"}}));
  // The answer holds no usage, which gives null and not a set of zeros.
  EXPECT_TRUE(response["usage"].is_null());
  // The status also picks the closing event, so a cut answer does not end as response.completed.
  EXPECT_TRUE(emit_responses_sse(response).find("event: response.incomplete\n") != std::string::npos);
}

// The chat answer wraps a custom tool's text as JSON with an input member, which is unwrapped to
// ls. Text that does not parse, such as ls -la, becomes the input whole, so the call is kept.
TEST(BuildResponsesObject, CustomToolArgumentsThatAreNotJsonStayRawText) {
  json parsed_input = build_responses_object(
      chat_answer({{"tool_calls",
                    {{{"id", "a"}, {"function", {{"name", "apply_patch"}, {"arguments", R"({"input":"ls"})"}}}}}}}),
      client_tools());
  EXPECT_EQ(parsed_input["output"][0]["input"], "ls");
  json raw = build_responses_object(
      chat_answer({{"tool_calls", {{{"id", "a"}, {"function", {{"name", "apply_patch"}, {"arguments", "ls -la"}}}}}}}),
      client_tools());
  EXPECT_EQ(raw["output"][0]["type"], "custom_tool_call");
  EXPECT_EQ(raw["output"][0]["input"], "ls -la");
}

// Presence decides which member is read, not content. Empty reasoning then makes no item, which
// leaves an empty output array.
TEST(BuildResponsesObject, ReasoningFallsBackToReasoningMember) {
  json response = build_responses_object(chat_answer({{"reasoning", "think"}}), ToolCatalogue{});
  EXPECT_EQ(response["output"][0]["type"], "reasoning");
  // An empty "reasoning_content" member hides "reasoning".
  json hidden =
      build_responses_object(chat_answer({{"reasoning_content", ""}, {"reasoning", "think"}}), ToolCatalogue{});
  EXPECT_EQ(hidden["output"], json::array());
}

TEST(MapUsageFields, MessagesUsageBecomesResponsesUsage) {
  // The Messages API counts cache writes apart from its input tokens, while the Responses total
  // includes them: 140 holds the 100 written ones (40 for an hour, 60 for five minutes), and 140 +
  // 2048 = 2188.
  json usage = map_usage_fields(fixture_json("messages_whole.json"), "messages");
  EXPECT_EQ(usage, json::parse(R"({"input_tokens":140,
      "input_tokens_details":{"cache_write_1h_tokens":40,"cache_write_5m_tokens":60,"cache_write_tokens":100,"cached_tokens":0},
      "output_tokens":2048,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":2188})"));
  // Usage that is not an object gives null instead of an exception.
  EXPECT_TRUE(map_usage_fields(json{{"usage", "x"}}, "messages").is_null());
}

// Details the mapping has no use for survive, and the missing reasoning count is added as 0. The
// answer gives no total, so it is the sum 3 + 2.
TEST(MapUsageFields, KeepsTheAnswersOwnOutputDetails) {
  json answer = {{"usage",
                  {{"prompt_tokens", 3},
                   {"completion_tokens", 2},
                   {"completion_tokens_details", {{"accepted_prediction_tokens", 1}}}}}};
  json usage = map_usage_fields(answer, "chat-completions");
  EXPECT_EQ(usage["output_tokens_details"], json({{"accepted_prediction_tokens", 1}, {"reasoning_tokens", 0}}));
  EXPECT_EQ(usage["total_tokens"], 5);
}

// Gives an empty list when the text does not parse, so the failed result is not dereferenced.
std::vector<json> events_of(const std::string &text) {
  auto events = read_sse_events(text);
  EXPECT_TRUE(events.ok());
  return events.ok() ? *events : std::vector<json>{};
}

// The count is 2 opening events, 10 for the message (its start and end around 4 for each of two
// parts), 4 for the call and 1 closing event.
TEST(EmitResponsesSse, MessageWithTwoPartsAndAFunctionCallGivesSeventeenEvents) {
  json response = {{"id", "resp_1"},
                   {"status", "completed"},
                   {"model", "m"},
                   {"usage", nullptr},
                   {"output",
                    {{{"id", "msg_1"},
                      {"type", "message"},
                      {"status", "completed"},
                      {"role", "assistant"},
                      {"content",
                       {{{"type", "output_text"}, {"text", "one"}, {"annotations", json::array()}},
                        {{"type", "refusal"}, {"text", "two"}}}}},
                     {{"id", "fc_1"},
                      {"type", "function_call"},
                      {"status", "completed"},
                      {"call_id", "c"},
                      {"name", "shell"},
                      {"arguments", "{\"a\":1}"}}}}};
  std::string text = emit_responses_sse(response);
  auto events = events_of(text);
  const std::vector<std::string> expected_types = {"response.created",
                                                   "response.in_progress",
                                                   "response.output_item.added",
                                                   "response.content_part.added",
                                                   "response.output_text.delta",
                                                   "response.output_text.done",
                                                   "response.content_part.done",
                                                   "response.content_part.added",
                                                   "response.output_text.delta",
                                                   "response.output_text.done",
                                                   "response.content_part.done",
                                                   "response.output_item.done",
                                                   "response.output_item.added",
                                                   "response.function_call_arguments.delta",
                                                   "response.function_call_arguments.done",
                                                   "response.output_item.done",
                                                   "response.completed"};
  // Fatal, because the loop below indexes expected_types by event number.
  ASSERT_EQ(events.size(), 17u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], expected_types[i]) << i;
    // Numbering starts at 0 and runs through the whole stream without starting again for a new
    // item.
    EXPECT_EQ(events[i]["sequence_number"], i);
  }
  // The opening event shows the response before any output, although the object passed in is
  // already complete.
  EXPECT_EQ(events[0]["response"]["status"], "in_progress");
  EXPECT_EQ(events[0]["response"]["output"], json::array());
  EXPECT_EQ(events[2]["item"]["status"], "in_progress");
  EXPECT_EQ(events[2]["output_index"], 0);
  // Every part is announced as output text, whatever its type.
  EXPECT_EQ(events[7]["part"], json::parse(R"({"annotations":[],"text":"","type":"output_text"})"));
  EXPECT_EQ(events[8]["delta"], "two");
  // content_index counts parts within an item and output_index counts items within the response:
  // the refusal is part 1 of item 0, the call is item 1.
  EXPECT_EQ(events[8]["content_index"], 1);
  // The closing event of a part carries its real type, unlike the announcement.
  EXPECT_EQ(events[10]["part"]["type"], "refusal");
  EXPECT_EQ(events[13]["delta"], "{\"a\":1}");
  EXPECT_EQ(events[14]["arguments"], "{\"a\":1}");
  EXPECT_EQ(events[14]["item_id"], "fc_1");
  EXPECT_EQ(events[14]["output_index"], 1);
  EXPECT_EQ(events[15]["item"]["status"], "completed");
  // The last event holds the input object unchanged, so a client can take the whole answer from it
  // alone.
  EXPECT_EQ(events[16]["response"], response);
  // Frames carry the event line and byte-ordered compact payloads.
  EXPECT_TRUE(text.starts_with("event: response.created\ndata: {\"response\":{\"id\":\"resp_1\""));
}

TEST(EmitResponsesSse, RecordedResponsesAnswerRoundTripsThroughTheParser) {
  json response = fixture_json("responses_whole.json");
  std::string text = emit_responses_sse(response);
  auto events = events_of(text);
  // 2 + reasoning (2) + message of three parts (1 + 12 + 1) + call (4) + custom call (2) + 1
  EXPECT_EQ(events.size(), 25u);
  EXPECT_EQ(events.back()["type"], "response.incomplete");
  auto parsed = parse_upstream_stream(text, "responses", "m");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Equality with the input shows that emitter and parser together lose nothing of the recorded
  // answer, even though it ends incomplete.
  EXPECT_EQ(*parsed, response);
}

TEST(EmitResponsesSse, AnswerThatIsNotAnObjectStreamsWithoutThrowing) {
  for (const json &answer : {json(0), json::array({1}), json("text"), json()}) {
    auto events = read_sse_events(emit_responses_sse(answer));
    ASSERT_TRUE(events.ok()) << answer.dump();
    // Without output items only the two opening events and the closing one remain, and an answer
    // without a status ends as completed.
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ((*events)[0]["response"]["status"], "in_progress");
    EXPECT_EQ((*events)[2]["type"], "response.completed");
  }
}

}  // namespace
}  // namespace tessary::dialects
