/*
 * Checks how a Gemini request becomes a Responses request by comparing the converted JSON, or the
 * refusal text, with a literal. Most tests pass a small conversation through convert_gemini() and
 * look at the input list, where messages, function calls and their outputs stand as separate items
 * in conversation order. The recurring subject is how a function response finds its call: by id
 * when it has one, otherwise by name among the calls still unanswered. One test goes a step
 * further and passes the result to the Chat converter.
 */
#include "dialects/gemini_intake.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dialects/responses_to_chat.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// The body must be well-formed JSON, because parse() throws before the converter is reached. The
// model name is not part of a Gemini body, so it is passed in and shows up as "model" in the
// results.
Result<json> convert_gemini(const char *body, bool stream = false) {
  return gemini_to_responses_request(json::parse(body), "gemini-pro", stream);
}

// The model's text becomes a message of its own ahead of the call. The call gets the made-up id
// gemini-call-1, and the response, which has no id either, is given the same one through the name
// "read". Arguments and output travel as JSON text, hence the escaped quotes.
TEST(GeminiIntake, CallWithoutIdIsNumberedAndAnsweredInALaterEntry) {
  auto result = convert_gemini(R"({"contents":[
    {"role":"model","parts":[{"text":"let me look"},{"functionCall":{"name":"read","args":{"p":"a"}}}]},
    {"role":"user","parts":[{"functionResponse":{"name":"read","response":{"ok":true}}}]}]})");
  ASSERT_TRUE(result.ok()) << result.error();
  const json expected = json::parse(R"({"model":"gemini-pro","stream":false,"input":[
    {"role":"assistant","content":[{"type":"output_text","text":"let me look"}]},
    {"type":"function_call","call_id":"gemini-call-1","name":"read","arguments":"{\"p\":\"a\"}"},
    {"type":"function_call_output","call_id":"gemini-call-1","output":"{\"ok\":true}"}]})");
  EXPECT_EQ(result.value(), expected);
}

// The number in a made-up id is the call's position, not a count of the ids made up: "own" is call
// 1 and keeps its id, so the next two become 2 and 3. The first response takes the oldest open
// call, "own". The second asks for gemini-call-3 by id, and the third gets gemini-call-2, the only
// one left.
TEST(GeminiIntake, PresetIdStillAdvancesTheCounterAndResponsesAnswerInCallOrder) {
  auto result = convert_gemini(R"({"contents":[
    {"role":"model","parts":[{"functionCall":{"id":"own","name":"f"}},{"functionCall":{"name":"f"}},
                             {"functionCall":{"name":"f"}}]},
    {"role":"user","parts":[{"functionResponse":{"name":"f","response":1}},
                            {"functionResponse":{"name":"f","id":"gemini-call-3"}},
                            {"functionResponse":{"name":"f"}}]}]})");
  ASSERT_TRUE(result.ok()) << result.error();
  const json &input = result.value()["input"];
  // Stops the test on a short list, since the lines below index a const array, which nlohmann does
  // not range-check for the caller.
  ASSERT_EQ(input.size(), 6u);
  EXPECT_EQ(input[0]["call_id"], "own");
  // A call without args still has to carry JSON text, so it gets the text null and not an empty
  // string. The same goes for a missing response below.
  EXPECT_EQ(input[0]["arguments"], "null");
  EXPECT_EQ(input[1]["call_id"], "gemini-call-2");
  EXPECT_EQ(input[2]["call_id"], "gemini-call-3");
  EXPECT_EQ(input[3]["call_id"], "own");  // oldest first
  EXPECT_EQ(input[4]["call_id"], "gemini-call-3");
  EXPECT_EQ(input[5]["call_id"], "gemini-call-2");
  EXPECT_EQ(input[5]["output"], "null");
}

