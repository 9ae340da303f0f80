/*
 * Feeds Responses requests to responses_to_chat_request and compares what comes out with Chat JSON
 * written by hand. The first tests follow input items into messages: reasoning and calls are
 * gathered into an assistant turn, tool outputs become tool messages, and system texts move to the
 * front. Later ones cover limits, tool naming, checkpoints and refusals, where the error text
 * itself is compared. Expected values are mostly whole objects or message lists, so an extra or
 * missing member fails a test as surely as a wrong one. The last two check that a request the
 * caller keeps stays unchanged and that one given away converts to the same result.
 */
#include "dialects/responses_to_chat.hpp"

#include <gtest/gtest.h>

#include "dialects/compaction_checkpoint.hpp"
#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Parses the text and returns only the converted body. A failed conversion is recorded without
// stopping the test, and the null returned in its place makes the caller's comparison fail too
// instead of reading a value that is not there.
json convert_to_chat(const char *request_text) {
  auto converted = responses_to_chat_request(json::parse(request_text));
  EXPECT_TRUE(converted.ok()) << converted.error();
  return converted.ok() ? converted->request : json();
}

// The counterpart for requests that must fail: it returns the error text for comparison. If the
// conversion succeeds, that is recorded as a failure and an empty string is returned, since a
// successful result has no error to read.
std::string refusal(const json &request) {
  auto converted = responses_to_chat_request(request);
  EXPECT_FALSE(converted.ok());
  return converted.ok() ? std::string() : converted.error();
}

TEST(ResponsesToChat, BareStringInputIsOneUserMessage) {
  EXPECT_EQ(convert_to_chat(R"({"model":"m","input":"hello"})"),
            json::parse(R"({"model":"m","messages":[{"content":"hello","role":"user"}]})"));
  // An empty input list is accepted and gives an empty message list. A request without a model
  // still gets the member, as null.
  EXPECT_EQ(convert_to_chat(R"({"input":[]})"), json::parse(R"({"model":null,"messages":[]})"));
}

TEST(ResponsesToChat, ReasoningAndTwoCallsBecomeOneAssistantMessage) {
  // The reasoning text is held until the calls that follow it. Its content is preferred to its
  // summary, and the parts are joined with a line feed, so "think " and "more" give "think
  // \nmore". Arguments that are already a string pass unchanged, while the object of c2 is written
  // out as JSON text.
  json chat = convert_to_chat(R"({"model":"m","input":[
      {"type":"reasoning","summary":[{"type":"summary_text","text":"summary only"}],"content":[{"type":"reasoning_text","text":"think "},{"type":"reasoning_text","text":"more"}]},
      {"type":"function_call","call_id":"c1","name":"read","arguments":"{\"p\":1}"},
      {"type":"function_call","call_id":"c2","name":"list","arguments":{"d":"."}},
      {"type":"function_call_output","call_id":"c1","output":"file body"}]})");
  // Both calls share one turn because nothing separates them. Its content is null, as no assistant
  // text came with them, and the tool message follows the turn that made the call.
  EXPECT_EQ(chat["messages"], json::parse(R"([
      {"content":null,"role":"assistant","reasoning_content":"think \nmore","tool_calls":[
        {"function":{"arguments":"{\"p\":1}","name":"read"},"id":"c1","type":"function"},
        {"function":{"arguments":"{\"d\":\".\"}","name":"list"},"id":"c2","type":"function"}]},
      {"content":"file body","role":"tool","tool_call_id":"c1"}])"));
}

TEST(ResponsesToChat, SummaryServesWhenReasoningHasNoContentAndGoesToNextAssistantText) {
  // The second reasoning item is empty and must not wipe out the "S" that is still waiting for an
  // assistant turn. The last one has no turn after it, so its text appears nowhere in the result.
  json chat = convert_to_chat(R"({"input":[
      {"type":"reasoning","summary":[{"type":"summary_text","text":"S"}]},
      {"type":"reasoning","content":[]},
      {"role":"assistant","content":"answer"},
      {"type":"reasoning","summary":[{"type":"summary_text","text":"dropped"}]}]})");
  EXPECT_EQ(chat["messages"], json::parse(R"([{"content":"answer","reasoning_content":"S","role":"assistant"}])"));
}

