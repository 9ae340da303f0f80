/*
 * Checks the translation of whole requests between the Messages and the Responses protocol, in
 * both directions. Each test parses a request from literal JSON, runs it through one converter and
 * compares the result with the expected request or refusal. Two helpers unwrap successful results,
 * while the refusal tests call the converters directly because they need the error text. The
 * expected values fix the defaults, the merging of neighbouring items and the cases where a
 * request is refused as a whole.
 */
#include "dialects/messages_conversion.hpp"

#include <gtest/gtest.h>

#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// EXPECT does not stop the test, so a refused request yields a null value instead of dereferencing
// a failed result. The caller's comparison then fails as well, with the refusal already printed.
json to_responses(const json &request) {
  auto converted = messages_to_responses_request(request);
  EXPECT_TRUE(converted.ok()) << converted.error();
  return converted.ok() ? *converted : json();
}

// Hands back just the converted request and drops the tool records that come with it. Without a
// limit the converter is told that the model's output limit is unknown.
json to_messages(const json &request, std::optional<std::uint64_t> limit = std::nullopt) {
  auto converted = responses_to_messages_request(request, limit);
  EXPECT_TRUE(converted.ok()) << converted.error();
  return converted.ok() ? converted->request : json();
}

// One assistant message is split into separate input items in the order of its blocks, and the
// tool input becomes argument text. The signature and the redacted_thinking block have no
// counterpart and disappear without a refusal. An absent system prompt and stream flag turn into
// an empty string and false.
TEST(MessagesToResponses, ThinkingTextAndToolUseKeepTheirOrder) {
  json responses =
      to_responses(json::parse(R"({"model":"claude","max_tokens":100,"messages":[{"role":"assistant","content":[
      {"type":"thinking","thinking":"plan","signature":"sig"},{"type":"text","text":"Let me look."},
      {"type":"tool_use","id":"tu1","name":"read","input":{"path":"a.txt"}},{"type":"redacted_thinking","data":"x"}]}]})"));
  EXPECT_EQ(responses,
            json::parse(R"({"model":"claude","max_output_tokens":100,"instructions":"","stream":false,"input":[
      {"content":[{"text":"plan","type":"reasoning_text"}],"summary":[],"type":"reasoning"},
      {"content":[{"text":"Let me look.","type":"output_text"}],"role":"assistant","type":"message"},
      {"arguments":"{\"path\":\"a.txt\"}","call_id":"tu1","name":"read","type":"function_call"}]})"));
}

// Responses output items have no error flag, so the error is put into the content. Plain text gets
// the prefix "Error: ", while a list gets a text item "Error:" in front, which leaves the image
// part intact. Each tool result becomes its own item, and the remaining image forms a user message
// after them.
TEST(MessagesToResponses, ToolResultsWithErrorsAndImages) {
  json responses = to_responses(json::parse(R"({"messages":[{"role":"user","content":[
      {"type":"tool_result","tool_use_id":"a","content":"boom","is_error":true},
      {"type":"tool_result","tool_use_id":"b","is_error":true,"content":[{"type":"text","text":"t"},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]},
      {"type":"tool_result","tool_use_id":"c","content":"fine"},
      {"type":"image","source":{"type":"url","url":"https://x/i.png"}}]}]})"));
  // Base64 sources are folded into a data URL made of media type and data, whereas URL sources are
  // passed on as they are.
  EXPECT_EQ(responses["input"], json::parse(R"([
      {"call_id":"a","output":"Error: boom","type":"function_call_output"},
      {"call_id":"b","output":[{"text":"Error:","type":"input_text"},{"text":"t","type":"input_text"},
        {"image_url":"data:image/png;base64,AAAA","type":"input_image"}],"type":"function_call_output"},
      {"call_id":"c","output":"fine","type":"function_call_output"},
      {"content":[{"image_url":"https://x/i.png","type":"input_image"}],"role":"user","type":"message"}])"));
  EXPECT_EQ(responses["max_output_tokens"], nullptr);
}