// Each body holds one thing that cannot be converted and is otherwise as small as possible, so the
// text shows which check refused it. The texts are written out here and not taken from the
// constants, so swapping two constants in the converter fails the test.
TEST(GeminiIntake, RefusalsInTheirOrder) {
  struct Case {
    const char *body;
    const char *text;
  };
  // Two rows look alike but end differently. A second response to an answered "f" finds no open
  // call and reports a missing call, while id "zz" with "f" still open reports a mismatch. The
  // first holds only because the second response differs from the one before; an equal repeat is
  // dropped. A thinkingBudget of 0 is refused just like 1024, whereas -1 passes in the next test.
  // Several entries have no role, which does not keep their parts from being checked.
  const Case cases[] = {
      {R"({"systemInstruction":{"parts":[{"text":1}]},"contents":[]})", "不支持的 Gemini 系统内容"},
      {R"({"contents":{}})", "contents 必须是数组"},
      {R"({"contents":[{"role":"user","parts":"x"}]})", "无效 Gemini parts"},
      {R"({"contents":[{"parts":[{"inlineData":{"mimeType":"application/pdf","data":"AA"}}]}]})",
       "暂不支持此 Gemini 媒体类型，未删除原输入"},
      {R"({"contents":[{"parts":[{"fileData":{"fileUri":"gs://x"}}]}]})", "不支持此 Gemini 内容或签名，未删除原输入"},
      {R"({"contents":[{"parts":[{"text":"hi","thoughtSignature":"sig"}]}]})",
       "跨协议不能携带 Gemini thoughtSignature，原上下文已保留"},
      {R"({"contents":[{"parts":[{"functionResponse":{"name":"never"}}]}]})", "Gemini 工具结果缺少对应调用"},
      {R"({"contents":[{"parts":[{"functionCall":{"name":"f"}}]},{"parts":[{"functionResponse":{"name":"f"}}]},
                       {"parts":[{"functionResponse":{"name":"f","response":{"again":1}}}]}]})",
       "Gemini 工具结果缺少对应调用"},
      {R"({"contents":[{"parts":[{"functionCall":{"name":"f"}}]},{"parts":[{"functionResponse":{"name":"f","id":"zz"}}]}]})",
       "Gemini 工具结果与调用不匹配"},
      {R"({"contents":[],"tools":[{"googleSearch":{}}]})", "暂不支持 Gemini 内置工具，未删除原工具"},
      {R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"VALIDATED"}}})", "不支持的 Gemini 工具策略"},
      {R"({"contents":[],"generationConfig":{"thinkingConfig":{"thinkingBudget":1024}}})",
       "此 Gemini 高级参数尚未支持跨协议转换，未删除原参数"},
      {R"({"contents":[],"generationConfig":{"thinkingConfig":{"thinkingBudget":0}}})",
       "此 Gemini 高级参数尚未支持跨协议转换，未删除原参数"},
      {R"({"contents":[],"generationConfig":{"responseMimeType":"application/json"}})",
       "此 Gemini 高级参数尚未支持跨协议转换，未删除原参数"},
      {R"({"contents":[],"generationConfig":{"candidateCount":2}})", "当前 Gateway 每次支持一个回答，请将 n 设为 1"},
  };
  // The body is printed with a failure because the rows have no names, and some share the same
  // expected text.
  for (const auto &c : cases) {
    auto result = convert_gemini(c.body);
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(result.error(), c.text) << c.body;
  }
}

