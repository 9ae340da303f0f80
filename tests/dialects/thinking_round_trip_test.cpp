// Tool loops against a Messages service that thinks: the service refuses a turn that
// called a tool without the signed thinking that opened it. A Responses client gets
// that thinking back in the reasoning item's encrypted content and hands it back; a
// client that cannot (Chat, a Messages client served without thinking) gets its next
// request sent without thinking instead of a refusal.
#include <gtest/gtest.h>

#include "dialects/chat_intake.hpp"
#include "dialects/fake_messages_service.hpp"
#include "dialects/live_responses_relay.hpp"
#include "dialects/protocol.hpp"
#include "dialects/relay_test_support.hpp"
#include "dialects/request_translation.hpp"
#include "dialects/thinking_blocks.hpp"

namespace tessary::dialects {
namespace {

using namespace relay_testing;

// The name is used both for translating the request and for the capture probe, and it is spelled
// out again in the raw JSON requests below.
const char *const kModel = "claude-sonnet-4-5";

// The flat Responses form of a function tool, with name and parameters beside the type. The Chat
// request further down nests them under "function" instead.
const json kTool = {{"type", "function"},
                    {"name", "ls"},
                    {"description", "lists a directory"},
                    {"parameters", {{"type", "object"}, {"properties", {{"d", {{"type", "string"}}}}}}}};

// The script of the fake service, one entry per turn: the thinking, the visible text and an
// optional tool call. The first turn thinks and calls ls without any text; the second thinks and
// answers in text. The tests match these strings exactly.
std::vector<FakeMessagesService::Turn> tool_then_text() {
  return {{"The user wants src listed.", "", json{{"id", "toolu_1"}, {"name", "ls"}, {"input", {{"d", "src"}}}}},
          {"Two files.", "src holds a.cc and b.cc.", std::nullopt}};
}

// Holds both halves of a turn: translate turns a client request into the body for the Messages
// service, and relay_to_responses_client turns the service's stream into what the client reads.
// They share tools_, so translate has to run before the relay does.
class ThinkingRoundTrip : public testing::TempHome {
 protected:
  // Besides returning the body, this hands tools_ to the translation, which records there the
  // tools it declared upstream. The connection id and base URL are the same as in the relay below,
  // so both directions act for the same connection. messages_client tells whether the body is in
  // Messages form or in Responses form.
  Result<json> translate(const json &body, bool messages_client = false) {
    store::Provider connection;
    connection.id = "c1";
    connection.base_url = "https://messages.example.test";
    return translate_request_for_upstream(body, messages_client, kAnthropicMessagesProtocol, connection, tools_, kModel,
                                          home());
  }

  // Relays the service's answer to a Responses client; answers the output items the
  // client read from "response.completed".
  json relay_to_responses_client(const json &request, const std::string &upstream_body) {
    // Nothing is ever sent on it, so the relay runs to its natural end. It is declared before the
    // relay and therefore outlives it, as does the probe.
    net::WatchSender<bool> stop(false);
    CaptureProbe probe(kModel);
    ResponsesRelayInputs inputs{
        LiveUpstream{memory_body(pieces(upstream_body)), true, std::string(kAnthropicMessagesProtocol), tools_->records,
                     std::move(probe.capture), stop.subscribe()},
        request,
        dir("data"),
        {"c1", "https://messages.example.test", "anthropic-messages", "token", "", "", "", false},
        "session"};
    auto relay = relay_responses_stream(std::move(inputs));
    Drained out = drain(*relay);
    // A copy, not a reference: the parsed frames are a temporary that is gone after this
    // statement.
    const json last = parse_frames(out.text()).back().data;
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns json. The whole event is printed to show what came instead.
    EXPECT_EQ(last["type"], "response.completed") << last.dump();
    return last["response"]["output"];
  }