// A single block that cannot be converted refuses the whole request, so no content is lost
// unnoticed. Inside a tool result the refusal is a fixed text; at message level it names the block
// type, here document.
TEST(MessagesToResponses, RefusesBlocksItCannotConvert) {
  auto in_result = messages_to_responses_request(json::parse(R"({"messages":[{"role":"user","content":[
      {"type":"tool_result","tool_use_id":"a","content":[{"type":"document"}]}]}]})"));
  ASSERT_FALSE(in_result.ok());
  EXPECT_EQ(in_result.error(), kToolResultUnconvertible);
  auto unknown =
      messages_to_responses_request(json::parse(R"({"messages":[{"role":"user","content":[{"type":"document"}]}]})"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "当前转换尚未支持 Messages document 内容，原请求已保留");
}

// The table sits on both sides of each budget boundary: up to 4096 tokens is low, 4097 to 16384 is
// medium and 16385 is high.
TEST(MessagesToResponses, EffortFromThinkingSettings) {
  struct Case {
    const char *settings;
    const char *effort;  // nullptr: no "reasoning"
  };
  // Enabled thinking without a budget counts as low and adaptive thinking as medium, unless
  // output_config names an effort. Disabled thinking gives none even when an effort of high is
  // set. An effort that is not a string, such as 5, is ignored, so no reasoning member appears.
  const Case cases[] = {
      {R"({"thinking":{"type":"enabled","budget_tokens":4096}})", "low"},
      {R"({"thinking":{"type":"enabled","budget_tokens":4097}})", "medium"},
      {R"({"thinking":{"type":"enabled","budget_tokens":16384}})", "medium"},
      {R"({"thinking":{"type":"enabled","budget_tokens":16385}})", "high"},
      {R"({"thinking":{"type":"enabled"}})", "low"},
      {R"({"thinking":{"type":"adaptive"}})", "medium"},
      {R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"xhigh"}})", "xhigh"},
      {R"({"thinking":{"type":"disabled"},"output_config":{"effort":"high"}})", "none"},
      {R"({"output_config":{"effort":5}})", nullptr},
      {R"({})", nullptr},
  };
  for (const Case &c : cases) {
    json request = json::parse(c.settings);
    request["messages"] = json::array();
    json responses = to_responses(request);
    if (c.effort) {
      EXPECT_EQ(responses["reasoning"], json({{"effort", c.effort}})) << c.settings;
    } else {
      // The key itself must be absent, which differs from asking for an effort of none.
      EXPECT_FALSE(responses.contains("reasoning")) << c.settings;
    }
  }
}

// Covers the request settings beside the conversation. System text blocks are joined with a
// newline, and the parallel flag is inverted, so disable_parallel_tool_use true becomes
// parallel_tool_calls false. An unset model or max_tokens is written as null.
TEST(MessagesToResponses, ToolsChoiceAndSampling) {
  json responses = to_responses(
      json::parse(R"({"messages":[],"system":[{"type":"text","text":"A"},{"type":"text","text":"B"}],"stream":true,
      "tools":[{"name":"read","description":"Read","input_schema":{"type":"object"}}],
      "tool_choice":{"type":"tool","name":"read","disable_parallel_tool_use":true},"temperature":0.5,"top_p":0.9,"stop_sequences":["END"]})"));
  EXPECT_EQ(responses,
            json::parse(R"({"input":[],"instructions":"A\nB","max_output_tokens":null,"model":null,"stream":true,
      "tools":[{"description":"Read","name":"read","parameters":{"type":"object"},"type":"function"}],
      "tool_choice":{"name":"read","type":"function"},"parallel_tool_calls":false,"temperature":0.5,"top_p":0.9,"stop":["END"]})"));
  struct Case {
    const char *choice;
    json expected;
    // States whether parallel_tool_calls appears in the result at all, not which value it has.
    bool parallel;
  };
  // With the choice none the flag is left out even though the request sets it, and with auto it is
  // left out because the request does not mention it.
  const Case cases[] = {{R"({"type":"any","disable_parallel_tool_use":false})", "required", true},
                        {R"({"type":"none","disable_parallel_tool_use":false})", "none", false},
                        {R"({"type":"auto"})", "auto", false}};
  for (const Case &c : cases) {
    json out = to_responses(json{{"messages", json::array()}, {"tool_choice", json::parse(c.choice)}});
    EXPECT_EQ(out["tool_choice"], c.expected);
    EXPECT_EQ(out.contains("parallel_tool_calls"), c.parallel) << c.choice;
  }
}