// Covers the settings that have a counterpart. The schema types are lowercased at every depth,
// down to the INTEGER inside items. Mode ANY becomes "required", and thinkingLevel HIGH becomes
// effort "high". candidateCount 1 and thinkingBudget -1 are accepted but leave no trace in the
// output.
TEST(GeminiIntake, GenerationSettingsToolsAndThinkingAreCarriedOver) {
  auto result = convert_gemini(R"({
    "systemInstruction":{"parts":[{"text":"a"},{"text":"b"}]},
    "contents":[{"role":"user","parts":[{"text":"hi"},{"inlineData":{"mimeType":"image/png","data":"iVBO+/="}}]}],
    "generationConfig":{"temperature":0.5,"topP":0.9,"maxOutputTokens":64,"stopSequences":["x"],"candidateCount":1,
                        "thinkingConfig":{"thinkingLevel":"HIGH","thinkingBudget":-1}},
    "tools":[{"functionDeclarations":[
      {"name":"f","description":"d","parameters":{"type":"OBJECT","properties":{"a":{"type":"STRING"},
                                                   "b":{"type":"ARRAY","items":{"type":"INTEGER"}}}}},
      {"name":"g","parametersJsonSchema":{"type":"object"}},
      {"name":"h"}]}],
    "toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})",
                               true);
  ASSERT_TRUE(result.ok()) << result.error();
  // The whole request is compared, so an extra member fails as surely as a missing one; key order
  // does not matter, array order does. System parts are joined with a line break. Tool g brings
  // its schema under the other member name, and h has none and gets an empty object schema. A
  // missing description is sent as null.
  const json expected = json::parse(R"({
    "model":"gemini-pro","stream":true,"temperature":0.5,"top_p":0.9,"max_output_tokens":64,"stop":["x"],
    "reasoning":{"effort":"high"},"tool_choice":"required",
    "tools":[
      {"type":"function","name":"f","description":"d","parameters":{"type":"object","properties":{
        "a":{"type":"string"},"b":{"type":"array","items":{"type":"integer"}}}}},
      {"type":"function","name":"g","description":null,"parameters":{"type":"object"}},
      {"type":"function","name":"h","description":null,"parameters":{"type":"object","properties":{}}}],
    "input":[
      {"role":"system","content":"a\nb"},
      {"role":"user","content":[{"type":"input_text","text":"hi"},
                                {"type":"input_image","image_url":"data:image/png;base64,iVBO+/=","detail":"auto"}]}]})");
  EXPECT_EQ(result.value(), expected);
}

// An entry that holds only responses must not leave an empty user message behind its outputs. The
// system instruction is treated differently: present but without parts, it still gives a system
// message with empty content.
TEST(GeminiIntake, ResponsesOnlyEntryGivesNoUserMessageAndEmptySystemPartsAnEmptySystemMessage) {
  auto result = convert_gemini(R"({"systemInstruction":{"parts":[]},"contents":[
    {"role":"model","parts":[{"functionCall":{"name":"f"}}]},
    {"role":"user","parts":[{"functionResponse":{"name":"f","response":{}}}]}]})");
  ASSERT_TRUE(result.ok()) << result.error();
  // An empty response object stays "{}", which differs from the "null" written for absent args.
  const json expected = json::parse(R"([
    {"role":"system","content":""},
    {"type":"function_call","call_id":"gemini-call-1","name":"f","arguments":"null"},
    {"type":"function_call_output","call_id":"gemini-call-1","output":"{}"}])");
  EXPECT_EQ(result.value()["input"], expected);
}

// A model turn that only calls tools is one turn of calls on every upstream: no empty
// assistant message before it (services that refuse two assistant turns in a row, or
// an empty one, answer 400), however many tool steps the conversation holds.
TEST(GeminiIntake, ModelTurnOfOnlyCallsSendsNoEmptyAssistantMessage) {
  // Two complete tool steps, so a stray message would show up before either call. The ids come
  // from the client and are kept as they are.
  auto result = convert_gemini(R"({"contents":[
    {"role":"user","parts":[{"text":"read both"}]},
    {"role":"model","parts":[{"functionCall":{"id":"a","name":"read","args":{"p":"1"}}}]},
    {"role":"user","parts":[{"functionResponse":{"id":"a","name":"read","response":{"output":"one"}}}]},
    {"role":"model","parts":[{"functionCall":{"id":"b","name":"read","args":{"p":"2"}}}]},
    {"role":"user","parts":[{"functionResponse":{"id":"b","name":"read","response":{"output":"two"}}}]}]})");
  ASSERT_TRUE(result.ok()) << result.error();
  // The response object is passed on whole as text; its "output" member is not unwrapped.
  const json expected = json::parse(R"([
    {"role":"user","content":[{"type":"input_text","text":"read both"}]},
    {"type":"function_call","call_id":"a","name":"read","arguments":"{\"p\":\"1\"}"},
    {"type":"function_call_output","call_id":"a","output":"{\"output\":\"one\"}"},
    {"type":"function_call","call_id":"b","name":"read","arguments":"{\"p\":\"2\"}"},
    {"type":"function_call_output","call_id":"b","output":"{\"output\":\"two\"}"}])");
  EXPECT_EQ(result.value()["input"], expected);

  // Runs the second conversion on the same result, because a Chat upstream sees messages and not
  // items: each call has to be placed in an assistant message there.
  auto chat = responses_to_chat_request(*result);
  ASSERT_TRUE(chat.ok()) << chat.error();
  std::vector<std::string> roles;
  // Collects the roles in order. An empty assistant message before a call would appear as an
  // additional "assistant" in the list, and one without its call would fail the size check.
  for (const json &message : chat->request["messages"]) {
    roles.push_back(message["role"]);
    if (roles.back() == "assistant") {
      EXPECT_EQ(message["tool_calls"].size(), 1u) << message.dump();
    }
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant", "tool"}));
}

