// Tool-wait tracking: which exchanges count as waiting for the client's tool results,
// fed the way the gateway feeds them (the recording response stream), and the limits
// and ageing of the pending map.
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "gateway/request_activity.hpp"
#include "gateway/tool_wait_digests.hpp"
#include "gateway/tool_wait_tracker.hpp"
#include "support/sse_frames.hpp"
#include "trace/writer/response_recording.hpp"

namespace tessary::gateway {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tessary::testing::data_block;

// Follows an exchange from begin_tool_wait, through the tracker reading the answer, to the entry
// it leaves in the PendingToolWaits map of a RequestActivity. An entry counts from the first call
// seen; it outlives the tracker if the answer finished and is dropped with it otherwise. A later
// exchange clears it in one of two ways: begin_tool_wait compares the repeated input, or
// settle_answered_tool_calls compares the previous response id. The limit cases drive the map
// directly, the ageing cases move a settable clock, and the digest cases check the normalized
// items behind the input comparison.
json user(const std::string &text) { return {{"role", "user"}, {"content", text}}; }
// The arguments are JSON carried as text, and that text must hold an object for the call to
// normalize. Changing it changes the call's fingerprint, which is how a test makes a call that no
// longer matches.
json call_item(const std::string &call_id, const std::string &arguments = "{\"cmd\":\"ls\"}") {
  return {{"type", "function_call"}, {"call_id", call_id}, {"name", "shell"}, {"arguments", arguments}};
}
json output_item(const std::string &call_id) {
  return {{"type", "function_call_output"}, {"call_id", call_id}, {"output", "file.txt"}};
}
// The model is "m" in every answer built here, so a later request has to name "m" as well to
// settle by response id.
json completed_response(const std::string &id, const json &output) {
  return {{"id", id}, {"object", "response"}, {"status", "completed"}, {"model", "m"}, {"output", output}};
}

// Only the id varies between targets; the address, adapter and key stay the same. Two targets that
// must count as different therefore differ by id alone.
RouteTarget target(const std::string &id = "svc") {
  RouteTarget t;
  t.provider.id = id;
  t.provider.base_url = "http://127.0.0.1:1/v1";
  t.provider.adapter = "openai";
  t.provider.bearer_token = "key";
  return t;
}

// Holds the activity shared by the exchanges of one test. Table-driven tests put a new
// RequestActivity in activity_ for each case, so that entries left by one case cannot be settled
// or counted in the next.
class ToolWaitTest : public ::testing::Test {
 protected:
  // Plays the arrival of a request. Settling by input happens inside begin_tool_wait, so a test
  // that wants only this may discard the result; the temporary tracker is then destroyed at once,
  // having seen no answer. The number is raised before use, which makes the first exchange key 1
  // and the latest one number_.
  std::unique_ptr<GatewayToolWaitTracker> begin(const json &input, const std::string &session = "s1",
                                                const RouteTarget &to = target(),
                                                const std::string &protocol = "responses") {
    return begin_tool_wait(activity_, ++number_, to, "codex-cli", session, input, protocol);
  }
  // A Responses exchange whose answer asks for the given calls, finished.
  std::unique_ptr<GatewayToolWaitTracker> answered(const json &input, const json &calls,
                                                   const std::string &response_id = "resp_1",
                                                   const std::string &session = "s1",
                                                   const RouteTarget &to = target()) {
    auto tracker = begin(input, session, to);
    // This request carries no previous_response_id, so it settles nothing; it only gives the
    // tracker its model. Recording the answer then finishes the entry, so callers can drop the
    // returned tracker and the calls keep waiting.
    tracker->settle_answered_tool_calls({{"model", "m"}});
    tracker->record_tool_calls(completed_response(response_id, calls));
    return tracker;
  }
  // Goes through activity_ on each call and so follows a test that replaces it. A reference kept
  // from before the replacement would still mean the old map.
  PendingToolWaits &waits() { return activity_->tool_waits(); }