// A Messages conversation has to open with a user turn, so a short user message is put in front
// when the first item is from the assistant. String content is turned into a text block, and 8192
// fills in for the absent output limit.
TEST(ResponsesToMessages, ConversationStartingWithAssistantIsResumed) {
  json messages = to_messages(json::parse(
      R"({"model":"m","input":[{"role":"assistant","content":"earlier"},{"role":"user","content":"next"}]})"));
  EXPECT_EQ(messages, json::parse(R"({"model":"m","max_tokens":8192,"stream":false,"messages":[
      {"content":[{"text":"[Conversation resumed]","type":"text"}],"role":"user"},
      {"content":[{"text":"earlier","type":"text"}],"role":"assistant"},
      {"content":[{"text":"next","type":"text"}],"role":"user"}]})"));
}

// Neighbouring items of the same role are merged so that the roles alternate: six input items
// become three messages. Both results must follow in the user message right after the calls, and
// the later user text and image join that message behind them.
TEST(ResponsesToMessages, ConsecutiveToolOutputsShareOneUserMessage) {
  json messages = to_messages(json::parse(R"({"instructions":"sys","input":[{"role":"user","content":"go"},
      {"type":"function_call","call_id":"a","name":"f","arguments":"{}"},{"type":"function_call","call_id":"b","name":"g","arguments":"{\"x\":1}"},
      {"type":"function_call_output","call_id":"a","output":"A"},{"type":"function_call_output","call_id":"b","output":"B"},
      {"role":"user","content":[{"type":"input_text","text":"more"},{"type":"input_image","image_url":"data:image/jpeg;base64,/9j/"}]}]})"));
  EXPECT_EQ(messages["system"], "sys");
  EXPECT_EQ(messages["messages"], json::parse(R"([
      {"content":[{"text":"go","type":"text"}],"role":"user"},
      {"content":[{"id":"a","input":{},"name":"f","type":"tool_use"},{"id":"b","input":{"x":1},"name":"g","type":"tool_use"}],"role":"assistant"},
      {"content":[{"content":"A","tool_use_id":"a","type":"tool_result"},{"content":"B","tool_use_id":"b","type":"tool_result"},
        {"text":"more","type":"text"},{"source":{"data":"/9j/","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"}])"));
}

// A positive value in the request is taken as it is. Otherwise the result is the smaller of 8192
// and the known limit: 4096 stays 4096, but 64000 gives 8192. A limit of 0 counts as unknown.
TEST(ResponsesToMessages, MaxTokensFromRequestOrKnownLimit) {
  json request = json::parse(R"({"input":"x"})");
  EXPECT_EQ(to_messages(request, 4096)["max_tokens"], 4096);
  EXPECT_EQ(to_messages(request, 64000)["max_tokens"], 8192);
  EXPECT_EQ(to_messages(request, 0)["max_tokens"], 8192);
  EXPECT_EQ(to_messages(request)["max_tokens"], 8192);
  request["max_output_tokens"] = 300;
  EXPECT_EQ(to_messages(request, 64000)["max_tokens"], 300);
  // A negative value is treated as if none were given, so the limit of 2000, being below 8192,
  // decides.
  request["max_output_tokens"] = -3;
  EXPECT_EQ(to_messages(request, 2000)["max_tokens"], 2000);
}

// A single stop string is wrapped in an array, and required becomes any. The parallel flag has no
// member of its own in Messages, so it travels inverted inside tool_choice.
TEST(ResponsesToMessages, StopToolsAndChoice) {
  json messages = to_messages(json::parse(R"({"input":"x","stop":"END","temperature":1,"parallel_tool_calls":false,
      "tools":[{"type":"function","name":"f","description":"F","parameters":{"type":"object"}}],"tool_choice":"required"})"));
  EXPECT_EQ(messages["stop_sequences"], json::parse(R"(["END"])"));
  EXPECT_EQ(messages["temperature"], 1);
  EXPECT_EQ(messages["tools"], json::parse(R"([{"description":"F","input_schema":{"type":"object"},"name":"f"}])"));
  EXPECT_EQ(messages["tool_choice"], json::parse(R"({"disable_parallel_tool_use":true,"type":"any"})"));

  // The type none carries no parallel flag, so the request's setting is dropped here.
  json none = to_messages(json::parse(
      R"({"input":"x","parallel_tool_calls":true,"tools":[{"type":"function","name":"f"}],"tool_choice":"none"})"));
  EXPECT_EQ(none["tool_choice"], json::parse(R"({"type":"none"})"));
  json named = to_messages(json::parse(
      R"({"input":"x","tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"function","name":"f"}})"));
  EXPECT_EQ(named["tool_choice"], json::parse(R"({"name":"f","type":"tool"})"));
  // No tool_choice was given, but the parallel flag needs a place, so a choice of type auto is
  // created to hold it.
  json only_parallel =
      to_messages(json::parse(R"({"input":"x","parallel_tool_calls":true,"tools":[{"type":"function","name":"f"}]})"));
  EXPECT_EQ(only_parallel["tool_choice"], json::parse(R"({"disable_parallel_tool_use":false,"type":"auto"})"));
}

TEST(ResponsesToMessages, RefusesBadArgumentsAndImageUrls) {
  // Empty argument text is not read as an empty object. It goes to the JSON parser, whose own
  // message is passed on, so the test looks for a part of it instead of the full wording.
  auto empty_arguments = responses_to_messages_request(
      json::parse(R"({"input":[{"type":"function_call","call_id":"a","name":"f","arguments":""}]})"), std::nullopt);
  ASSERT_FALSE(empty_arguments.ok());
  EXPECT_NE(empty_arguments.error().find("parse error"), std::string::npos) << empty_arguments.error();
  // This data URL lacks the ;base64 marker, and a Messages image source needs base64 data together
  // with its media type.
  auto bad_image = responses_to_messages_request(
      json::parse(
          R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"data:image/png,AAAA"}]}]})"),
      std::nullopt);
  ASSERT_FALSE(bad_image.ok());
  EXPECT_EQ(bad_image.error(), kImageFormatInvalid);
  // Encrypted compaction content from elsewhere cannot be read or translated, so the request is
  // refused instead of losing that part of the conversation.
  auto foreign = responses_to_messages_request(
      json::parse(R"({"input":[{"type":"compaction","encrypted_content":"gAAA"}]})"), std::nullopt);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), kCompactionFromOtherProvider);
}