// A resumed Gemini CLI session sends its last tool result twice. The repeat of a result
// already matched to its call adds nothing; a result that differs, or answers no call,
// is still refused.
TEST(GeminiIntake, RepeatedToolResultIsDroppedAndADifferentUnmatchedOneRefused) {
  // Building blocks for the cases: a call and result tied by id c1, and a pair without ids that
  // can be matched only through the name "ls".
  const char *call = R"({"role":"model","parts":[{"functionCall":{"id":"c1","name":"read","args":{}}}]})";
  const char *result = R"({"functionResponse":{"id":"c1","name":"read","response":{"output":"note"}}})";
  const char *plain_call = R"({"role":"model","parts":[{"functionCall":{"name":"ls"}}]})";
  const char *plain_result = R"({"functionResponse":{"name":"ls","response":{"files":[]}}})";
  // Starts with a fixed user entry, so each further entry can simply be put behind a comma.
  auto conversation = [](std::vector<std::string> entries) {
    std::string text = R"({"contents":[{"role":"user","parts":[{"text":"go"}]})";
    for (const std::string &entry : entries) text += "," + entry;
    return text + "]}";
  };
  auto user = [](std::vector<std::string> parts) {
    std::string text = R"({"role":"user","parts":[)";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "," : "") + parts[i];
    return text + "]}";
  };
  // A null refusal means the conversion must succeed, and only then is outputs checked.
  struct Case {
    const char *name;
    std::string body;
    std::size_t outputs;  // tool results sent on; 0 with a refusal
    const char *refusal;
  };
  // A repeat counts as such only if its output is equal too. With id c1 and another output, the id
  // is known but already answered, which gives the mismatch text. Without an id there is only the
  // name, and no "ls" call is open any more, so the call is reported missing. The last case
  // repeats nothing: "ls" was never called in that conversation.
  const std::vector<Case> cases = {
      {"repeat in the same entry", conversation({call, user({result, result})}), 1, nullptr},
      {"repeat in a later entry", conversation({call, user({result}), user({result})}), 1, nullptr},
      {"repeat of a result without id", conversation({plain_call, user({plain_result}), user({plain_result})}), 1,
       nullptr},
      {"same id, other output",
       conversation({call, user({result}),
                     user({R"({"functionResponse":{"id":"c1","name":"read","response":{"output":"other"}}})"})}),
       0, "Gemini 工具结果与调用不匹配"},
      {"without id, other output",
       conversation({plain_call, user({plain_result}),
                     user({R"({"functionResponse":{"name":"ls","response":{"files":["x"]}}})"})}),
       0, "Gemini 工具结果缺少对应调用"},
      {"result of another call's name", conversation({call, user({result}), user({plain_result})}), 0,
       "Gemini 工具结果缺少对应调用"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = convert_gemini(c.body.c_str());
    if (c.refusal) {
      ASSERT_FALSE(converted.ok());
      EXPECT_EQ(converted.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(converted.ok()) << converted.error();
    std::size_t outputs = 0;
    // Adds 1 for each function output. Messages have no type member, so the default "" keeps them
    // out of the count.
    for (const json &item : converted.value()["input"]) outputs += item.value("type", "") == "function_call_output";
    EXPECT_EQ(outputs, c.outputs) << converted.value().dump();
  }
}

// A client that echoes a function call of ours marks it with the value that stands for
// "no signature"; the round trip goes on. A real signature is still refused, on a call
// part as on a text part.
TEST(GeminiIntake, NoSignatureSentinelIsDroppedAndARealSignatureRefused) {
  // The marker sits beside the functionCall in the part, not inside it. Apart from that this is an
  // ordinary call without an id, so the expected input is the same as if the marker had not been
  // sent.
  auto echoed = convert_gemini(R"({"contents":[
    {"role":"user","parts":[{"text":"list src"}]},
    {"role":"model","parts":[{"functionCall":{"name":"ls","args":{"d":"src"}},
                              "thoughtSignature":"skip_thought_signature_validator"}]},
    {"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"files":["a"]}}}]}]})");
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  const json expected = json::parse(R"([
    {"role":"user","content":[{"type":"input_text","text":"list src"}]},
    {"type":"function_call","call_id":"gemini-call-1","name":"ls","arguments":"{\"d\":\"src\"}"},
    {"type":"function_call_output","call_id":"gemini-call-1","output":"{\"files\":[\"a\"]}"}])");
  EXPECT_EQ(echoed.value()["input"], expected);
  // Searches the whole request as text, so the member may not survive at any depth or outside the
  // input list.
  EXPECT_EQ(echoed.value().dump().find("thoughtSignature"), std::string::npos);

  // The second body has an object as its signature: a value that is not even a string is refused
  // and not ignored. The third is a thought part, whose signature is refused as well, although
  // thought parts without one are accepted.
  for (const char *body :
       {R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"ls"},"thoughtSignature":"CtAB"}]}]})",
        R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"ls"},"thoughtSignature":{}}]}]})",
        R"({"contents":[{"role":"model","parts":[{"text":"x","thought":true,"thoughtSignature":"CtAB"}]}]})"}) {
    auto refused = convert_gemini(body);
    ASSERT_FALSE(refused.ok()) << body;
    EXPECT_EQ(refused.error(), "跨协议不能携带 Gemini thoughtSignature，原上下文已保留");
  }
}

