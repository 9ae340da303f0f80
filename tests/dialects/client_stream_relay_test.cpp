/*
 * Checks the relay that turns a live Responses event stream into Chat or Gemini chunks.
 * ResponsesStream writes the upstream text, run() sends it through a new relay and drains it, and
 * datas() parses the frames so that tests can address chunks by position. The tests follow a
 * stream from its first delta through the comparison of streamed and final content to its finish,
 * failure or cut; one uses an open queue to prove that chunks leave early. The last two drive
 * SseBlockCutter directly, without a relay.
 */
#include "dialects/client_stream_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/live.hpp"
#include "dialects/relay_test_support.hpp"

namespace tessary::dialects {
namespace {

using namespace relay_testing;

// A Responses event stream written event by event.
class ResponsesStream {
 public:
  // Adds the type and the next sequence number to its own copy of the payload, so the caller's
  // json stays as it was. Returns the stream for chaining.
  ResponsesStream &event(const char *type, json payload) {
    payload["type"] = type;
    payload["sequence_number"] = sequence_++;
    text_ += "event: " + std::string(type) + "\ndata: " + base::wire_json(payload) + "\n\n";
    return *this;
  }
  // Appends text as it stands, for comments and end marks. It uses up no sequence number.
  ResponsesStream &raw(const std::string &text) {
    text_ += text;
    return *this;
  }
  const std::string &text() const { return text_; }