  std::shared_ptr<RequestActivity> activity_ = std::make_shared<RequestActivity>();
  // Not reset when activity_ is replaced, so in a table-driven test the entry of the current case
  // is found under number_, not under 1.
  std::uint64_t number_ = 0;
};

// Pieces of an answer body read through the recording stream, with the tracker in the
// response capture; `stop_after` pieces are read and the body is dropped after them.
void stream_through_recording(std::vector<std::string> pieces, std::unique_ptr<trace::ToolWaitTracker> tracker,
                              std::size_t stop_after, const std::function<void(std::size_t)> &after_piece) {
  auto capture = std::make_shared<trace::ResponseCapture>();
  capture->status = 200;
  // From here the capture owns the tracker. A raw pointer to it may be used in after_piece, but
  // not after this function returns, when the capture is released.
  capture->tool_wait = std::move(tracker);
  std::vector<net::BodyChunk> chunks(pieces.begin(), pieces.end());
  asio::io_context io;
  // The coroutine refers to the locals of this function, which is sound only because io.run()
  // below finishes it before they go out of scope. With detached an exception from it is
  // discarded, so a failed read shows up only in what the caller collected.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        net::BodyStreamPtr body =
            trace::record_response_stream(std::make_unique<net::MemoryBody>(std::move(chunks)), std::nullopt, capture);
        // The callback runs after a piece has been delivered, so it sees the state that includes
        // that piece. Leaving the loop early ends the coroutine and destroys body, which is how a
        // client going away is played.
        for (std::size_t read = 0; read < stop_after; ++read) {
          auto piece = co_await body->next();
          if (!piece) break;
          after_piece(read);
        }
      },
      asio::detached);
  io.run();
}

// Four pieces: the start without any call, the call's item with empty arguments, the arguments,
// and the completed response that holds the whole call. Tests rely on these positions: the second
// piece is the first to name a call and the fourth is the one that finishes the answer.
std::vector<std::string> streamed_call_answer() {
  return {
      data_block({{"type", "response.created"}, {"response", {{"id", "resp_1"}, {"status", "in_progress"}}}}),
      data_block({{"type", "response.output_item.added"},
                  {"output_index", 0},
                  {"item", {{"type", "function_call"}, {"call_id", "call_1"}, {"name", "shell"}, {"arguments", ""}}}}),
      data_block({{"type", "response.function_call_arguments.delta"}, {"delta", "{\"cmd\":\"ls\"}"}}),
      data_block({{"type", "response.completed"},
                  {"response", completed_response("resp_1", json::array({call_item("call_1")}))}})};
}

TEST_F(ToolWaitTest, StreamedCallWaitsFromItsFirstItemAndTheRepeatedInputSettlesIt) {
  const json first_input = json::array({user("list files")});
  std::vector<std::uint64_t> counts;
  // Exactly the four pieces are read and the end of the body is never asked for. The entry must
  // therefore be finished by response.completed itself, or dropping the body would remove it as in
  // the disconnect test.
  stream_through_recording(streamed_call_answer(), begin(first_input), 4,
                           [&](std::size_t) { counts.push_back(activity_->waiting_tool_count()); });
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{0, 1, 1, 1})) << "waiting from the output_item.added on";
  // Key 1 is the first exchange begun in this test.
  auto entry = waits().entry(1);
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->running);
  ASSERT_EQ(entry->calls.size(), 1u);
  EXPECT_EQ(entry->calls[0].call_id, "call_1");

  // Only the output, without the call repeated: nothing settles this way.
  begin(json::array({output_item("call_1")}));
  EXPECT_EQ(activity_->waiting_tool_count(), 1u);

  // The earlier input, the call as the client keeps it (with an id and a status), then its output.
  json repeated_call = call_item("call_1");
  // Neither field is part of a call's fingerprint, so the repeated call still matches the one that
  // was recorded from the stream.
  repeated_call["id"] = "fc_1";
  repeated_call["status"] = "completed";
  begin(json::array({user("list files"), repeated_call, output_item("call_1")}));
  EXPECT_EQ(activity_->waiting_tool_count(), 0u);
  // The settled entry is removed rather than kept with no calls, and the exchange that settled it
  // leaves nothing either, as its tracker was destroyed without an answer.
  EXPECT_EQ(waits().entry_count(), 0u);
}