// Reasoning our answers sent as thought parts comes back as the model's reasoning, not
// as text it said; a thought part in any other role is dropped.
TEST(GeminiIntake, EchoedThoughtPartsAreReasoningNotText) {
  // The two thought parts in a row become one reasoning item, joined without a separator:
  // "weighing " and "options" give "weighing options". The item comes before the message and the
  // call of the same turn.
  auto result = convert_gemini(R"({"contents":[
    {"role":"user","parts":[{"text":"hi"},{"text":"not mine","thought":true}]},
    {"role":"model","parts":[{"text":"weighing ","thought":true},{"text":"options","thought":true},
                             {"text":"Hello"},{"functionCall":{"name":"ls"}}]},
    {"role":"user","parts":[{"functionResponse":{"name":"ls"}}]},
    {"role":"model","parts":[{"text":"only thinking","thought":true}]}]})");
  ASSERT_TRUE(result.ok()) << result.error();
  // Ends with the function output: the last model turn holds nothing but a thought, with no
  // message or call after it, and adds no item at all.
  const json expected = json::parse(R"([
    {"role":"user","content":[{"type":"input_text","text":"hi"}]},
    {"type":"reasoning","summary":[{"type":"summary_text","text":"weighing options"}]},
    {"role":"assistant","content":[{"type":"output_text","text":"Hello"}]},
    {"type":"function_call","call_id":"gemini-call-1","name":"ls","arguments":"null"},
    {"type":"function_call_output","call_id":"gemini-call-1","output":"null"}])");
  EXPECT_EQ(result.value()["input"], expected);
}

}  // namespace
}  // namespace tessary::dialects