// A request given away converts as a copied one (its texts and tools move instead).
TEST(ResponsesToMessages, GivenAwayRequestConvertsAsACopiedOne) {
  // The first request has a plain string as input. The second mixes system text, an image,
  // reasoning, a call with its output and two kinds of tools, so that many different values get
  // the chance to be moved.
  const char *requests[] = {
      R"({"model":"m","input":"hello","instructions":"be brief","stream":true,"max_output_tokens":64})",
      R"({"model":"m","reasoning":{"effort":"low"},"temperature":0.5,"stop":"END","input":[
          {"type":"message","role":"system","content":"system words"},
          {"type":"message","role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"data:image/png;base64,AA=="}]},
          {"type":"reasoning","content":[{"type":"reasoning_text","text":"think"}],"summary":[]},
          {"type":"message","role":"assistant","content":[{"type":"output_text","text":"reading"}]},
          {"type":"function_call","call_id":"c1","name":"read","arguments":"{\"p\":1}"},
          {"type":"function_call_output","call_id":"c1","output":"file body"},
          {"type":"message","role":"assistant","content":"plain answer"}],
        "tools":[{"type":"function","name":"read","description":"reads","parameters":{"type":"object"}},
                 {"type":"custom","name":"patch","description":"applies a patch"}],
        "tool_choice":"required","parallel_tool_calls":false})",
  };
  for (const char *text : requests) {
    // A const object can be read but not moved from, so this call takes the copying path.
    const json request = json::parse(text);
    auto copied = responses_to_messages_request(request, 4096);
    // The text is parsed a second time so that the converter receives a temporary, which it may
    // empty. Reusing the first object would mix the two paths.
    auto moved = responses_to_messages_request(json::parse(text), 4096);
    ASSERT_TRUE(copied.ok()) << copied.error();
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved->request, copied->request) << text;
    EXPECT_EQ(moved->tools.records.size(), copied->tools.records.size()) << text;
    // A fresh parse serves as the reference, which would reveal texts or tools taken out of the
    // caller's object.
    EXPECT_EQ(request, json::parse(text)) << "the copied request was changed";
  }
}

}  // namespace
}  // namespace tessary::dialects