 private:
  std::string text_;
  int sequence_ = 0;
};

// The item id is built from the call id: "call_live" gives "fc_call_live". A test that announces
// the same call under another item id therefore shows that the final answer is matched without it.
json function_call(const char *call_id, const char *name, const char *arguments) {
  return {{"arguments", arguments}, {"call_id", call_id},    {"id", std::string("fc_") + call_id},
          {"name", name},           {"status", "completed"}, {"type", "function_call"}};
}

json message_item(const char *text) {
  return {{"content", json::array({{{"annotations", json::array()}, {"text", text}, {"type", "output_text"}}})},
          {"id", "msg_1"},
          {"role", "assistant"},
          {"status", "completed"},
          {"type", "message"}};
}

// Payload for response.completed. output must be an array; callers with a single item wrap it in
// braces. No usage is included, so closing chunks have no counts to report.
json completed(json output) {
  return {
      {"response", {{"id", "resp_9"}, {"model", "gpt-up"}, {"output", std::move(output)}, {"status", "completed"}}}};
}

// Makes a new relay for each call, so one body can be run under several labels without state
// carrying over. The relay lives in this scope until drain() has finished with it.
Drained run(const char *label, const std::string &body, std::size_t piece = 0) {
  auto relay = relay_client_stream(label, memory_body(pieces(body, piece)));
  return drain(*relay);
}

// Returns the data of the frames in stream order, with the end mark as the JSON string "[DONE]".
// The error a drained stream may end with is not passed on; tests that need it read Drained
// itself.
std::vector<json> datas(const Drained &out) {
  std::vector<json> all;
  for (const Frame &frame : parse_frames(out.text())) all.push_back(frame.data);
  return all;
}

TEST(ClientStreamRelay, ChatIdIsTheFallbackOnlyUntilAResponseIdArrives) {
  ResponsesStream s;
  // The first delta comes before response.created on purpose, so the relay has neither id nor
  // model for it yet.
  s.event("response.output_text.delta", {{"delta", "A"}})
      .event("response.created", {{"response", {{"id", "resp_9"}, {"model", "gpt-up"}}}})
      .event("response.output_text.delta", {{"delta", "B"}})
      .event("response.completed", completed({message_item("AB")}));
  auto out = datas(run("chat-completions", s.text()));
  // Two deltas, the finish, a chunk with empty choices and the end mark. response.created gives no
  // chunk, and the final "AB" adds none because it equals what was streamed.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0]["id"], "tsy-stream");
  EXPECT_TRUE(out[0]["model"].is_null());
  EXPECT_EQ(out[1]["id"], "resp_9");
  EXPECT_EQ(out[1]["model"], "gpt-up");
  EXPECT_EQ(out[2]["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(out[3]["choices"], json::array());
  EXPECT_EQ(out[4], "[DONE]");
}

// The final answer may hold more than the deltas did. "Hel" was streamed and "Hello" is final, so
// "lo" is still owed; "Th" and "Think" leave "ink".
TEST(ClientStreamRelay, LongerFinalTextGetsItsTailBeforeTheFinish) {
  ResponsesStream s;
  s.event("response.output_text.delta", {{"delta", "Hel"}})
      .event("response.reasoning_summary_text.delta", {{"delta", "Th"}})
      .event("response.completed",
             completed({{{"id", "rs"},
                         {"summary", json::array({{{"text", "Think"}, {"type", "summary_text"}}})},
                         {"type", "reasoning"}},
                        message_item("Hello")}));
  auto chat = datas(run("chat-completions", s.text()));
  // Two live deltas, two tails, the finish, a chunk with empty choices and the end mark. The text
  // tail precedes the reasoning tail even though the reasoning item comes first in the output.
  ASSERT_EQ(chat.size(), 7u);
  EXPECT_EQ(chat[2]["choices"][0]["delta"], (json{{"content", "lo"}}));
  EXPECT_EQ(chat[3]["choices"][0]["delta"], (json{{"reasoning_content", "ink"}}));
  auto gemini = datas(run("gemini", s.text()));
  // Gemini has no end mark and no separate chunk with empty choices: two deltas, two tails and the
  // finish.
  ASSERT_EQ(gemini.size(), 5u);
  EXPECT_EQ(gemini[2]["candidates"][0]["content"]["parts"][0], (json{{"text", "lo"}}));
  EXPECT_EQ(gemini[3]["candidates"][0]["content"]["parts"][0], (json{{"text", "ink"}, {"thought", true}}));
  EXPECT_EQ(gemini[4]["candidates"][0]["content"]["parts"], json::array());
  EXPECT_EQ(gemini[4]["candidates"][0]["finishReason"], "STOP");
}

// "Bye" does not begin with the streamed "Hel". Text already shown cannot be taken back, so the
// relay reports an error instead of sending a second answer after the first.
TEST(ClientStreamRelay, FinalTextThatDoesNotContinueTheStreamIsAnError) {
  ResponsesStream s;
  s.event("response.output_text.delta", {{"delta", "Hel"}})
      .event("response.completed", completed({message_item("Bye")}));
  auto chat = datas(run("chat-completions", s.text()));
  // The delta and the error are all that comes out: no finish reason and no end mark follow, so
  // the client cannot take the answer for complete.
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[1], (json{{"error",
                            {{"code", "stream_mismatch"},
                             {"message", "上游最终内容与流不一致，未覆盖已显示内容"},
                             {"type", "upstream_error"}}}}));
  auto gemini = datas(run("gemini", s.text()));
  ASSERT_EQ(gemini.size(), 2u);
  EXPECT_EQ(gemini[1],
            (json{{"error",
                   {{"code", 500}, {"message", "上游最终内容与流不一致，未覆盖已显示内容"}, {"status", "INTERNAL"}}}}));
}

// Tool calls that only the final answer holds take consecutive indexes after the
// calls announced live, so a Chat client never merges two of them into one.
TEST(ClientStreamRelay, FinalOnlyToolCallsGetConsecutiveIndexes) {
  ResponsesStream s;
  // Announces the call while its arguments are still empty; they follow as deltas that name the
  // item by "fc_live".
  s.event("response.output_item.added", {{"item",
                                          {{"arguments", ""},
                                           {"call_id", "call_live"},
                                           {"id", "fc_live"},
                                           {"name", "read_file"},
                                           {"type", "function_call"}}},
                                         {"output_index", 0}})
      .event("response.function_call_arguments.delta", {{"delta", "{}"}, {"item_id", "fc_live"}})
      .event("response.function_call_arguments.delta", {{"delta", "ignored"}, {"item_id", "fc_unknown"}})
      .event("response.completed",
             completed({function_call("call_live", "read_file", "{}"), function_call("call_x", "grep", "{\"q\":1}"),
                        function_call("call_y", "ls", "{}")}));
  auto out = datas(run("chat-completions", s.text()));
  // The announcement, its arguments, the two calls found only at the end, the finish, a chunk with
  // empty choices and the end mark. The delta for "fc_unknown" belongs to no announced item and
  // gives nothing, and the repeated "call_live" is not sent again.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0]["choices"][0]["delta"]["tool_calls"][0]["index"], 0);
  // Continues the announced call by index alone, without repeating its id or name.
  EXPECT_EQ(out[1]["choices"][0]["delta"]["tool_calls"][0], (json{{"function", {{"arguments", "{}"}}}, {"index", 0}}));
  // A call that was never streamed arrives in one chunk, with id, name and full arguments
  // together.
  EXPECT_EQ(out[2]["choices"][0]["delta"]["tool_calls"][0],
            (json{{"function", {{"arguments", "{\"q\":1}"}, {"name", "grep"}}},
                  {"id", "call_x"},
                  {"index", 1},
                  {"type", "function"}}));
  EXPECT_EQ(out[3]["choices"][0]["delta"]["tool_calls"][0]["id"], "call_y");
  EXPECT_EQ(out[3]["choices"][0]["delta"]["tool_calls"][0]["index"], 2);
  EXPECT_EQ(out[4]["choices"][0]["finish_reason"], "tool_calls");
}

TEST(ClientStreamRelay, GeminiSendsEachFunctionCallOnceWithParsedArguments) {
  ResponsesStream s;
  // The finished item is sent at once; the completed event repeats "call_a", which must be
  // skipped, and only "call_b" is new.
  s.event("response.output_item.done", {{"item", function_call("call_a", "read_file", "not json")}})
      .event("response.completed", completed({function_call("call_a", "read_file", "not json"),
                                              function_call("call_b", "ls", "{\"d\":\"src\"}")}));
  auto out = datas(run("gemini", s.text()));
  // One chunk for each of the two calls, then the finish.
  ASSERT_EQ(out.size(), 3u);
  // The arguments "not json" do not parse, so args is null, but the call itself still reaches the
  // client.
  EXPECT_EQ(out[0]["candidates"][0]["content"]["parts"][0]["functionCall"],
            (json{{"args", nullptr}, {"id", "call_a"}, {"name", "read_file"}}));
  EXPECT_EQ(out[1]["candidates"][0]["content"]["parts"][0]["functionCall"],
            (json{{"args", {{"d", "src"}}}, {"id", "call_b"}, {"name", "ls"}}));
  EXPECT_EQ(out[2]["usageMetadata"], nullptr);
}

// A failure reaches the client in its own dialect's error form, which its stream
// reader raises on, never as a Responses event it does not know.
TEST(ClientStreamRelay, FailuresEndTheStreamInTheClientsErrorForm) {
  struct Case {
    const char *name;
    json event;  // after one streamed delta
    json chat;   // the "error" object each client gets
    json gemini;
  };
  const char *cut = "上游响应流中断，未自动重发任务";
  // The error's type serves as the code when it has no code of its own, as in the first row, and a
  // numeric code 42 becomes the text "42". Gemini gets 503 for an upstream_stream_error and 500 in
  // the other rows. A missing message is replaced by a fixed one. The last row shows that an error
  // member fails the stream even on an event whose type is not a failure.
  const std::vector<Case> cases = {
      {"cut upstream stream",
       {{"type", "response.failed"},
        {"response", {{"error", {{"message", cut}, {"type", "upstream_stream_error"}}}, {"status", "failed"}}}},
       {{"code", "upstream_stream_error"}, {"message", cut}, {"type", "upstream_error"}},
       {{"code", 503}, {"message", cut}, {"status", "UNAVAILABLE"}}},
      {"service's failed response",
       {{"type", "response.failed"},
        {"response", {{"error", {{"code", "server_error"}, {"message", "boom"}}}, {"status", "failed"}}}},
       {{"code", "server_error"}, {"message", "boom"}, {"type", "upstream_error"}},
       {{"code", 500}, {"message", "boom"}, {"status", "INTERNAL"}}},
      {"error event",
       {{"type", "error"}, {"code", "rate_limit_exceeded"}, {"message", "slow down"}},
       {{"code", "rate_limit_exceeded"}, {"message", "slow down"}, {"type", "upstream_error"}},
       {{"code", 500}, {"message", "slow down"}, {"status", "INTERNAL"}}},
      {"error member without a message",
       {{"type", "response.in_progress"}, {"error", {{"code", 42}}}},
       {{"code", "42"}, {"message", kUpstreamErrorTaskIncomplete}, {"type", "upstream_error"}},
       {{"code", 500}, {"message", kUpstreamErrorTaskIncomplete}, {"status", "INTERNAL"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResponsesStream failed;
    // The failure stands between two deltas. The first must reach the client and the one marked
    // "never" must not, since nothing after a failure is relayed.
    failed.event("response.output_text.delta", {{"delta", "a"}})
        .event(c.event["type"].get_ref<const std::string &>().c_str(), c.event)
        .event("response.output_text.delta", {{"delta", "never"}});
    auto chat = datas(run("chat-completions", failed.text()));
    // The first delta and the error, with no finish and no end mark behind them.
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[1], (json{{"error", c.chat}}));
    auto gemini = datas(run("gemini", failed.text()));
    ASSERT_EQ(gemini.size(), 2u);
    EXPECT_EQ(gemini[1], (json{{"error", c.gemini}}));
  }

  // This upstream ends without a completed or failed event. The relay reports that itself, so a
  // silent end is not mistaken for a whole answer. The keep-alive comment gives no chunk.
  ResponsesStream early;
  early.raw(": keep-alive\n\n").event("response.output_text.delta", {{"delta", "a"}});
  const char *incomplete = "响应流未完成，请保留当前上下文后重试";
  auto chat = datas(run("chat-completions", early.text()));
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[1],
            (json{{"error", {{"code", "stream_incomplete"}, {"message", incomplete}, {"type", "upstream_error"}}}}));
  auto gemini = datas(run("gemini", early.text()));
  ASSERT_EQ(gemini.size(), 2u);
  EXPECT_EQ(gemini[1], (json{{"error", {{"code", 503}, {"message", incomplete}, {"status", "UNAVAILABLE"}}}}));
}

// Here the body itself fails, unlike the failure events above. The error is handed on as the
// stream's own error, and no error frame is written for the client.
TEST(ClientStreamRelay, InnerErrorsAndOverfullBuffersCutTheResponse) {
  ResponsesStream s;
  s.event("response.output_text.delta", {{"delta", "a"}});
  auto relay = relay_client_stream("chat-completions", memory_body({s.text(), fail("upstream went away")}));
  Drained out = drain(*relay);
  // The chunk made before the failure is still delivered.
  EXPECT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.error, std::optional<std::string>("upstream went away"));

  // Complete blocks do not help: the check comes before any block is cut.
  std::string big = s.text() + std::string(kRelayBodyLimit, 'x');
  // The single piece exceeds kRelayBodyLimit by the length of the delta event at its front, so
  // even that complete event never comes out.
  auto overfull = relay_client_stream("gemini", memory_body({big}));
  Drained cut = drain(*overfull);
  EXPECT_TRUE(cut.frames.empty());
  EXPECT_EQ(cut.error, std::optional<std::string>("响应帧超过上限"));
}

TEST(ClientStreamRelay, AfterFinishingTheRestIsReadAndTheEndIsQuiet) {
  ResponsesStream s;
  // No delta was streamed, so the whole final text is owed at the finish. The upstream's own end
  // mark comes after the relay has finished.
  s.event("response.completed", completed({message_item("Hi")})).raw("data: [DONE]\n\n");
  auto out = datas(run("chat-completions", s.text(), 3));
  // The text, the finish, a chunk with empty choices and a single end mark: the upstream's mark is
  // read but not passed on as a second one.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["choices"][0]["delta"], (json{{"content", "Hi"}, {"role", "assistant"}}));
  EXPECT_EQ(out[3], "[DONE]");
}

// A Chat client's stream reader refuses a choice whose role it never saw: the first
// chunk carries it, whichever chunk that is, and no later chunk repeats it.
TEST(ClientStreamRelay, FirstChatChunkOfTheChoiceNamesTheRole) {
  ResponsesStream live;
  live.event("response.output_text.delta", {{"delta", "A"}})
      .event("response.output_text.delta", {{"delta", "B"}})
      .event("response.completed", completed({message_item("AB")}));
  // An answer without text or calls: no delta goes ahead of the closing chunks, so the first of
  // those has to carry the role.
  ResponsesStream empty;
  empty.event("response.completed", completed(json::array()));
  for (const std::string &body : {live.text(), empty.text()}) {
    auto out = datas(run("chat-completions", body));
    ASSERT_GE(out.size(), 3u);
    std::size_t with_role = 0;
    for (const json &chunk : out) {
      // The end mark is a string, and one closing chunk has an empty choices array; neither has a
      // first choice to look into.
      if (!chunk.is_object() || chunk["choices"].empty()) continue;
      if (chunk["choices"][0]["delta"].contains("role")) ++with_role;
    }
    EXPECT_EQ(out[0]["choices"][0]["delta"]["role"], "assistant");
    EXPECT_EQ(with_role, 1u);
  }
}

// A Chat or Gemini client sees each delta while the answer is still being written: the
// first chunk comes out before the upstream has sent anything more.
TEST(ClientStreamRelay, FirstDeltaReachesTheClientWhileTheUpstreamIsOpen) {
  for (const char *label : {"chat-completions", "gemini"}) {
    SCOPED_TRACE(label);
    ResponsesStream first;
    first.event("response.output_text.delta", {{"delta", "Hel"}});
    ResponsesStream rest;
    rest.event("response.output_text.delta", {{"delta", "lo"}})
        .event("response.completed", completed({message_item("Hello")}));
    // Room for four chunks while the test pushes only two, so try_push does not meet a full queue.
    auto queue = std::make_shared<net::BoundedQueue<net::BodyChunk>>(4);
    ASSERT_TRUE(queue->try_push(first.text()));
    auto relay = relay_client_stream(label, std::make_unique<net::QueuedBody>(queue));
    std::optional<std::string> early;
    bool closed_before_first = false;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // Only the first delta is in the queue, and the queue is open. A relay that wanted more
          // input before answering would stay suspended here.
          auto piece = co_await relay->next();
          // Noted before the coroutine closes the queue itself: if it is closed already, the chunk
          // came out only because the time ran out and the test closed the queue.
          closed_before_first = queue->closed();
          if (piece && piece->ok()) early = piece->value();
          // The rest is pushed only once the first chunk is out; closing the queue then marks the
          // end of the body, which lets the loop below run dry.
          queue->try_push(rest.text());
          queue->close();
          while (co_await relay->next()) {
          }
        },
        rethrow);
    // Limits the wait, so a relay that holds back fails the checks below instead of hanging the
    // test.
    io.run_for(std::chrono::seconds(10));
    queue->close();  // a relay that waited for the end would still hold the reader
    // Lets a coroutine that is still waiting finish, since it refers to locals of this loop. It
    // returns at once if the coroutine has already ended.
    io.run();
    ASSERT_TRUE(early.has_value());
    EXPECT_FALSE(closed_before_first);
    const json chunk = parse_frames(*early)[0].data;
    // The label is a const char pointer, so it is wrapped in a string_view to compare its
    // characters rather than addresses.
    if (std::string_view(label) == "gemini") {
      EXPECT_EQ(chunk["candidates"][0]["content"]["parts"][0], (json{{"text", "Hel"}}));
    } else {
      EXPECT_EQ(chunk["choices"][0]["delta"]["content"], "Hel");
    }
  }
}

// Events that name their response only by a top-level "response_id" still give the
// Chat chunks that id.
TEST(ClientStreamRelay, ResponseIdMemberNamesTheChunksWhenNoResponseObjectDoes) {
  ResponsesStream s;
  s.event("response.output_text.delta", {{"delta", "A"}})
      .event("response.output_text.delta", {{"delta", "B"}, {"response_id", "resp_side"}})
      .event("response.output_text.delta", {{"delta", "C"}, {"response_id", 7}})
      .event("response.completed", completed({message_item("ABC")}));
  auto out = datas(run("chat-completions", s.text()));
  // Three deltas, the finish, a chunk with empty choices and the end mark.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0]["id"], "tsy-stream");
  EXPECT_EQ(out[1]["id"], "resp_side");
  EXPECT_EQ(out[2]["id"], "resp_side");  // not a string: the id stays
}

TEST(SseBlockCutter, CutsAtTheFirstSeparatorByTheDocumentedRule) {
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    std::vector<std::string> blocks;
    // Bytes still waiting for a separator once the pieces are used up.
    std::size_t left;
  };
  // A line-feed separator is looked for in the whole buffer first, and "\r\n\r\n" counts only when
  // there is none. In the third row the carriage-return pair comes earlier, yet the block runs on
  // to "\n\n" and leaves one byte, "c". The fourth row splits both kinds of separator between
  // pieces. In the last row all 8 bytes stay, because one line feed ends a line, not a block.
  const Case cases[] = {
      {"line feeds", {"a\n\nb\n\nc"}, {"a", "b"}, 1},
      {"carriage returns", {"a\r\n\r\nb\r\n\r\n"}, {"a", "b"}, 0},
      {"a line-feed separator anywhere wins", {"a\r\n\r\nb\n\nc"}, {"a\r\n\r\nb"}, 1},
      {"separator split across pieces", {"a\n", "\nb\r\n\r", "\n"}, {"a", "b"}, 0},
      {"nothing complete", {"data: x\n"}, {}, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SseBlockCutter cutter;
    std::vector<std::string> blocks;
    for (const auto &piece : c.pieces) {
      // Blocks are drained after each piece, as a reader of a live stream would do it, so a
      // separator may be completed by a later append.
      cutter.append(piece);
      while (auto block = cutter.next_block()) blocks.emplace_back(*block);
    }
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(cutter.buffered(), c.left);
  }
}

// With keep_all, cutting a block moves on without discarding its bytes: received() still returns
// the full text, separators included, while buffered() counts only what is not yet cut.
TEST(SseBlockCutter, KeepingEverythingLeavesTheWholeBody) {
  SseBlockCutter cutter(/*keep_all=*/true);
  std::string body;
  for (int i = 0; i < 2000; ++i) {
    std::string block = "data: " + std::to_string(i) + "\n\n";
    body += block;
    cutter.append(block);
    // Each append holds exactly one complete block, so one cut empties the backlog before the next
    // append.
    auto cut = cutter.next_block();
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, "data: " + std::to_string(i));
  }
  EXPECT_EQ(cutter.received(), body);
  EXPECT_EQ(cutter.buffered(), 0u);
}

}  // namespace
}  // namespace tessary::dialects