TEST_F(ToolWaitTest, SettlingByInputNeedsTheSameConversationAndACallAnsweredOnce) {
  const json input = json::array({user("go")});
  const json settling = json::array({user("go"), call_item("c1"), output_item("c1")});
  struct Case {
    const char *name;
    std::string later_session;
    RouteTarget later_target;
    std::string earlier_session;
    bool settles;
  };
  // A shared session key is enough, even when the target changed. Without a key the target decides
  // instead, and with two different keys the same target does not help.
  const std::vector<Case> cases = {
      {"same session, other target", "s1", target("other"), "s1", true},
      {"no session key, other target", "", target("other"), "", false},
      {"no session key, same target", "", target(), "", true},
      {"other session", "s2", target(), "s1", false},
  };
  for (const Case &c : cases) {
    activity_ = std::make_shared<RequestActivity>();
    answered(input, json::array({call_item("c1")}), "resp_1", c.earlier_session);
    begin(settling, c.later_session, c.later_target);
    EXPECT_EQ(activity_->waiting_tool_count(), c.settles ? 0u : 1u) << c.name;
  }

  // The output must follow the repeated call, and the call must be unchanged.
  for (const json &later : {json::array({user("go"), output_item("c1"), call_item("c1")}),
                            json::array({user("go"), call_item("c1", "{\"cmd\":\"rm\"}"), output_item("c1")}),
                            json::array({user("other start"), call_item("c1"), output_item("c1")})}) {
    activity_ = std::make_shared<RequestActivity>();
    answered(input, json::array({call_item("c1")}));
    // The third input has a matching call and output but starts with another message. What comes
    // before the call is compared too, so a reused call id in a different conversation settles
    // nothing.
    begin(later);
    EXPECT_EQ(activity_->waiting_tool_count(), 1u) << later.dump();
  }
}

TEST_F(ToolWaitTest, OneRequestAnsweringTheSameCallInTwoEntriesSettlesNeither) {
  const json input = json::array({user("go")});
  // Both answers follow the same input in the same session and ask for the same call; only their
  // response ids differ. An input does not carry the response id, so it fits both entries equally
  // and no choice is made between them.
  answered(input, json::array({call_item("c1")}), "resp_a");
  answered(input, json::array({call_item("c1")}), "resp_b");
  ASSERT_EQ(activity_->waiting_tool_count(), 2u);
  begin(json::array({user("go"), call_item("c1"), output_item("c1")}));
  EXPECT_EQ(activity_->waiting_tool_count(), 2u);
}

TEST_F(ToolWaitTest, ResponseIdSettlesOnlyWhenExactlyOneEntryMatches) {
  // The input holds just the output, without the earlier messages or the call, as a client sends
  // it when it continues by response id. Settling by input cannot match this, so any drop in the
  // count comes from settle_answered_tool_calls.
  const json later = {{"model", "m"}, {"previous_response_id", "resp_1"}, {"input", json::array({output_item("c1")})}};
  answered(json::array({user("one")}), json::array({call_item("c1")}), "resp_1");
  ASSERT_EQ(activity_->waiting_tool_count(), 1u);

  // Another model, or a request that names no output for the call, settles nothing.
  auto other_model = begin(json::array({output_item("c1")}));
  other_model->settle_answered_tool_calls(
      {{"model", "other"}, {"previous_response_id", "resp_1"}, {"input", json::array({output_item("c1")})}});
  auto no_output = begin(json::array({user("more")}));
  no_output->settle_answered_tool_calls(
      {{"model", "m"}, {"previous_response_id", "resp_1"}, {"input", json::array({user("more")})}});
  // other_model and no_output are still alive here, but a tracker that has seen no call adds
  // nothing to the count.
  EXPECT_EQ(activity_->waiting_tool_count(), 1u);

  begin(later["input"])->settle_answered_tool_calls(later);
  EXPECT_EQ(activity_->waiting_tool_count(), 0u);

  // Two entries left by answers with the same id: neither is settled.
  answered(json::array({user("two")}), json::array({call_item("c1")}), "resp_1");
  answered(json::array({user("three")}), json::array({call_item("c1")}), "resp_1");
  // The two entries differ in their first message, yet the request gives only the id and the
  // output, and these fit both.
  begin(later["input"])->settle_answered_tool_calls(later);
  EXPECT_EQ(activity_->waiting_tool_count(), 2u);
}

