/*
 * Checks how chat messages and tool definitions become a Cursor conversation: a list of JSON
 * message texts, plus the prompt taken from the last user text. Most tests go through convert(),
 * which wraps a message array in a request, and then parse the resulting texts back, so they
 * compare structure rather than spelling. Tool definitions and the environment are protobuf, and
 * are read back field by field. The environment test changes a process-wide variable and has to
 * put it back.
 */
#include "dialects/cursor_conversation.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dialects/cursor_protobuf.hpp"
#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

std::vector<json> parse_all(const std::vector<std::string> &texts) {
  std::vector<json> out;
  for (const auto &t : texts) out.push_back(json::parse(t));
  return out;
}

// The messages text must itself be valid JSON, since json::parse throws on a typo here, while a
// refusal by the converter comes back as an error in the Result. With no tools given, no catalog
// is added.
Result<CursorConversation> convert(const char *messages, std::vector<json> tools = {}) {
  return cursor_conversation_messages(json{{"messages", json::parse(messages)}}, tools);
}

json tool(const char *text) { return json::parse(text); }

TEST(CursorConversation, PlainChatHasNoSystemMessageAndKeepsLastUserText) {
  // Six messages go in and three come out: null, an empty array and an empty string all count as
  // no content and are dropped. The message without a role is taken as a user message.
  auto c = convert(R"([{"role":"user","content":"first"},{"role":"assistant","content":"ok"},
                       {"content":[{"type":"text","text":"second"}]},{"role":"user","content":null},
                       {"role":"user","content":[]},{"role":"assistant","content":""}])");
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_EQ(c->messages.size(), 3u);
  EXPECT_EQ(c->messages[0], R"({"content":[{"text":"first","type":"text"}],"role":"user"})");
  EXPECT_EQ(c->messages[1], R"({"content":[{"text":"ok","type":"text"}],"role":"assistant"})");
  EXPECT_EQ(json::parse(c->messages[2])["role"], "user");
  // The later user messages are empty, so they must not replace the prompt.
  EXPECT_EQ(c->prompt, "second");
}

TEST(CursorConversation, InstructionsJoinAndCatalogIsAppended) {
  const std::vector<json> tools = {
      tool(R"({"type":"function","function":{"name":"read","description":"Reads","parameters":{"type":"object"}}})"),
      tool(R"({"type":"function","function":{"name":"bare"}})"),
  };
  auto c = convert(
      R"([{"role":"system","content":"A"},{"role":"developer","content":"B"},{"role":"user","content":"hi"}])", tools);
  ASSERT_TRUE(c.ok());
  // The two instruction texts are joined by a blank line and the catalog follows after a single
  // newline. A tool without a description or parameters is listed with an empty description and a
  // null schema, unlike cursor_tool_definition, which fills in an empty object schema.
  EXPECT_EQ(json::parse(c->messages[0])["content"],
            "A\n\nB\n<dynamic_tool_catalog>\nMCP namespace tessary provides the following tools. Call them only "
            "through CallDynamicTool({\"namespace\":\"tessary\",\"toolName\":name,\"arguments\":arguments}).\n"
            "read: Reads\narguments schema: {\"type\":\"object\"}\nbare: \narguments schema: null\n"
            "</dynamic_tool_catalog>");
  // Without any instructions the catalog alone still produces a leading system message; rfind with
  // position 0 tests that the text starts with the tag.
  auto only_tools = convert(R"([{"role":"user","content":"hi"}])", tools);
  EXPECT_EQ(json::parse(only_tools->messages[0])["content"].get<std::string>().rfind("\n<dynamic_tool_catalog>\n", 0),
            0u);
}

TEST(CursorConversation, UnansweredCallsGetInterruptedResultsAfterRealOnes) {
  // The results for "orphan" and "nobody" match no open call and are dropped. That leaves four
  // messages: the user text, the calls, one tool message holding both results, and the next user
  // text, before which the unanswered call has to be closed.
  auto c = convert(R"([
    {"role":"tool","tool_call_id":"orphan","content":"dropped"},
    {"role":"user","content":"go"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"__fc_1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},
      {"id":"c2","type":"function","function":{"name":"write","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c2","content":"{\"ok\":true}"},
    {"role":"tool","tool_call_id":"nobody","content":"x"},
    {"role":"user","content":"next"}])");
  ASSERT_TRUE(c.ok()) << c.error();
  auto m = parse_all(c->messages);
  ASSERT_EQ(m.size(), 4u);
  // The leading "__" of the first id comes out as a newline, and the result below must use the
  // same changed id to stay paired with its call. Each argument string is parsed, so it is carried
  // as JSON rather than as text.
  EXPECT_EQ(m[1], json::parse(R"({"role":"assistant","content":[
      {"type":"tool-call","toolCallId":"\nfc_1","toolName":"CallDynamicTool",
       "args":{"namespace":"tessary","toolName":"read","arguments":{"p":1}}},
      {"type":"tool-call","toolCallId":"c2","toolName":"CallDynamicTool",
       "args":{"namespace":"tessary","toolName":"write","arguments":{}}}]})"));
  // The real result for c2 comes first although its call was second; the filled-in error for the
  // unanswered call follows it. The result holds the parsed JSON, while experimental_content keeps
  // the original text.
  EXPECT_EQ(m[2], json::parse(R"({"role":"tool","content":[
      {"type":"tool-result","toolCallId":"c2","toolName":"CallDynamicTool","result":{"ok":true},
       "experimental_content":[{"type":"text","text":"{\"ok\":true}"}]},
      {"type":"tool-result","toolCallId":"\nfc_1","toolName":"CallDynamicTool",
       "result":"Tool use interrupted without a result.","isError":true}]})"));
  EXPECT_EQ(c->prompt, "next");
}