  // Empty until translate has run; relay_to_responses_client dereferences it without a check.
  std::optional<ToolCatalogue> tools_;
};

// Either mode counts as thinking switched on. A missing member, or one with another type, counts
// as off.
bool thinks(const json &body) {
  const std::string mode = body.contains("thinking") ? body["thinking"].value("type", "") : "";
  return mode == "enabled" || mode == "adaptive";
}

// Plays a full tool loop: translate, answer, relay, then the same again with the client's grown
// history. The request object plays the client's memory, and nothing but what the client read is
// put into it, so the signature can only come back through the reasoning item.
TEST_F(ThinkingRoundTrip, ResponsesClientHandsTheSignedThinkingBack) {
  FakeMessagesService service(tool_then_text());
  json request = {{"model", kModel},
                  {"input", json::array({{{"role", "user"}, {"content", "list src"}}})},
                  {"tools", json::array({kTool})},
                  {"reasoning", {{"effort", "high"}}},
                  {"stream", true}};
  auto first = translate(request);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(thinks(*first));
  auto answer = service.answer(*first);
  ASSERT_EQ(answer.status, 200) << answer.body;
  json output = relay_to_responses_client(request, answer.body);

  // The reasoning item carries the thinking in a form only we read.
  ASSERT_EQ(output[0]["type"], "reasoning");
  // The summary is the readable copy for the client; the encrypted content next to it is what
  // makes the way back possible.
  EXPECT_EQ(output[0]["summary"][0]["text"], "The user wants src listed.");
  const std::string sealed = output[0].value("encrypted_content", "");
  EXPECT_TRUE(sealed.starts_with("tsyt1:")) << output.dump();
  ASSERT_EQ(output.back()["type"], "function_call");

  // The client sends back what it read, with the tool's result.
  for (const json &item : output) request["input"].push_back(item);
  // The call_id is taken from the call the client read, not written as "toolu_1", so the pair
  // matches whatever id the relay gave out.
  request["input"].push_back(
      {{"type", "function_call_output"}, {"call_id", output.back()["call_id"]}, {"output", "a.cc b.cc"}});
  auto second = translate(request);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(thinks(*second));
  // Message 0 is the user's question, so 1 is the turn that called the tool. Its thinking must
  // come first, ahead of the tool call, and with the very signature the service wrote.
  const json &turn = (*second)["messages"][1];
  ASSERT_EQ(turn["role"], "assistant");
  EXPECT_EQ(turn["content"][0], (json{{"signature", FakeMessagesService::sign("The user wants src listed.")},
                                      {"thinking", "The user wants src listed."},
                                      {"type", "thinking"}}));
  // The deciding check: the fake service accepts the turn, so the restored block is good enough
  // for a service that verifies it.
  answer = service.answer(*second);
  ASSERT_EQ(answer.status, 200) << answer.body;
  output = relay_to_responses_client(request, answer.body);
  EXPECT_EQ(output.back()["content"][0]["text"], "src holds a.cc and b.cc.");
}

// Both clients ask for thinking, one with a reasoning effort and one with a token budget, but
// their histories hold a tool call without the signed thinking before it. Leaving thinking on
// would bring a refusal, so the request goes out without it and the conversation continues.
TEST_F(ThinkingRoundTrip, ClientsWithoutTheSignatureGetTheirRequestWithoutThinking) {
  // A Chat client's second turn: the reasoning it saw, the call and the result.
  const json chat = json::parse(R"({"model":"claude-sonnet-4-5","reasoning_effort":"high","stream":true,
    "tools":[{"type":"function","function":{"name":"ls","parameters":{"type":"object"}}}],
    "messages":[{"role":"user","content":"list src"},
      {"role":"assistant","content":null,"reasoning_content":"The user wants src listed.",
       "tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"ls","arguments":"{\"d\":\"src\"}"}}]},
      {"role":"tool","tool_call_id":"toolu_1","content":"a.cc b.cc"}]})");
  // A Messages client served without thinking blocks; another whose thinking is not
  // the service's (a signature it never wrote).
  const json messages = json::parse(R"({"model":"claude-sonnet-4-5","max_tokens":8000,"stream":true,
    "thinking":{"type":"enabled","budget_tokens":4000},
    "tools":[{"name":"ls","input_schema":{"type":"object"}}],
    "messages":[{"role":"user","content":"list src"},
      {"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"ls","input":{"d":"src"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a.cc b.cc"}]}]})");
  // A Chat request is first brought into Responses form, which is why its case below runs with
  // messages_client false.
  auto from_chat = chat_to_responses_request(chat);
  ASSERT_TRUE(from_chat.ok()) << from_chat.error();
  struct Case {
    const char *name;
    json body;
    bool messages_client;
  };
  const Case cases[] = {{"chat", *from_chat, false}, {"messages", messages, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case, so that each one starts at the first scripted turn.
    FakeMessagesService service(tool_then_text());
    auto body = translate(c.body, c.messages_client);
    ASSERT_TRUE(body.ok()) << body.error();
    // The member must be gone altogether, even for the Messages client that sent it with a budget
    // of 4000.
    EXPECT_FALSE(body->contains("thinking")) << body->dump();
    auto answer = service.answer(*body);
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
}

TEST_F(ThinkingRoundTrip, MessagesClientEchoingSignedThinkingKeepsThinkingOn) {
  const std::string thought = "The user wants src listed.";
  json request = json::parse(R"({"model":"claude-sonnet-4-5","max_tokens":8000,"stream":true,
    "thinking":{"type":"enabled","budget_tokens":4000},
    "tools":[{"name":"ls","input_schema":{"type":"object"}}],
    "messages":[{"role":"user","content":"list src"},
      {"role":"assistant","content":[{"type":"redacted_thinking","data":"opaque"},
                                      {"type":"tool_use","id":"toolu_1","name":"ls","input":{"d":"src"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a.cc b.cc"}]}]})");
  // The signature is computed by the fake service, so this block cannot stand in the literal above
  // and is put in front of the redacted one here. The turn then reads thinking, redacted_thinking,
  // tool_use, and the translation must keep that order.
  json &echoed = request["messages"][1]["content"];
  echoed.insert(echoed.begin(),
                json{{"type", "thinking"}, {"thinking", thought}, {"signature", FakeMessagesService::sign(thought)}});
  auto body = translate(request, true);
  ASSERT_TRUE(body.ok()) << body.error();
  ASSERT_TRUE(thinks(*body));
  const json &turn = (*body)["messages"][1]["content"];
  EXPECT_EQ(turn[0]["type"], "thinking");
  EXPECT_EQ(turn[1], (json{{"data", "opaque"}, {"type", "redacted_thinking"}}));
  EXPECT_EQ(turn[2]["type"], "tool_use");
  FakeMessagesService service(tool_then_text());
  EXPECT_EQ(service.answer(*body).status, 200);

  // The same request for a Responses upstream carries nothing of the thinking blocks'
  // signatures: only a Messages service could read them.
  std::optional<ToolCatalogue> tools;
  // Uses a catalogue of its own, so the fixture's tools_ keeps the result of the Messages
  // translation above.
  auto for_responses =
      translate_request_for_upstream(request, true, kResponsesProtocol, store::Provider{}, tools, kModel, home());
  ASSERT_TRUE(for_responses.ok());
  EXPECT_EQ(for_responses->dump().find("tsyt1:"), std::string::npos);
}

// A token opens to exactly the blocks that went in, unsigned members and redacted data included.
// Anything else gives an empty optional rather than an error or a partial list.
TEST(ThinkingBlocks, OnlyOurOwnWholeTokensOpen) {
  const json blocks =
      json::parse(R"([{"type":"thinking","thinking":"x","signature":"s"},{"type":"redacted_thinking","data":"d"}])");
  const std::string token = seal_thinking_blocks(blocks);
  EXPECT_EQ(open_thinking_blocks(token), std::optional<json>(blocks));
  // The refused ones are a foreign string, a token whose six-character prefix was swapped, one cut
  // by two characters, and tokens made from a thinking block without signature, from an empty
  // array and from an object instead of an array.
  for (const std::string &other :
       {std::string("gAAAAABn-opaque"), std::string("tsyc1:") + token.substr(6), token.substr(0, token.size() - 2),
        seal_thinking_blocks(json::parse(R"([{"type":"thinking","thinking":"x"}])")),
        seal_thinking_blocks(json::array()), seal_thinking_blocks(json::parse(R"({"type":"thinking"})"))}) {
    EXPECT_FALSE(open_thinking_blocks(other).has_value()) << other;
  }
}

// The first assistant turn holds nothing but thinking, so removing it leaves an empty turn, which
// is dropped. That would put two user turns side by side, so "a" and "b" are merged into one and
// the roles still alternate: four messages become two. The last turn loses its redacted block but
// stays, because its text remains.
TEST(ThinkingBlocks, DroppingThinkingJoinsTheTurnsAroundAnEmptiedOne) {
  json messages = json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"a"}]},
    {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]},
    {"role":"user","content":[{"type":"text","text":"b"}]},
    {"role":"assistant","content":[{"type":"redacted_thinking","data":"d"},{"type":"text","text":"c"}]}])");
  drop_thinking_blocks(messages);
  EXPECT_EQ(messages, json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
    {"role":"assistant","content":[{"type":"text","text":"c"}]}])"));
}

}  // namespace
}  // namespace tessary::dialects
