/*
 * Checks how a Chat Completions request becomes a Responses request. Each test hands a JSON body
 * to chat_to_responses_request and reads a result that holds either the converted request or an
 * error text. One table pins the refusal texts and which refusal wins when a body breaks two
 * rules. The other tests compare a whole converted request, its input items, or single members set
 * on top of a minimal valid request. The tests share no state, so their order does not matter.
 */
#include "dialects/chat_intake.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Lays extra over a minimal request that converts without error. update() replaces top-level
// members, so a "messages" member in extra would take the place of the default one.
json with_messages(json extra) {
  json request{{"model", "m"}, {"messages", json::parse(R"([{"role":"user","content":"hi"}])")}};
  request.update(extra);
  return request;
}

// The error texts are compared in full, since the client sees them. Bodies with two faults fix the
// order of the checks: {"n":2,"messages":{}} is refused for n, not for messages, and a custom tool
// beside a null stream_options is refused for the tool.
TEST(ChatIntake, RefusalsInTheirOrder) {
  struct Case {
    const char *body;
    const char *text;
  };
  // Only the integer 1 passes for n when it is present: 1.0 and null are refused like 2. A body
  // that is no object, such as [1], counts as one without a messages array. A missing role is
  // reported as an empty name, which leaves two spaces in the text. A tool call without "type" is
  // refused just like a custom tool. A null stream_options is refused, and so is one with a member
  // besides include_usage.
  const Case cases[] = {
      {R"({"n":2,"messages":[]})", "当前 Gateway 每次支持一个回答，请将 n 设为 1"},
      {R"({"n":1.0,"messages":[]})", "当前 Gateway 每次支持一个回答，请将 n 设为 1"},
      {R"({"n":null,"messages":[]})", "当前 Gateway 每次支持一个回答，请将 n 设为 1"},
      {R"({"n":2,"messages":{}})", "当前 Gateway 每次支持一个回答，请将 n 设为 1"},
      {R"({"messages":"hi"})", "messages 必须是数组"},
      {R"([1])", "messages 必须是数组"},
      {R"({"messages":[{"role":"function","content":"x"}]})", "不支持 function 消息角色，未删除原输入"},
      {R"({"messages":[{"content":"x"}]})", "不支持  消息角色，未删除原输入"},
      {R"({"messages":[{"role":"user","content":5}]})", "无效消息内容"},
      {R"({"messages":[{"role":"user","content":[{"type":"input_audio"}]}]})",
       "当前转换不支持此内容类型，原输入已保留"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f"}}]}]})",
       "仅支持 function 工具，未删除原工具"},
      {R"({"messages":[],"tools":[{"type":"custom","custom":{"name":"x"}}]})", "仅支持 function 工具，未删除原工具"},
      {R"({"messages":[],"tools":[{"type":"function","function":"f"}]})", "仅支持 function 工具，未删除原工具"},
      {R"({"messages":[],"stream_options":null})", "此流式选项尚不能跨协议转换，未删除原参数"},
      {R"({"messages":[],"stream_options":{"include_usage":true,"chunk":1}})",
       "此流式选项尚不能跨协议转换，未删除原参数"},
      {R"({"messages":[],"tools":[{"type":"custom"}],"stream_options":null})", "仅支持 function 工具，未删除原工具"},
  };
  for (const auto &c : cases) {
    auto result = chat_to_responses_request(json::parse(c.body));
    // Stops the test here on success, because error() below has a meaning only for a refused
    // request.
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(result.error(), c.text) << c.body;
  }
}

