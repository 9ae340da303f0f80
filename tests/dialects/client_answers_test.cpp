/*
 * Checks how a finished Responses answer is rewritten in the form of the client that asked.
 * convert_response_for_client takes the answer and a label: "gemini" gives the Gemini form, and
 * the other labels used here, "responses" among them, give the Chat form. The first two tests
 * convert the same constant answer to both forms; the rest build small answers with missing or
 * malformed members to pin the fallbacks.
 */
#include "dialects/client_answers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time_text.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Two summary parts and two messages show whether texts are joined or kept apart. The refusal part
// and the web_search_call item appear in neither expected result.
const json kAnswer = json::parse(R"({
  "id":"resp_1","model":"m","status":"completed",
  "output":[
    {"type":"reasoning","summary":[{"type":"summary_text","text":"r1"},{"type":"summary_text","text":"r2"}]},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello "},{"type":"refusal","refusal":"no"}]},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"world"}]},
    {"type":"web_search_call","id":"ws"}],
  "usage":{"input_tokens":10,"output_tokens":100,"total_tokens":110,
           "input_tokens_details":{"cached_tokens":4},"output_tokens_details":{"reasoning_tokens":30}}})");

// Upstream output_tokens includes the reasoning, while Gemini counts thoughts apart: 100 - 30
// leaves 70 candidate tokens beside 30 thought tokens, and the total stays 110.
TEST(ClientAnswers, GeminiGetsOnePartPerTextAndThoughtPartsWithComputedCounts) {
  const json expected = json::parse(R"({
    "responseId":"resp_1","modelVersion":"m",
    "candidates":[{"index":0,"finishReason":"STOP","content":{"role":"model","parts":[
      {"text":"r1","thought":true},{"text":"r2","thought":true},{"text":"Hello "},{"text":"world"}]}}],
    "usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":70,"thoughtsTokenCount":30,
                     "totalTokenCount":110,"cachedContentTokenCount":4}})");
  EXPECT_EQ(convert_response_for_client(kAnswer, "gemini"), expected);
}

TEST(ClientAnswers, ChatJoinsTextsAndReasoningWithoutSeparators) {
  // created comes from the clock, so it is bracketed by two readings in whole seconds instead of
  // being compared with a fixed number.
  const std::uint64_t before = base::now_unix_ms() / 1000;
  json chat = convert_response_for_client(kAnswer, "chat-completions");
  const std::uint64_t created = chat["created"].get<std::uint64_t>();
  EXPECT_GE(created, before);
  EXPECT_LE(created, base::now_unix_ms() / 1000);
  // Removed once checked, because the exact comparison below cannot know its value.
  chat.erase("created");
  const json expected = json::parse(R"({
    "id":"resp_1","object":"chat.completion","model":"m",
    "choices":[{"index":0,"finish_reason":"stop",
                "message":{"role":"assistant","content":"Hello world","reasoning_content":"r1r2"}}],
    "usage":{"prompt_tokens":10,"completion_tokens":100,"total_tokens":110,
             "prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":30}}})");
  EXPECT_EQ(chat, expected);
}

TEST(ClientAnswers, FunctionCallOnlyWithBrokenArgumentsAndIncompleteStatus) {
  const json answer = json::parse(R"({"id":"r","model":"m","status":"incomplete","output":[
    {"type":"function_call","call_id":"c1","name":"f","arguments":"{not json"}]})");
  // Gemini carries arguments as parsed JSON, so text that does not parse becomes null; the Chat
  // form further down passes the same broken text through as a string.
  const json gemini = convert_response_for_client(answer, "gemini");
  EXPECT_EQ(gemini["candidates"][0]["content"]["parts"],
            json::parse(R"([{"functionCall":{"id":"c1","name":"f","args":null}}])"));
  EXPECT_EQ(gemini["candidates"][0]["finishReason"], "MAX_TOKENS");
  // contains() has to come first: reading a missing key of a const json with [] is undefined.
  EXPECT_TRUE(gemini.contains("usageMetadata") && gemini["usageMetadata"].is_null());

  const json chat = convert_response_for_client(answer, "responses");
  const json &choice = chat["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");  // tool calls win over "length"
  // Content is null beside tool calls, but an empty string when the answer has neither text nor
  // calls, as the next test shows.
  EXPECT_TRUE(choice["message"]["content"].is_null());
  EXPECT_EQ(choice["message"]["tool_calls"],
            json::parse(R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{not json"}}])"));
  EXPECT_TRUE(chat.contains("usage") && chat["usage"].is_null());
}

TEST(ClientAnswers, EmptyAnswerAndReasoningPastTheOutputCount) {
  // An answer with no output member at all still yields a message. With no tool calls, the
  // incomplete status shows through as "length".
  const json chat = convert_response_for_client(json::parse(R"({"id":"r","status":"incomplete"})"), "chat");
  EXPECT_EQ(chat["choices"][0]["message"], json::parse(R"({"role":"assistant","content":""})"));
  EXPECT_EQ(chat["choices"][0]["finish_reason"], "length");

  // 100 - 120 would fall below zero, so the candidate count stops at 0 while the thought count
  // keeps the reported 120.
  const json usage = json::parse(R"({"usage":{"output_tokens":100,"output_tokens_details":{"reasoning_tokens":120}}})");
  const json meta = convert_response_for_client(usage, "gemini")["usageMetadata"];
  EXPECT_EQ(meta["candidatesTokenCount"], 0);
  EXPECT_EQ(meta["thoughtsTokenCount"], 120);
  EXPECT_TRUE(meta["promptTokenCount"].is_null());

  // Missing reasoning details count as zero, so all 7 output tokens are candidates.
  const json no_reasoning = json::parse(R"({"usage":{"output_tokens":7}})");
  EXPECT_EQ(convert_response_for_client(no_reasoning, "gemini")["usageMetadata"]["candidatesTokenCount"], 7);
  // A count sent as a string is not parsed; it counts as 0 and raises nothing.
  const json bad_output = json::parse(R"({"usage":{"output_tokens":"7"}})");
  EXPECT_EQ(convert_response_for_client(bad_output, "gemini")["usageMetadata"]["candidatesTokenCount"], 0);
}

}  // namespace
}  // namespace tessary::dialects