// An assistant message without content is no turn of its own: the calls after it
// make the one assistant turn, and what it would have carried goes with them.
TEST(ResponsesToChat, EmptyAssistantMessageIsNotSent) {
  // Three ways of writing no content. The first raw string holds just two quote characters, which
  // is an empty JSON string once it is pasted into the request.
  for (const char *empty : {R"("")", "[]", "null"}) {
    // The empty message stands twice: between the reasoning and the call, where it could split
    // them into two turns, and at the very end, where it could leave a stray last message.
    const std::string request = std::string(R"({"input":[
        {"role":"user","content":"go"},
        {"type":"reasoning","summary":[{"type":"summary_text","text":"R"}]},
        {"role":"assistant","content":)") +
                                empty + R"(},
        {"type":"function_call","call_id":"c1","name":"read","arguments":"{}"},
        {"type":"function_call_output","call_id":"c1","output":"body"},
        {"role":"assistant","content":)" +
                                empty + R"(}]})";
    json chat = convert_to_chat(request.c_str());
    EXPECT_EQ(chat["messages"], json::parse(R"([
        {"content":"go","role":"user"},
        {"content":null,"reasoning_content":"R","role":"assistant","tool_calls":[
          {"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"}]},
        {"content":"body","role":"tool","tool_call_id":"c1"}])"))
        << empty;
  }
}

TEST(ResponsesToChat, TrailingFunctionCallIsStillEmitted) {
  // Nothing comes after the call to close the assistant turn, so the end of the input has to do
  // it. A custom tool's input is free text, and Chat arguments must be JSON text, so "ls" is
  // wrapped as {"input":"ls"}.
  json chat = convert_to_chat(
      R"({"input":[{"role":"user","content":"go"},{"type":"custom_tool_call","call_id":"c9","name":"shell","input":"ls"}]})");
  ASSERT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(chat["messages"][1], json::parse(R"({"content":null,"role":"assistant","tool_calls":[
      {"function":{"arguments":"{\"input\":\"ls\"}","name":"shell"},"id":"c9","type":"function"}]})"));
}

TEST(ResponsesToChat, ToolOutputsAsObjectOrWithImages) {
  // A tool message here carries text only. An object output is therefore written out as JSON, text
  // parts are joined with a line feed, and the image moves to a user message of its own after the
  // tool messages, with detail "auto" because none was given.
  json chat = convert_to_chat(R"({"input":[
      {"type":"function_call_output","call_id":"a","output":{"ok":true}},
      {"type":"custom_tool_call_output","call_id":"b","output":[{"type":"input_text","text":"one"},{"type":"input_image","image_url":"data:image/png;base64,AA=="},{"type":"output_text","text":"two"}]}]})");
  EXPECT_EQ(chat["messages"], json::parse(R"([
      {"content":"{\"ok\":true}","role":"tool","tool_call_id":"a"},
      {"content":"one\ntwo","role":"tool","tool_call_id":"b"},
      {"content":[{"image_url":{"detail":"auto","url":"data:image/png;base64,AA=="},"type":"image_url"}],"role":"user"}])"));
}

TEST(ResponsesToChat, SystemTextsJoinIntoOneFirstMessage) {
  // The instructions come first, then developer and system texts in input order, with a blank line
  // between them. The joined message leads the list even though the user message came before two
  // of its texts.
  json chat = convert_to_chat(R"({"instructions":"I","input":[
      {"role":"user","content":"u"},{"role":"developer","content":[{"type":"input_text","text":"D"}]},{"role":"system","content":"S"}]})");
  EXPECT_EQ(chat["messages"],
            json::parse(R"([{"content":"I\n\nD\n\nS","role":"system"},{"content":"u","role":"user"}])"));
}