TEST_F(ToolWaitTest, ResponseIdSettlingNeedsTheSameTarget) {
  answered(json::array({user("one")}), json::array({call_item("c1")}), "resp_1");
  // Session, model, response id and call id all agree, so the target alone prevents the match.
  // This is stricter than settling by input, where the same session is enough across targets.
  auto elsewhere = begin(json::array({output_item("c1")}), "s1", target("other"));
  elsewhere->settle_answered_tool_calls(
      {{"model", "m"}, {"previous_response_id", "resp_1"}, {"input", json::array({output_item("c1")})}});
  EXPECT_EQ(activity_->waiting_tool_count(), 1u);
}

// More targets than the digests a thread keeps at hand: each still settles only its own.
TEST_F(ToolWaitTest, EachTargetKeepsItsOwnIdentityPastTheRecentDigests) {
  // Large enough that the identity of an early target has to be worked out again after others have
  // taken its place among the recent digests.
  constexpr int kTargets = 12;
  auto name = [](const char *prefix, int i) { return prefix + std::to_string(i); };
  for (int i = 0; i < kTargets; ++i)
    answered(json::array({user("one")}), json::array({call_item(name("c", i))}), name("resp_", i), "s1",
             target(name("svc", i)));
  ASSERT_EQ(activity_->waiting_tool_count(), static_cast<std::uint64_t>(kTargets));
  for (int i = 0; i < kTargets; ++i) {
    SCOPED_TRACE(i);
    const json later = {{"model", "m"},
                        {"previous_response_id", name("resp_", i)},
                        {"input", json::array({output_item(name("c", i))})}};
    // The next target asks first, with the right response id and call id, and must change nothing;
    // then the owner asks and removes one entry. For i = 0, svc1 leaves 12 waiting and svc0 brings
    // it to 11. The modulo gives the last target svc0 as its wrong neighbour.
    begin(later["input"], "s1", target(name("svc", (i + 1) % kTargets)))->settle_answered_tool_calls(later);
    EXPECT_EQ(activity_->waiting_tool_count(), static_cast<std::uint64_t>(kTargets - i));
    begin(later["input"], "s1", target(name("svc", i)))->settle_answered_tool_calls(later);
    EXPECT_EQ(activity_->waiting_tool_count(), static_cast<std::uint64_t>(kTargets - i - 1));
  }
}

TEST_F(ToolWaitTest, ClientThatDisconnectsMidStreamLeavesNoWaitingEntry) {
  std::uint64_t while_streaming = 0;
  // Two pieces bring the stream just past the item that names the call. The completed response is
  // never read, so the entry is still running when the body is dropped and goes with its tracker.
  stream_through_recording(streamed_call_answer(), begin(json::array({user("go")})), 2,
                           [&](std::size_t) { while_streaming = activity_->waiting_tool_count(); });
  EXPECT_EQ(while_streaming, 1u) << "the call was registered before the client went away";
  EXPECT_EQ(activity_->waiting_tool_count(), 0u);
  EXPECT_EQ(waits().entry_count(), 0u);
}

