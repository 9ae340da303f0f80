/*
 * Exercises the turn state machine without a network: bytes go in through `on_body`, replies come
 * out through a callback, and `answer` builds the final chat completion. `TurnUnderTest` frames
 * the payloads, feeds them and keeps the parsed replies for inspection. A turn reports `more`
 * until usage, an announced number of tool calls, an end frame or the end of the body finishes it.
 * Reaching `finished` doesn't yet mean success, since `answer` can still refuse an incomplete
 * turn.
 */
#include "dialects/cursor_turn.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cursor_wire_fixtures.hpp"
#include "dialects/cursor_conversation.hpp"
#include "dialects/cursor_protobuf.hpp"
#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {
namespace {

using namespace fixtures;
using nlohmann::json;
using Step = CursorTurn::Step;

const std::vector<json> kTools = {
    json::parse(R"({"type":"function","function":{"name":"read","parameters":{"type":"object"}}})")};

// A turn with the replies it sends kept as parsed client messages.
struct TurnUnderTest {
  // The callback captures `this`, so the object must stay where it was built; a copy or move would
  // leave replies going to the old one.
  explicit TurnUnderTest(std::vector<json> tools = kTools)
      : offered(std::move(tools)), turn(offered, blobs, [this](std::string m) -> Status {
          auto fields = parse_fields(m);
          EXPECT_TRUE(fields.ok());
          sent.push_back(*fields);
          return ok_status();
        }) {}
  Result<Step> feed(const std::string &bytes) { return turn.on_body(bytes); }
  Result<Step> frames(std::initializer_list<std::string> payloads) {
    std::string bytes;
    // The frames are joined and arrive in a single `on_body` call, so a test can check what
    // happens to frames that follow the finishing one.
    for (const auto &p : payloads) bytes += data_frame(p);
    return feed(bytes);
  }

  // Members are initialized in the order they are declared. `turn` is built from `offered` and
  // `blobs` and its callback fills `sent`, so it has to come last.
  std::vector<json> offered;
  CursorBlobStore blobs;
  std::vector<ProtoFields> sent;
  CursorTurn turn;
};

std::string read_call(const std::string &id = "c1") {
  return exec_request(5, "k", 11, mcp_call("", json{{"p", "x"}}, id, "read"));
}

TEST(CursorTurn, UsageBeforeAnyToolCallEndsTheTurnAtOnce) {
  TurnUnderTest t;
  auto step = t.frames({text_update("Hi"), usage_update(10, 5, 2, 1, 3), text_update(" ignored")});
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(*step, Step::finished);
  auto answer = t.turn.answer("m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Compared as a whole, which also proves that empty `tool_calls` and `reasoning_content` are
  // left out and that the text after the usage is dropped.
  EXPECT_EQ((*answer)["choices"][0]["message"], json::parse(R"({"content":"Hi","role":"assistant"})"));
  EXPECT_EQ((*answer)["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ((*answer)["usage"], json::parse(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,
      "prompt_tokens_details":{"cached_tokens":2,"cache_write_tokens":1},"completion_tokens_details":{"reasoning_tokens":3}})"));
  EXPECT_EQ((*answer)["object"], "chat.completion");
  EXPECT_FALSE(answer->contains("created"));
}

TEST(CursorTurn, FramesSplitAcrossChunksAreReassembled) {
  TurnUnderTest t;
  const std::string bytes = data_frame(text_update("Hel")) + data_frame(reasoning_update("why")) + end_frame("{}");
  // One byte at a time, so the stream is cut at every possible place, inside headers as well as
  // payloads. The last byte completes the end frame and finishes the turn.
  for (char c : bytes.substr(0, bytes.size() - 1)) ASSERT_EQ(*t.feed(std::string(1, c)), Step::more);
  EXPECT_EQ(*t.feed(bytes.substr(bytes.size() - 1)), Step::finished);
  auto answer = t.turn.answer(nullptr);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["choices"][0]["message"]["reasoning_content"], "why");
  EXPECT_TRUE((*answer)["model"].is_null());
  // Without a usage update the counts are zero and the detail objects are absent.
  EXPECT_EQ((*answer)["usage"], json::parse(R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"));
}

TEST(CursorTurn, McpCallBecomesChatToolCallAndStreamEndStillAnswers) {
  TurnUnderTest t;
  ASSERT_EQ(*t.frames({exec_request(
                5, "k", 11, mcp_call("tessary-tessary-read", json{{"b", {1, 2}}, {"a", nullptr}}, "x\nfc_1", ""))}),
            Step::more);
  EXPECT_TRUE(t.sent.empty());  // nothing is sent for an MCP call
  // A body that ends without an end frame is accepted here because a tool call has already
  // arrived; the same end on an untouched turn is an error.
  ASSERT_EQ(*t.turn.on_body_end(), Step::finished);
  auto answer = t.turn.answer("m");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["choices"][0]["finish_reason"], "tool_calls");
  // The name loses its `tessary-tessary-` prefix, the newline in the id becomes two underscores,
  // and the arguments come out with sorted keys and with integers as doubles.
  EXPECT_EQ((*answer)["choices"][0]["message"]["tool_calls"],
            json::parse(R"([{"function":{"arguments":"{\"a\":null,\"b\":[1.0,2.0]}",
      "name":"read"},"id":"x__fc_1","type":"function"}])"));
  EXPECT_EQ((*answer)["choices"][0]["message"]["content"], "");
}

TEST(CursorTurn, EmptyCallIdGetsAGeneratedOne) {
  TurnUnderTest t;
  ASSERT_TRUE(t.frames({read_call("")}).ok());
  auto answer = t.turn.answer("m");
  const std::string id = (*answer)["choices"][0]["message"]["tool_calls"][0]["id"];
  EXPECT_EQ(id.rfind("call_", 0), 0u);
  // The prefix `call_` and a UUID of 36 characters.
  EXPECT_EQ(id.size(), 5u + 36u);
}

TEST(CursorTurn, AnnouncedCountFinishesTheTurnWhenReached) {
  TurnUnderTest t;
  // One call of two has come, so the turn goes on. The count is kept across `on_body` calls.
  EXPECT_EQ(*t.frames({count_update(2), read_call("a")}), Step::more);
  EXPECT_EQ(*t.frames({read_call("b"), text_update("late")}), Step::finished);
  auto answer = t.turn.answer("m");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["choices"][0]["message"]["tool_calls"].size(), 2u);
}