TEST(CursorConversation, NonJsonResultStaysTextAndTrailingCallsAreClosed) {
  // Arguments only have to be valid JSON, so "[]" and "1" pass although neither is an object. Call
  // "b" has no message after it, so its error result has to be added at the end of the input,
  // giving the fourth message.
  auto c = convert(R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"t","arguments":"[]"}}]},
                       {"role":"tool","tool_call_id":"a","content":[{"type":"text","text":"plain"}]},
                       {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"t","arguments":"1"}}]}])");
  ASSERT_TRUE(c.ok());
  auto m = parse_all(c->messages);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1]["content"][0]["result"], "plain");
  EXPECT_EQ(m[3]["content"][0]["isError"], true);
  EXPECT_EQ(m[3]["content"][0]["toolCallId"], "b");
}

TEST(CursorConversation, RefusalsStopTheConversion) {
  // Missing arguments are refused just like an empty string, as neither parses as JSON. A data URL
  // without ";base64" counts as not inline, the same as a remote address. The last two rows are
  // strict base64 checks: "AAA" lacks its padding, and "AB==" decodes to one zero byte but leaves
  // the bits 0001 over, which must be zero.
  struct Case {
    const char *messages;
    const char *error;
  } cases[] = {
      {R"({"role":"user"})", kCursorConversationInvalid},
      {R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"t","arguments":""}}]}])",
       kToolArgumentsNotJson},
      {R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"t"}}]}])", kToolArgumentsNotJson},
      {R"([{"role":"user","content":[{"type":"input_audio"}]}])", kCursorAttachmentUnsupported},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}])",
       kCursorImageNotInline},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":"data:image/png,AAAA"}]}])",
       kCursorImageNotInline},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,AAA"}]}])",
       kImageEncodingInvalid},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,AB=="}]}])",
       kImageEncodingInvalid},
  };
  for (const auto &c : cases) {
    auto result = convert(c.messages);
    ASSERT_FALSE(result.ok()) << c.messages;
    EXPECT_EQ(result.error(), c.error) << c.messages;
  }
  // A request that is an array instead of an object must come back as an error, not as an
  // exception.
  EXPECT_FALSE(cursor_conversation_messages(json::array(), {}).ok());
}

TEST(CursorConversation, DataUrlImagesBecomeHexAndKeepThePrompt) {
  // The image address is accepted both as an object with a url and as a plain string. "AP8=" holds
  // the sextets 0, 15 and 60, which make the bytes 00 and ff; the missing media type becomes an
  // empty mimeType.
  auto c = convert(R"([{"role":"user","content":"look"},
                       {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:;base64,AP8="}},
                                                 {"type":"image_url","image_url":"data:image/png;base64,aGk="}]}])");
  ASSERT_TRUE(c.ok()) << c.error();
  auto m = json::parse(c->messages[1]);
  EXPECT_EQ(m["content"][0],
            json::parse(R"({"type":"image","image":{"__type":"Uint8Array","hex":"00ff"},"mimeType":""})"));
  EXPECT_EQ(m["content"][1]["image"]["hex"], "6869");
  EXPECT_EQ(m["content"][1]["mimeType"], "image/png");
  // The second user message has only images and no text, so the prompt stays with the earlier one.
  EXPECT_EQ(c->prompt, "look");
}

TEST(CursorConversation, ToolDefinitionSchemaFields) {
  // The schema is written twice, as an encoded value in the third field and as JSON text in field
  // 6, and the two must agree. An explicit null is kept as null in both.
  auto fields = parse_fields(cursor_tool_definition(
      tool(R"({"type":"function","function":{"name":"n","description":"d","parameters":null}})")));
  ASSERT_TRUE(fields.ok());
  ASSERT_EQ(fields->size(), 6u);
  EXPECT_EQ(first_string(*fields, 1), "n");
  EXPECT_EQ(first_string(*fields, 2), "d");
  EXPECT_TRUE(decode_value((*fields)[2].bytes, 0)->is_null());
  EXPECT_EQ(first_string(*fields, 4), "tessary");
  EXPECT_EQ(first_string(*fields, 5), "n");
  EXPECT_EQ(first_string(*fields, 6), "null");

  // Leaving parameters out is different from null: both forms then get an empty object schema.
  auto defaulted = parse_fields(cursor_tool_definition(tool(R"({"type":"function","function":{"name":"n"}})")));
  EXPECT_EQ(first_string(*defaulted, 6), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(*decode_value((*defaulted)[2].bytes, 0), json::parse(R"({"properties":{},"type":"object"})"));
}

TEST(CursorConversation, EnvironmentNamesPlatformTempDirAndZone) {
  const char *old = std::getenv("TMPDIR");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // the pointer only tells whether the variable was set, so an unset one is removed again rather
  // than left empty.
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/var/tmp/x", 1);
  auto fields = parse_fields(cursor_environment());
  // The variable is restored before the assertions, because a failing ASSERT returns from the test
  // at once and would leave the changed directory to later tests.
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_TRUE(fields.ok());
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ(first_string(*fields, 1), "macos");
  EXPECT_EQ(first_string(*fields, 2), "/var/tmp/x");
  EXPECT_EQ(first_string(*fields, 10), "UTC");
}

}  // namespace
}  // namespace tessary::dialects