TEST_F(ToolWaitTest, AnswersOfEachDialectLeaveTheirCalls) {
  struct Case {
    const char *protocol;
    json body;
    std::uint64_t waiting;
  };
  // Used by both chat cases, so the finish reason is the only thing that separates calls that are
  // recorded from calls that are not.
  const json chat_message = {
      {"role", "assistant"},
      {"content", nullptr},
      {"tool_calls",
       json::array({{{"id", "call_9"}, {"type", "function"}, {"function", {{"name", "ls"}, {"arguments", "{}"}}}}})}};
  const std::vector<Case> cases = {
      {"anthropic-messages",
       {{"id", "msg_1"},
        {"type", "message"},
        {"role", "assistant"},
        {"model", "c"},
        {"stop_reason", "tool_use"},
        {"content",
         json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "ls"}, {"input", json::object()}}})}},
       1},
      {"chat-completions",
       {{"id", "cc"},
        {"object", "chat.completion"},
        {"model", "m"},
        {"choices", json::array({{{"index", 0}, {"message", chat_message}, {"finish_reason", "tool_calls"}}})}},
       1},
      // Cut by the length limit, its partial calls are not recorded.
      {"chat-completions",
       {{"id", "cc"},
        {"object", "chat.completion"},
        {"model", "m"},
        {"choices", json::array({{{"index", 0}, {"message", chat_message}, {"finish_reason", "length"}}})}},
       0},
      {"gemini",
       {{"candidates",
         json::array({{{"content",
                        {{"parts", json::array({{{"functionCall",
                                                  {{"id", "g1"}, {"name", "ls"}, {"args", json::object()}}}}})}}},
                       {"finishReason", "STOP"}}})}},
       1},
      {"responses", completed_response("r", {call_item("c1"), call_item("c2")}), 2},
  };
  // The same whether the tracker parses the body or was handed the answer it is the text of.
  for (const bool handed : {false, true}) {
    for (const Case &c : cases) {
      activity_ = std::make_shared<RequestActivity>();
      {
        // The inner scope destroys the tracker before the count is read, so the count shows what
        // outlives the exchange. For the answer cut by length nothing was finished, and nothing
        // remains.
        auto tracker = begin(json::array({user("go")}), "s1", target(), c.protocol);
        // The last argument says whether the body was cut short. The pointer, when given, is the
        // parsed form of the same text and must lead to the same result.
        tracker->observe_response_body(base::wire_json(c.body), handed ? &c.body : nullptr, false);
        EXPECT_EQ(tracker->finished(), c.waiting > 0) << c.protocol << handed;
      }
      EXPECT_EQ(activity_->waiting_tool_count(), c.waiting) << c.protocol << handed;
    }
  }
  // A body cut short only registers, handed answer or not.
  activity_ = std::make_shared<RequestActivity>();
  auto tracker = begin(json::array({user("go")}), "s1", target(), "responses");
  const json handed = completed_response("r", {call_item("c1")});
  // The flag outweighs the content: the handed answer says "completed" and holds a whole call, yet
  // the tracker does not finish.
  tracker->observe_response_body("{", &handed, true);
  EXPECT_TRUE(tracker->registered());
  EXPECT_FALSE(tracker->finished());
}

TEST_F(ToolWaitTest, StreamedMessagesAndChatAnswersRecordAtTheirLastEvent) {
  using tessary::testing::chat_chunk;
  // In each stream the call is already complete before the closing event, message_stop or [DONE],
  // and the tracker has to be finished once that event has been read.
  const std::vector<std::pair<std::string, std::vector<std::string>>> streams = {
      {"anthropic-messages",
       {"event: message_start\n" + data_block({{"type", "message_start"},
                                               {"message",
                                                {{"id", "msg_1"},
                                                 {"type", "message"},
                                                 {"role", "assistant"},
                                                 {"model", "c"},
                                                 {"content", json::array()},
                                                 {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}}),
        data_block(
            {{"type", "content_block_start"},
             {"index", 0},
             {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "ls"}, {"input", json::object()}}}}),
        data_block({{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}}),
        data_block({{"type", "content_block_stop"}, {"index", 0}}),
        data_block(
            {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 3}}}}),
        data_block({{"type", "message_stop"}})}},
      {"chat-completions",
       {chat_chunk({{"role", "assistant"}}),
        chat_chunk({{"tool_calls", json::array({{{"index", 0},
                                                 {"id", "call_1"},
                                                 {"type", "function"},
                                                 {"function", {{"name", "ls"}, {"arguments", "{}"}}}}})}}),
        chat_chunk(json::object(), "tool_calls"), "data: [DONE]\n\n"}},
  };
  for (const auto &[protocol, pieces] : streams) {
    activity_ = std::make_shared<RequestActivity>();
    GatewayToolWaitTracker *seen = nullptr;
    auto tracker = begin(json::array({user("go")}), "s1", target(), protocol);
    // Taken before the tracker is moved into the recording. It is used only inside the callback,
    // while the capture still owns the tracker.
    seen = tracker.get();
    bool finished_at_end = false;
    // The flag is overwritten after each piece, so what remains is the state right after the last
    // event, with the end of the body not yet asked for.
    stream_through_recording(pieces, std::move(tracker), pieces.size(),
                             [&](std::size_t) { finished_at_end = seen->finished(); });
    EXPECT_TRUE(finished_at_end) << protocol;
    auto entry = waits().entry(number_);
    ASSERT_TRUE(entry.has_value()) << protocol;
    EXPECT_FALSE(entry->running) << protocol;
    EXPECT_EQ(entry->calls.size(), 1u) << protocol;
  }
}