// Fewer tool calls than announced is an incomplete answer, not a success.
TEST(CursorTurn, FewerToolCallsThanAnnouncedFail) {
  TurnUnderTest t;
  // Usage would end a turn without tool calls, but here one of three announced calls has come, so
  // it stays open. The end frame then finishes it, and the shortfall shows up in `answer`.
  ASSERT_EQ(*t.frames({count_update(3), read_call("a"), usage_update(1, 1, 0, 0, 0)}), Step::more);
  ASSERT_EQ(*t.feed(end_frame("{}")), Step::finished);
  auto answer = t.turn.answer("m");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kCursorAnswerIncomplete);
}

TEST(CursorTurn, IncompleteStreamsFail) {
  TurnUnderTest quiet;
  auto end = quiet.turn.on_body_end();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), kCursorResponseInterrupted);

  TurnUnderTest no_text;
  // The end frame itself is valid, so feeding it succeeds; `answer` fails because there is neither
  // text nor a tool call.
  ASSERT_EQ(*no_text.feed(end_frame("{}")), Step::finished);
  EXPECT_EQ(no_text.turn.answer("m").error(), kCursorAnswerIncomplete);
}

TEST(CursorTurn, ErrorEndFrameBecomesTheAnswer) {
  TurnUnderTest t;
  ASSERT_EQ(*t.frames({text_update("partial")}), Step::more);
  ASSERT_EQ(*t.feed(end_frame(R"({"error":{"code":"weird"}})")), Step::finished);
  auto answer = t.turn.answer("m");
  ASSERT_TRUE(answer.ok());
  // The partial text is discarded, and the unknown code is reported with status 502.
  EXPECT_EQ(*answer, json::parse(R"({"_cursor_status":502,"error":{"message":"Cursor：weird","type":"weird"}})"));
}

TEST(CursorTurn, MalformedFramesFail) {
  struct Case {
    std::string bytes;
    const char *error;
  } cases[] = {
      {connect_frame(text_update("x"), kConnectCompressedFlag), kCursorUnnegotiatedCompression},
      {end_frame("not json"), kCursorEndFrameInvalid},
      {std::string("\x00\x02\x00\x00\x01", 5), kCursorFrameTooLarge},
      {data_frame(std::string("\x0B", 1)), kCursorProtobufWireTypeInvalid},
      {data_frame(read_call().replace(read_call().find("read"), 4, "nope")), kCursorUnofferedToolCall},
  };
  // The too-large case is a bare header: flag 0 and the big-endian length 0x02000001, one byte
  // over 32 MiB, refused before any payload arrives. The unoffered tool name has as many letters
  // as `read`, so the lengths around it stay valid.
  for (const auto &c : cases) {
    TurnUnderTest t;
    auto step = t.feed(c.bytes);
    ASSERT_FALSE(step.ok()) << c.error;
    EXPECT_EQ(step.error(), c.error);
  }
}