TEST(ResponsesToChat, LimitsStreamingAndPassThroughMembers) {
  // The whole body is compared, so this also shows that store, include and text are left out.
  // max_output_tokens becomes max_tokens, the effort is lifted out of the reasoning object, and
  // streaming adds the request for usage figures. temperature and seed pass through as they are.
  json chat =
      convert_to_chat(R"({"model":"m","input":"x","max_output_tokens":100,"stream":true,"temperature":0.2,"seed":7,
      "reasoning":{"effort":"high","summary":"auto"},"store":false,"include":["a"],"text":{"verbosity":"low"}})");
  EXPECT_EQ(chat, json::parse(R"({"model":"m","messages":[{"content":"x","role":"user"}],"max_tokens":100,"stream":true,
      "stream_options":{"include_usage":true},"temperature":0.2,"seed":7,"reasoning_effort":"high"})"));
  // With both limits present, the client's own max_tokens of 5 wins over the 100 that would have
  // been renamed to it. A stream_options that is not an object is replaced, not passed on.
  json replaced =
      convert_to_chat(R"({"input":"x","max_output_tokens":100,"max_tokens":5,"stream":true,"stream_options":"bad"})");
  EXPECT_EQ(replaced["max_tokens"], 5);
  EXPECT_EQ(replaced["stream_options"], json::parse(R"({"include_usage":true})"));
}

TEST(ResponsesToChat, ParallelToolCallsNeedsConvertedTools) {
  EXPECT_FALSE(convert_to_chat(R"({"input":"x","parallel_tool_calls":true})").contains("parallel_tool_calls"));
  // The choice names a tool in namespace "fs", but only "f" is declared. With no such tool to look
  // up, the plain name "read" is kept. The next test declares the tool and gets the joined name.
  json with_tools = convert_to_chat(R"({"input":"x","parallel_tool_calls":true,"tools":[{"type":"function","name":"f"}],
      "tool_choice":{"type":"function","name":"read","namespace":"fs"}})");
  EXPECT_EQ(with_tools["parallel_tool_calls"], true);
  EXPECT_EQ(with_tools["tool_choice"], json::parse(R"({"function":{"name":"read"},"type":"function"})"));
}

TEST(ResponsesToChat, ToolsFromRequestAndAdditionalToolsAreNamedTheClientsWay) {
  // Tools can also arrive inside the input, in an additional_tools item. The choice and the
  // earlier call both give name and namespace separately, and both must come out under the same
  // joined name as the definition, or the service could not match them.
  json chat = convert_to_chat(
      R"({"tool_choice":{"type":"function","name":"read","namespace":"fs"},"tools":[{"type":"function","name":"f"}],"input":[
      {"type":"additional_tools","tools":[{"type":"namespace","name":"fs","tools":[{"type":"function","name":"read"}]}]},
      {"type":"function_call","call_id":"c","name":"read","namespace":"fs","arguments":"{}"}]})");
  // The request's own tools come first and the additional ones after them, which is why index 1 is
  // the namespaced tool.
  ASSERT_EQ(chat["tools"].size(), 2u);
  EXPECT_EQ(chat["tools"][1]["function"]["name"], "fs__read");
  EXPECT_EQ(chat["tool_choice"], json::parse(R"({"function":{"name":"fs__read"},"type":"function"})"));
  EXPECT_EQ(chat["messages"][0]["tool_calls"][0]["function"]["name"], "fs__read");
  // A choice given as a plain string needs no renaming and passes through.
  EXPECT_EQ(convert_to_chat(
                R"({"tools":[{"type":"function","name":"f"}],"tool_choice":"required","input":"x"})")["tool_choice"],
            "required");
}