TEST_F(ToolWaitTest, UntrackedInputWaitsAsOneCallThatOnlyAgeingClears) {
  // With 8193 items the input is too long to be tracked, so there are no digests a later request
  // could be compared with.
  json long_input = json::array();
  for (int i = 0; i < 8193; ++i) long_input.push_back(user("m" + std::to_string(i)));
  auto now = std::chrono::steady_clock::now();
  // The map reads the time through this lambda, which refers to now. Moving now ages the entries
  // without sleeping.
  waits().set_clock([&] { return now; });
  {
    auto tracker = begin(long_input);
    EXPECT_TRUE(tracker->untracked());
    tracker->record_tool_calls(completed_response("r", {call_item("c1"), call_item("c2")}));
    EXPECT_TRUE(tracker->finished());
  }
  // The answer held two calls but the count is 1: an untracked exchange waits as a single call,
  // however many were asked for.
  EXPECT_EQ(activity_->waiting_tool_count(), 1u);
  begin(json::array({user("m0"), call_item("c1"), output_item("c1"), call_item("c2"), output_item("c2")}));
  EXPECT_EQ(activity_->waiting_tool_count(), 1u);
  // One minute short of the expiry the entry still counts; at exactly kToolWaitExpiry it is gone.
  now += kToolWaitExpiry - std::chrono::minutes(1);
  EXPECT_EQ(activity_->waiting_tool_count(), 1u);
  now += std::chrono::minutes(1);
  EXPECT_EQ(activity_->waiting_tool_count(), 0u);
}

TEST_F(ToolWaitTest, OverflowSetPastTheLimitsClearsWhenTheMapDrains) {
  PendingToolWait prototype;
  // Filling the map to exactly kToolWaitMaxEntries is allowed; the flag is set by the next new
  // key, which is not stored.
  for (std::uint64_t key = 1; key <= kToolWaitMaxEntries; ++key) waits().insert_running(key, prototype);
  EXPECT_FALSE(waits().overflowed());
  waits().insert_running(kToolWaitMaxEntries + 1, prototype);
  EXPECT_TRUE(waits().overflowed());
  EXPECT_EQ(waits().entry_count(), kToolWaitMaxEntries);
  // Each running entry counts as one although the prototype names no calls, and the overflow flag
  // adds one more for whatever could not be stored.
  EXPECT_EQ(activity_->waiting_tool_count(), kToolWaitMaxEntries + 1);
  // A stored key is still updated.
  waits().store_answer(7, prototype, {{"c", "f"}, {"d", "g"}});
  EXPECT_EQ(waits().entry(7)->calls.size(), 2u);

  // Key 7 already has an answer and is no longer running, so it is emptied by storing an answer
  // without calls; the others are dropped as running entries. Nothing here resets the flag: it
  // clears because the map has become empty.
  for (std::uint64_t key = 1; key <= kToolWaitMaxEntries; ++key) {
    if (key == 7)
      waits().store_answer(key, prototype, {});
    else
      waits().drop_running(key);
  }
  EXPECT_FALSE(waits().overflowed());
  EXPECT_EQ(activity_->waiting_tool_count(), 0u);
}