TEST(CursorTurn, ToolChoiceNoneRefusesEveryMcpCall) {
  // An empty tool list stands for that choice; even a well-formed call to `read` is refused.
  TurnUnderTest t(std::vector<json>{});
  auto step = t.frames({read_call()});
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error(), kCursorUnofferedToolCall);
}

TEST(CursorTurn, ReceiveBufferAndAnswerAreCapped) {
  TurnUnderTest big;
  // One byte over 32 MiB in a single chunk.
  auto over = big.feed(std::string(33554433, '\0'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kCursorResponseTooLarge);

  TurnUnderTest long_answer;
  // Each half fits the receive buffer on its own. Together they make 34 MiB of text, so the second
  // one hits the limit on the collected answer.
  const std::string half(17 * 1024 * 1024, 'a');
  ASSERT_EQ(*long_answer.frames({text_update(half)}), Step::more);
  auto too_long = long_answer.frames({text_update(half)});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), kCursorAnswerTooLarge);
}

TEST(CursorTurn, ServiceRequestsAreAnswered) {
  TurnUnderTest t;
  const std::string known = store_blob(t.blobs, "stored");
  ASSERT_EQ(
      *t.frames({blob_fetch(1, known), blob_fetch(2, std::string(32, 'z')), blob_store_request(3),
                 exec_request(7, "key7", 10, ""), exec_request(8, "key8", 36, ""), exec_request(9, "key9", 20, "")}),
      Step::more);
  // Three blob replies, then two messages for each of the three exec requests.
  ASSERT_EQ(t.sent.size(), 9u);
  auto inner = [&](std::size_t i, std::uint64_t want_field) {
    EXPECT_EQ(t.sent[i].size(), 1u);
    EXPECT_EQ(t.sent[i][0].number, want_field) << i;
    return *parse_fields(t.sent[i][0].bytes);
  };
  auto found = inner(0, 3);
  EXPECT_EQ(first_varint(found, 1), 1u);
  EXPECT_EQ(first_string(*parse_fields(found[1].bytes), 1), "stored");
  auto missing = inner(1, 3);
  EXPECT_EQ(first_varint(missing, 1), 2u);
  // A found blob is the bytes of field 1 directly, while a missing one wraps its text in an error
  // message, one level further down.
  EXPECT_EQ(first_string(*parse_fields((*parse_fields(missing[1].bytes))[0].bytes), 1), "blob not found");
  auto ack = inner(2, 3);
  EXPECT_EQ(ack[1].number, 3u);
  EXPECT_EQ(ack[1].bytes, "");

  auto env = inner(3, 2);
  EXPECT_EQ(first_varint(env, 1), 7u);
  EXPECT_EQ(first_string(env, 15), "key7");
  EXPECT_EQ(env[2].number, 10u);
  EXPECT_EQ(env[2].bytes, wrap(1, wrap(1, wrap(4, cursor_environment()))));
  EXPECT_EQ(inner(4, 5)[0].number, 1u);  // close of exec 7

  auto tools = inner(5, 2);
  EXPECT_EQ(tools[2].number, 36u);
  auto server = *parse_fields((*parse_fields((*parse_fields(tools[2].bytes))[0].bytes))[0].bytes);
  std::vector<std::uint64_t> order;
  for (const auto &f : server) order.push_back(f.number);
  // The order on the wire is checked, not just the presence of the fields: 5 follows 7.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 7, 5}));
  EXPECT_EQ(first_string(server, 7), "connected");
  EXPECT_EQ(inner(6, 5)[0].number, 1u);

  // A refusal travels as field 2 of the same control message whose field 1 is a close. The close
  // still follows, with the same id 9.
  auto refusal = inner(7, 5);
  EXPECT_EQ(refusal[0].number, 2u);
  auto refused = *parse_fields(refusal[0].bytes);
  EXPECT_EQ(first_varint(refused, 1), 9u);
  EXPECT_EQ(first_string(refused, 2), "not available");
  auto close = inner(8, 5);
  EXPECT_EQ(close[0].number, 1u);
  EXPECT_EQ(first_varint(*parse_fields(close[0].bytes), 1), 9u);
}

TEST(CursorTurn, SendFailureEndsTheTurn) {
  std::vector<json> tools = kTools;
  CursorBlobStore blobs;
  CursorTurn turn(tools, blobs, [](std::string) -> Status { return fail("Cursor 请求流已关闭"); });
  // An environment request needs a reply, so the callback runs and its error comes back from
  // `on_body` unchanged.
  auto step = turn.on_body(data_frame(exec_request(1, "k", 10, "")));
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error(), "Cursor 请求流已关闭");
}

}  // namespace
}  // namespace tessary::dialects