TEST(ResponsesToChat, OwnCompactionCheckpointIsReplayedForeignOneRefused) {
  // The checkpoint is made with the project's own encoder, so the test follows the real format
  // instead of a copied literal. The text comes back as a user message behind a fixed sentence.
  json request = {{"input", json::array({json{{"type", "compaction"},
                                              {"encrypted_content", encode_compaction_checkpoint("Done: step 1")}}})}};
  auto chat = responses_to_chat_request(request);
  ASSERT_TRUE(chat.ok());
  EXPECT_EQ(
      chat->request["messages"][0],
      json::parse(
          R"({"content":"Continue from this context checkpoint without repeating completed work:\nDone: step 1","role":"user"})"));

  // The first entry has no known prefix. The others have it and must still be refused, so the
  // prefix alone does not make a checkpoint: one has nothing after it, one lacks its closing "==",
  // another has a space inside.
  const char *foreign[] = {"gAAAAABoQx-other-service", "tsyc1:",     "tsyc1:ICAg",     "tsyc1:RG9uZQ",
                           "tsyc1:RG9uZR==",           "tsyc1:/w==", "tsyc1:RG9u ZQ=="};
  for (const char *content : foreign) {
    json item = {{"type", "compaction"}, {"encrypted_content", content}};
    EXPECT_EQ(refusal(json{{"input", json::array({item})}}), kCompactionFromOtherProvider) << content;
  }
}

TEST(ResponsesToChat, RefusesContentChatCannotCarry) {
  // A part that Chat cannot express fails the whole request instead of being dropped, so the
  // client learns that the model would not have seen it.
  EXPECT_EQ(refusal(json::parse(R"({"input":[{"role":"user","content":[{"type":"input_file","file_id":"f"}]}]})")),
            kChatFileInputUnsupported);
  // For other kinds of part, the message names the type as the client wrote it.
  EXPECT_EQ(refusal(json::parse(R"({"input":[{"role":"user","content":[{"type":"input_audio"}]}]})")),
            "当前转换尚未支持 input_audio 内容，原输入已保留");
  // A file inside a tool's output is reported with its own message, apart from the one for files
  // in user content.
  EXPECT_EQ(refusal(json::parse(
                R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"input_file"}]}]})")),
            kToolResultUnconvertible);
  // A built-in tool also fails the request, and the message names it so that the user knows which
  // one to turn off.
  EXPECT_EQ(refusal(json::parse(R"({"input":"x","tools":[{"type":"web_search"}]})")),
            "当前转换协议不支持内置工具 web_search；请在客户端关闭该工具，或选择明确支持此工具的 Responses 服务");
}

TEST(ResponsesToChat, ImagePartsAndRoles) {
  // The first item has no role and counts as a user message. Only a string image_url is read: the
  // object form keeps its place in the list but comes out with an empty url. An assistant's
  // output_text becomes a plain text part.
  json chat = convert_to_chat(
      R"({"input":[{"content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"https://x/y.png","detail":"high"},
      {"type":"input_image","image_url":{"url":"ignored"}}]},{"role":"assistant","content":[{"type":"output_text","text":"ok"}]}]})");
  EXPECT_EQ(chat["messages"], json::parse(R"([{"content":[{"text":"see","type":"text"},
      {"image_url":{"detail":"high","url":"https://x/y.png"},"type":"image_url"},{"image_url":{"detail":"auto","url":""},"type":"image_url"}],"role":"user"},
      {"content":[{"text":"ok","type":"text"}],"role":"assistant"}])"));
}

TEST(ResponsesToChat, InputIsNotModified) {
  json request = json::parse(
      R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}],"stream":true,"parallel_tool_calls":true})");
  // The request is passed as a named object that the caller still owns, so the conversion has to
  // copy whatever it needs. This snapshot would expose a text or tool taken out of it.
  json before = request;
  ASSERT_TRUE(responses_to_chat_request(request).ok());
  EXPECT_EQ(request, before);
}