TEST_F(ToolWaitTest, AnswerWithMoreCallsThanAnEntryHoldsSetsTheOverflowFlag) {
  json calls = json::array();
  // The loop includes 256 and so makes 257 calls, one more than an entry holds.
  for (int i = 0; i <= 256; ++i) calls.push_back(call_item("c" + std::to_string(i)));
  auto now = std::chrono::steady_clock::now();
  waits().set_clock([&] { return now; });
  answered(json::array({user("go")}), calls);
  EXPECT_TRUE(waits().overflowed());
  // The answer is refused as a whole instead of being cut to the first 256 calls, and the 1 in the
  // next count comes from the flag alone.
  EXPECT_EQ(waits().entry_count(), 0u);
  EXPECT_EQ(activity_->waiting_tool_count(), 1u);
  // Nothing is stored that could drain, so the flag ages out like an entry.
  now += kToolWaitExpiry;
  EXPECT_FALSE(waits().overflowed());
  EXPECT_EQ(activity_->waiting_tool_count(), 0u);
}

TEST_F(ToolWaitTest, WaitingCallsStopShortOfTheTotalLimit) {
  PendingToolWait prototype;
  std::vector<PendingCall> calls(256, PendingCall{"c", "f"});
  // 16 entries of 256 calls make exactly 4096, which still fits. All of them are the same pair, so
  // equal calls are counted one by one and not merged.
  for (std::uint64_t key = 1; key <= 16; ++key) waits().store_answer(key, prototype, calls);
  EXPECT_EQ(activity_->waiting_tool_count(), 4096u);
  EXPECT_FALSE(waits().overflowed());
  // This would be call 4097. The new entry is refused entirely, while the 16 stored ones stay.
  waits().store_answer(17, prototype, {{"c", "f"}});
  EXPECT_TRUE(waits().overflowed());
  EXPECT_FALSE(waits().entry(17).has_value());
}

TEST(ToolWaitDigests, ItemsAreNormalizedBeforeTheyAreDigested) {
  const json as_text = "hello";
  // The same message in its long form: the id is ignored, input_text is treated as text and the
  // bare 7 among the parts is skipped. What remains equals the plain string above, so a client may
  // switch between the forms without breaking the comparison.
  const json as_parts = json::array(
      {{{"role", "user"}, {"id", "x"}, {"content", json::array({{{"type", "input_text"}, {"text", "hello"}}, 7})}},
       {{"type", "reasoning"}, {"summary", json::array()}}});
  const ToolWaitInput a = collect_tool_outputs(as_text);
  const ToolWaitInput b = collect_tool_outputs(as_parts);
  ASSERT_EQ(a.item_count(), 1u);
  ASSERT_EQ(b.item_count(), 1u) << "reasoning is dropped";
  EXPECT_EQ(a.prefix_digests, b.prefix_digests);
  // There is one digest more than there are items. Index 0 stands for the empty prefix and index n
  // for the first n items, which lets an earlier input be compared with the start of a longer one.
  EXPECT_NE(a.prefix_digests[0], a.prefix_digests[1]);

  json with_id = call_item("c1");
  with_id["id"] = "fc";
  const ToolWaitInput c = collect_tool_outputs(json::array({with_id, output_item("c1"), output_item("")}));
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].fingerprint, collect_tool_outputs(json::array({call_item("c1")})).calls[0].fingerprint);
  ASSERT_EQ(c.outputs.size(), 2u);
  // Positions are zero-based item indexes: the call is 0, its output 1 and this one 2. An output
  // with an empty call id is still listed and takes its place in the order.
  EXPECT_EQ(c.outputs[1].position, 2u);
  EXPECT_EQ(collect_tool_outputs(nullptr).item_count(), 0u);
}