TEST(ChatIntake, FullConversationBecomesResponsesItems) {
  // Holds competing and odd members on purpose: two token limits, two reasoning settings, a
  // function tool without a function object, a null content and an empty reasoning_content.
  const json request = json::parse(R"({
    "model":"gpt-x","stream":true,"temperature":0.2,"n":1,"user":"u",
    "max_completion_tokens":100,"max_tokens":50,"reasoning_effort":"high","reasoning":{"effort":"low"},
    "stream_options":{"include_usage":true},
    "tool_choice":{"type":"function","function":{"name":"f"}},
    "tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"},"strict":true}},
             {"type":"function"}],
    "messages":[
      {"role":"system","content":"sys"},
      {"role":"user","content":[{"type":"text","text":"look"},
                                {"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},
                                {"type":"image_url","image_url":{"url":"https://x/i.png","detail":"low"}}]},
      {"role":"assistant","content":null,"reasoning_content":"think",
       "tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},
                     {"id":"c2","type":"function","function":{"name":"g","arguments":"{\"a\":1}"}}]},
      {"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"r1"}]},
      {"role":"tool","tool_call_id":"c2","content":"r2","name":"ignored"},
      {"role":"assistant","content":[{"type":"text","text":"done"}],"reasoning_content":""}
    ]})");
  auto result = chat_to_responses_request(request);
  ASSERT_TRUE(result.ok()) << result.error();
  // max_completion_tokens 100 wins over max_tokens 50, and reasoning_effort "high" over the effort
  // "low" in reasoning; n and stream_options are gone. The turn with null content splits into one
  // reasoning item and two calls, with no message item, and the empty reasoning_content adds
  // nothing. Text parts become input_text for the user and output_text for the assistant, but
  // parts in a tool result keep "text". An image without a detail gets "auto".
  const json expected = json::parse(R"({
    "model":"gpt-x","stream":true,"temperature":0.2,"user":"u",
    "max_output_tokens":100,"reasoning":{"effort":"high"},
    "tool_choice":{"type":"function","name":"f"},
    "tools":[{"type":"function","name":"f","description":"d","parameters":{"type":"object"},"strict":true},
             {"type":"function"}],
    "input":[
      {"role":"system","content":"sys"},
      {"role":"user","content":[{"type":"input_text","text":"look"},
                                {"type":"input_image","image_url":"data:image/png;base64,AA","detail":"auto"},
                                {"type":"input_image","image_url":"https://x/i.png","detail":"low"}]},
      {"type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},
      {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
      {"type":"function_call","call_id":"c2","name":"g","arguments":"{\"a\":1}"},
      {"type":"function_call_output","call_id":"c1","output":[{"type":"text","text":"r1"}]},
      {"type":"function_call_output","call_id":"c2","output":"r2"},
      {"role":"assistant","content":[{"type":"output_text","text":"done"}]}
    ]})");
  // Compares the whole request, so a member that should have been dropped fails the test just as a
  // missing one does.
  EXPECT_EQ(result.value(), expected);
}

// An assistant turn that says nothing is not sent on: with tool calls it is just its
// calls, without any it is nothing at all (a second assistant turn in a row, or an
// empty one, is refused by some services). Other roles keep an empty content.
TEST(ChatIntake, AssistantTurnWithoutContentGivesOnlyItsCalls) {
  // The same call in both forms: the Chat form nests name and arguments under "function", while
  // the Responses item is flat and carries the id as call_id.
  const json call = json::parse(R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}})");
  const json call_item = json::parse(R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"})");
  struct Case {
    const char *name;
    json message;
    // The complete "input" array expected for this single message; an empty array means the turn
    // vanishes.
    json items;
  };
  // Braces around a single json value build a one-element array, so {call} is a list of one call.
  // An empty string and an empty parts array are treated alike. Reasoning is still sent, ahead of
  // the call, when the text is empty. The user row shows the limit of the rule: its empty content
  // stays.
  const std::vector<Case> cases = {
      {"empty text and calls", {{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}}, {call_item}},
      {"empty parts and calls",
       {{"role", "assistant"}, {"content", json::array()}, {"tool_calls", {call}}},
       {call_item}},
      {"empty text alone", {{"role", "assistant"}, {"content", ""}}, json::array()},
      {"empty parts alone", {{"role", "assistant"}, {"content", json::array()}}, json::array()},
      {"reasoning, empty text and calls",
       {{"role", "assistant"}, {"content", ""}, {"reasoning_content", "r"}, {"tool_calls", {call}}},
       {json::parse(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"r"}]})"), call_item}},
      {"empty user text", {{"role", "user"}, {"content", ""}}, json::array({{{"role", "user"}, {"content", ""}}})},
  };
  for (const Case &c : cases) {
    // The request has no model; the conversion does not demand one.
    auto result = chat_to_responses_request(json{{"messages", json::array({c.message})}});
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result.value()["input"], c.items) << c.name;
  }
}

// Without max_completion_tokens, max_tokens supplies the limit and its old name must not remain in
// the result. A tool_choice given as a string passes unchanged, unlike the object form, which is
// flattened.
TEST(ChatIntake, MaxTokensAloneAndStringToolChoiceCarryOver) {
  auto result = chat_to_responses_request(with_messages({{"max_tokens", 50}, {"tool_choice", "required"}}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value()["max_output_tokens"], 50);
  EXPECT_EQ(result.value()["tool_choice"], "required");
  EXPECT_FALSE(result.value().contains("max_tokens"));

  // Presence decides, not value: a null max_completion_tokens still beats max_tokens 9, and the
  // null is carried over as the limit.
  auto null_limit = chat_to_responses_request(with_messages({{"max_completion_tokens", nullptr}, {"max_tokens", 9}}));
  ASSERT_TRUE(null_limit.ok());
  EXPECT_TRUE(null_limit.value()["max_output_tokens"].is_null());

  // Nothing is invented for absent settings: neither a limit nor a reasoning member appears.
  auto none = chat_to_responses_request(with_messages(json::object()));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().contains("max_output_tokens"));
  EXPECT_FALSE(none.value().contains("reasoning"));
}

// An empty object asks for nothing that would be lost, so it passes, whereas null is refused in
// the table above. The member itself is still not sent on.
TEST(ChatIntake, EmptyStreamOptionsObjectPasses) {
  auto result = chat_to_responses_request(with_messages({{"stream_options", json::object()}}));
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result.value().contains("stream_options"));
}

}  // namespace
}  // namespace tessary::dialects