// A request the caller gives away has its texts and tools moved out instead of copied;
// what comes out must be what a copy gives, whatever the request holds.
TEST(ResponsesToChat, GivenAwayRequestConvertsAsACopiedOne) {
  // Chosen to reach many item and tool kinds: a single object as input, instructions given as
  // parts, two tools with the same name, namespaced and custom tools, and late tools from the
  // input. The last request has a description and parameters of the wrong type, which must also
  // come out alike on both paths.
  const char *requests[] = {
      R"({"model":"m","input":"hello","instructions":"be brief","stream":true})",
      R"({"model":"m","input":{"role":"user","content":"one item"},"instructions":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]})",
      R"({"model":"m","reasoning":{"effort":"high"},"max_output_tokens":100,"temperature":0.5,"input":[
          {"type":"message","role":"developer","content":"system words"},
          {"type":"message","role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"data:image/png;base64,AA=="}]},
          {"type":"reasoning","content":[{"type":"reasoning_text","text":"think"}],"summary":[]},
          {"type":"message","role":"assistant","content":[{"type":"output_text","text":"reading"}]},
          {"type":"function_call","call_id":"c1","name":"read","arguments":"{\"p\":1}"},
          {"type":"function_call","call_id":"c2","name":"list","arguments":{"d":"."}},
          {"type":"custom_tool_call","call_id":"c3","name":"patch","input":"*** diff"},
          {"type":"function_call_output","call_id":"c1","output":"file body"},
          {"type":"function_call_output","call_id":"c2","output":{"entries":[1,2]}},
          {"type":"custom_tool_call_output","call_id":"c3","output":[{"type":"input_text","text":"done"},{"type":"input_text","text":"twice"}]},
          {"type":"additional_tools","tools":[{"type":"function","name":"late","description":"added later","parameters":{"type":"object"}}]},
          {"type":"message","role":"assistant","content":"plain answer"}],
        "tools":[{"type":"function","name":"read","description":"reads","parameters":{"type":"object","properties":{"p":{"type":"integer"}}},"strict":true},
                 {"type":"function","name":"read","description":"second of the name","parameters":{"type":"object"}},
                 {"type":"custom","name":"patch","description":"applies a patch","format":{"type":"grammar"}},
                 {"type":"tool_search"},
                 {"type":"namespace","name":"files","tools":[{"type":"function","name":"list","description":"lists"},{"type":"custom","name":"edit","description":"edits"}]}],
        "tool_choice":{"type":"function","name":"list","namespace":"files"},"parallel_tool_calls":false})",
      R"({"model":"m","input":[{"type":"function_call","call_id":"c1","name":"x","arguments":"{}"}],"tools":[{"type":"function","name":"x","description":7,"parameters":"not an object"}],"tool_choice":"auto"})",
  };
  for (const char *text : requests) {
    for (bool keep_thinking : {false, true}) {
      // A const object cannot have anything moved out of it, so the first conversion copies. The
      // second gets a freshly parsed temporary, so neither run can affect the other.
      const json request = json::parse(text);
      auto copied = responses_to_chat_request(request, keep_thinking);
      auto moved = responses_to_chat_request(json::parse(text), keep_thinking);
      ASSERT_TRUE(copied.ok()) << copied.error();
      ASSERT_TRUE(moved.ok()) << moved.error();
      EXPECT_EQ(moved->request, copied->request) << text;
      EXPECT_EQ(moved->tools.definitions, copied->tools.definitions) << text;
      // The records are compared by number only, while the definitions above are compared by
      // value.
      EXPECT_EQ(moved->tools.records.size(), copied->tools.records.size()) << text;
      EXPECT_EQ(request, json::parse(text)) << "the copied request was changed";
    }
  }
}

}  // namespace
}  // namespace tessary::dialects