// The digest of one item whose normalized form is `normalized`.
std::string digest_of_one(const json &normalized) {
  const std::string text = base::wire_json(normalized);
  std::string framed(8, '\0');
  // Writes the length of the text as eight bytes, most significant first, by filling from the last
  // byte backwards. A length of 300 (0x012c) puts 0x2c in byte 7 and 0x01 in byte 6, and the rest
  // stay zero.
  for (int i = 7, n = static_cast<int>(text.size()); i >= 0; --i, n >>= 8)
    framed[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
  return base::sha256_hex(framed + text);
}

TEST(ToolWaitDigests, MessageItemsDigestAsTheirNormalizedForm) {
  const json text_part = {{"type", "text"}, {"text", "plain"}};
  // A plain string becomes a single text part, and input_text and output_text become text without
  // their annotations. Parts that are not objects (7, "bare") are dropped and other kinds such as
  // images are kept unchanged. A text part without text gets null, while a non-string 42 stays as
  // it is. Content that is missing or not an array becomes an empty array, and id, status and the
  // "message" type disappear.
  const struct {
    json item;
    json normalized;
  } cases[] = {
      {{{"role", "user"}, {"content", "tab\t \"quoted\" \u00e9 \U0001F600"}},
       {{"role", "user"},
        {"content", json::array({{{"type", "text"}, {"text", "tab\t \"quoted\" \u00e9 \U0001F600"}}})}}},
      {{{"role", "assistant"},
        {"id", "m1"},
        {"status", "completed"},
        {"content", json::array({{{"type", "output_text"}, {"text", "a"}, {"annotations", json::array()}},
                                 {{"type", "input_text"}, {"text", "b"}},
                                 text_part,
                                 7,
                                 "bare",
                                 {{"type", "input_image"}, {"image_url", "data:x"}},
                                 {{"type", "text"}},
                                 {{"type", "text"}, {"text", 42}}})}},
       {{"role", "assistant"},
        {"content", json::array({{{"type", "text"}, {"text", "a"}},
                                 {{"type", "text"}, {"text", "b"}},
                                 text_part,
                                 {{"type", "input_image"}, {"image_url", "data:x"}},
                                 {{"type", "text"}, {"text", nullptr}},
                                 {{"type", "text"}, {"text", 42}}})}}},
      {{{"role", "developer"}, {"content", {{"not", "an array"}}}},
       {{"role", "developer"}, {"content", json::array()}}},
      {{{"type", "message"}, {"role", "user"}}, {{"role", "user"}, {"content", json::array()}}},
      {{{"role", "user"}, {"content", std::string("bad \xff byte")}},
       {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", std::string("bad \xff byte")}}})}}},
  };
  for (const auto &c : cases) {
    const ToolWaitInput got = collect_tool_outputs(json::array({c.item}));
    ASSERT_EQ(got.prefix_digests.size(), 2u) << c.item.dump();
    // Index 1 covers exactly the one item. The expected value is computed from a normalized form
    // written out by hand, so a change in the normalizing or in the framing shows up here.
    EXPECT_EQ(got.prefix_digests[1], digest_of_one(c.normalized)) << c.item.dump();
  }
}

TEST(ToolWaitDigests, OnlyWholeToolCallsNormalize) {
  EXPECT_TRUE(normalize_tool_call_item(call_item("c")).has_value());
  // An empty call id is refused because no output could be tied to such a call.
  EXPECT_FALSE(normalize_tool_call_item(call_item("")).has_value());
  EXPECT_FALSE(normalize_tool_call_item(call_item("c", "[1]")).has_value()) << "arguments must be an object";
  // A custom call without its input is not whole, just like a function call whose arguments do not
  // form an object.
  EXPECT_FALSE(normalize_tool_call_item({{"type", "custom_tool_call"}, {"call_id", "c"}, {"name", "n"}}).has_value());
  auto custom =
      normalize_tool_call_item({{"type", "custom_tool_call"}, {"call_id", "c"}, {"name", "n"}, {"input", "x"}});
  ASSERT_TRUE(custom.has_value());
  // The input of a custom call is free text, stored under arguments as it came, so "x" passes
  // where a function call would need a JSON object.
  EXPECT_EQ((*custom)["arguments"], "x");
  // Holds for a stored null and for an absent key alike, since operator[] on a non-const json
  // object inserts null for a key it does not find.
  EXPECT_TRUE((*custom)["namespace"].is_null());
}

}  // namespace
}  // namespace tessary::gateway
